/*
 * Collects the state of a product root as JSON and renders the summary of a run as text.
 * DescribeState gathers the journal's new lines, the directory listings, the rules database and
 * the stored settings, while RenderSummary walks the finished summary and passes each session to
 * RenderSession. The two halves are tied together by field names alone, so a field renamed where
 * it is written must be renamed where it is rendered. A caller takes JournalSize before a session
 * and passes it to DescribeState afterwards to get the lines added in between. Missing files and
 * unreadable settings become part of the report instead of stopping it.
 */
#include "session_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "component/ref_ptr.h"
#include "component/settings_store.h"
#include "database_report.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "datahandler/rule_statistics.h"
#include "platform/unicode.h"
#include "session_player.h"
#include "vela/events.h"
#include "vela/settings.h"

namespace vela::kupe {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// SetZipInProgress writes under this key and DescribeSettings reads from it, so both must use the
// same path.
constexpr char16_t kWebProtectionKeyPath[] = u"Dynamic\\Vela\\Settings\\WebProtection";
constexpr char16_t kZipInProgressName[] = u"DefsZipInProgress";
constexpr char16_t kFullUpdateName[] = u"FullUpdateRequested";

// --- The state of the root ---

json DescribeFiles(const std::string& dir) {
  // A directory that is missing or cannot be opened gives an empty list: the error code makes the
  // iterator equal to the end instead of throwing.
  json files = json::array();
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // increment(ec) replaces ++, which would throw on an error in the middle of the listing. Entries
  // read before such an error are kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // The file system returns entries in no particular order. Sorting makes listings of two sessions
  // comparable.
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry& entry : entries) {
    std::error_code sizeError;
    const bool isDir = entry.is_directory(sizeError);
    // A trailing slash marks a directory, which gets no "bytes" field. RenderFiles leaves the size
    // out when that field is missing.
    json file = {{"name", entry.path().filename().string() + (isDir ? "/" : "")}};
    if (!isDir) file["bytes"] = entry.file_size(sizeError);
    files.push_back(std::move(file));
  }
  return files;
}

// Gives one of three shapes: not present, present but not valid, or valid with counts.
// RenderDatabase tests them in the same order and reads "counts" in the last case alone.
json DescribeDatabase(const std::string& path) {
  json db = {{"file", path}};
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    db["present"] = false;
    return db;
  }
  db["present"] = true;
  db["bytes"] = fs::file_size(path, ec);
  ConfigurationMgr manager;
  Configuration configuration;
  IndicatorsData indicators;
  db["valid"] = manager.LoadConfigFile(platform::Utf8ToUtf16(path), &configuration, &indicators);
  // Counting waits for a successful load, since the two objects are filled by LoadConfigFile.
  if (db["valid"].get<bool>()) db["counts"] = kovac::DescribeDatabase(configuration, indicators, false);
  return db;
}

std::string Hex(Result r) { return ResultHex(r); }

// The number stored under `name` of `path`: a number, null when there is
// none, or the failure as text.
json StoredNumber(ISettingsStore* store, const char16_t* path, const char16_t* name) {
  RefPtr<ISettingsKey> key;
  Result r = store->OpenKey(path, key.Put());
  if (Failed(r) || !key) return "unreadable (" + Hex(r) + ")";
  uint32_t value = 0;
  r = key->ReadNumber(name, &value);
  // Tested ahead of Failed so that a value that was never stored becomes null, shown as "(none)",
  // and is not reported as unreadable.
  if (r == kFwValueMissing) return nullptr;
  if (Failed(r)) return "unreadable (" + Hex(r) + ")";
  return value;
}

// When the store cannot be opened, both sections hold a sentence instead of an object, and
// RenderValues prints such a string as it is.
void DescribeSettings(json* state) {
  RefPtr<ISettingsStore> store;
  const Result r = CreateSettingsStore(&store);
  if (Failed(r) || !store) {
    (*state)["statistics"] = "the settings store is not available (" + Hex(r) + ")";
    (*state)["settings"] = (*state)["statistics"];
    return;
  }
  json statistics = json::object();
  for (const char16_t* name : {kUrlRulesValueName, kHostnameRulesValueName}) {
    statistics[platform::Utf16ToUtf8(name)] = StoredNumber(store.get(), kStatisticsKeyPath, name);
  }
  json settings = json::object();
  for (const char16_t* name : {kZipInProgressName, kFullUpdateName}) {
    settings[platform::Utf16ToUtf8(name)] = StoredNumber(store.get(), kWebProtectionKeyPath, name);
  }
  (*state)["statistics"] = std::move(statistics);
  (*state)["settings"] = std::move(settings);
}

// Returns the journal's lines from byte `offset` on. With an offset of 120 and a file of 300
// bytes, the last 180 bytes are read. A journal that cannot be opened gives an empty list.
json JournalSince(const std::string& path, uint64_t offset) {
  json lines = json::array();
  // Binary mode keeps stream positions equal to the byte counts that JournalSize returns.
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The final false turns parse exceptions off, so a malformed line comes back as a discarded
    // value. It is then kept as plain text, which GlobalEventText prints unchanged.
    json parsed = json::parse(line, nullptr, false);
    lines.push_back(parsed.is_discarded() ? json(line) : parsed);
  }
  return lines;
}

// --- Rendering ---

std::string Plain(const json& v) {
  // Strings are handled apart because dump() would put quotes around them and escape their
  // contents.
  if (v.is_null()) return "(none)";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string Fixed(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%9.2f ms", ms);
  return text;
}

// Eight digits up to 0xFFFFFFFF and sixteen above: 255 gives 0x000000FF, and 4294967296 gives
// 0x0000000100000000.
std::string HexNumber(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, value > 0xFFFFFFFFu ? "0x%016" PRIX64 : "0x%08" PRIX64, value);
  return text;
}

std::string Trimmed(const std::string& text) {
  // For a text of spaces alone find_first_not_of returns npos, and substr would throw on that. The
  // min turns it into the text's size, which gives an empty string.
  return text.substr(std::min(text.find_first_not_of(' '), text.size()));
}

// Fills up on the right and does not shorten, so a text of `width` or more characters runs
// straight into what follows.
std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string Join(const json& list, const char* separator = ", ") {
  std::string out;
  for (const json& item : list) out += (out.empty() ? "" : separator) + Plain(item);
  return out;
}

void RenderEvent(const json& e, std::string* out) {
  *out += "  event " + Pad(std::to_string(e["code"].get<int>()), 3) + Pad(e["label"].get<std::string>(), 30) +
          e["result"].get<std::string>() + Fixed(e["milliseconds"].get<double>());
  if (e.contains("meaning")) *out += "  " + e["meaning"].get<std::string>();
  *out += "\n";
  if (e.contains("status")) {
    const json& s = e["status"];
    std::string line = "    status:";
    if (s.contains("component")) line += " " + Plain(s["component"]);
    if (s.contains("handler")) line += " / " + Plain(s["handler"]);
    // An absent status number is shown as 0, unlike the other fields, which are left out when
    // absent.
    line += ", status " + (s.contains("status") ? Plain(s["status"]) : std::string("0"));
    if (s.contains("handlerErrorCode")) line += ", handler error " + Plain(s["handlerErrorCode"]);
    if (s.contains("result")) line += ", result " + Plain(s["result"]);
    // Picks up the entries DecodeStatus did not name, such as "key9", and the raw value of an
    // unreadable status. rfind with position 0 tests for the prefix, so a new named field must not
    // begin with "key" or it would be printed here too.
    for (const auto& [key, value] : s.items()) {
      if (key.rfind("key", 0) == 0 || key == "unreadable") line += ", " + key + " " + Plain(value);
    }
    *out += line + "\n";
  }
  // An unreadable list arrives as an object instead of an array. Iterating it yields its values,
  // so Join prints the raw value without the field name.
  if (e.contains("updateList")) *out += "    update list: " + Join(e["updateList"]) + "\n";
  if (e.contains("written")) {
    // Unsigned numbers are shown in hex, so 5 reads 0x00000005. Signed numbers, texts and nested
    // values go through Plain.
    for (const auto& [key, value] : e["written"].items()) {
      *out += "    value " + key + ": " +
              (value.is_number_unsigned() ? HexNumber(value.get<uint64_t>()) : Plain(value)) + "\n";
    }
  }
}

void RenderUpdate(const json& u, std::string* out) {
  // With a "problem" the other fields are not looked at, so a failed update needs no "copied"
  // list.
  if (u.contains("problem")) {
    *out += "  update from " + Plain(u["from"]) + " failed: " + Plain(u["problem"]) + "\n";
    return;
  }
  // A record without "delivered" counts as applied.
  const char* verb = u.value("delivered", false) ? "delivered" : "applied";
  *out += "  update from " + Plain(u["from"]) + ": " + verb + " " +
          (u["copied"].empty() ? std::string("nothing") : Join(u["copied"])) + "\n";
  if (u.contains("skipped") && !u["skipped"].empty()) {
    *out += "    not applied (no loose file to update): " + Join(u["skipped"]) + "\n";
  }
}

// Writes a recorded callback call the way it would look in code. A call name not known here is
// shown with empty parentheses, so its arguments do not appear.
std::string CallText(const json& c) {
  const std::string name = c["call"].get<std::string>();
  if (name == "SetProductValue") {
    return name + "(" + Plain(c["session"]) + ", " + Plain(c["product"]) + ", " + Plain(c["name"]) + ", " +
           Plain(c["value"]) + ")";
  }
  if (name == "SetItemCode") {
    return name + "(" + Plain(c["session"]) + ", " + Plain(c["item"]) + ", " + Plain(c["code"]) + ")";
  }
  if (name == "NotifyItem") return name + "(" + Plain(c["session"]) + ", " + Plain(c["item"]) + ")";
  return name + "()";
}

std::string GlobalEventText(const json& e) {
  // A journal line that was not valid JSON is a string here and has no fields to look up.
  if (!e.is_object()) return Plain(e);
  const std::string type = e.value("type", std::string());
  std::string text = Plain(e.value("source", json("?"))) + " ";
  if (type == GuidToString(kConfigurationChangedEventId)) {
    text += "configuration changed";
    if (e.contains("numbers")) text += ", numbers " + Join(e["numbers"], " ");
  } else if (type == GuidToString(kDefinitionsVersionEventId)) {
    // The version and the flag are values 0 and 1 of a container nested under "1" of the data. If
    // a level is missing, the empty object makes both print as "?".
    const json data = e.contains("data") && e["data"].contains("1") ? e["data"]["1"] : json::object();
    text += "definitions version " + (data.contains("0") ? Plain(data["0"]) : std::string("?")) + ", flag " +
            (data.contains("1") ? Plain(data["1"]) : std::string("?"));
  } else if (e.contains("call")) {
    // A component's record of a call made to it.
    text += Plain(e["call"]);
    if (e.contains("code")) text += " " + Plain(e["code"]);
  } else {
    // A record of no known kind is printed whole, so nothing in it is lost from the report.
    text += type + " " + e.dump();
  }
  return text;
}

void RenderFiles(const char* title, const json& files, std::string* out) {
  std::string line = std::string("  ") + title + ":";
  if (files.empty()) line += " (empty)";
  for (const json& f : files) {
    line += " " + f["name"].get<std::string>();
    if (f.contains("bytes")) line += " (" + Plain(f["bytes"]) + " bytes)";
  }
  *out += line + "\n";
}

void RenderDatabase(const json& db, std::string* out) {
  if (!db.value("present", false)) {
    *out += "  rules database: missing (" + Plain(db["file"]) + ")\n";
    return;
  }
  if (!db.value("valid", false)) {
    *out += "  rules database: NOT VALID, " + Plain(db["bytes"]) + " bytes\n";
    return;
  }
  const json& counts = db["counts"];
  std::string line = "  rules database: valid, " + Plain(db["bytes"]) + " bytes; records:";
  for (const auto& [name, list] : counts["lists"].items()) {
    // Adds up the four record kinds of one list, a missing kind counting as 0: 10 URL records and
    // 5 hostname records are shown as 15.
    const uint64_t records = list.value("urlRecords", 0u) + list.value("fullUrlRecords", 0u) +
                             list.value("hostnameRecords", 0u) + list.value("domainRecords", 0u);
    line += " " + name + " " + std::to_string(records) + ",";
  }
  // The indicators follow directly, which is why each list above may end in a comma.
  line += " indicators " + Plain(counts["indicators"]["count"]) + ", trusted domains " +
          Plain(counts["trustedDomainInfoManager"]["recordCount"]);
  *out += line + "\n";
}

void RenderValues(const char* title, const json& values, std::string* out) {
  std::string line = std::string("  ") + title + ":";
  // A string stands for the whole section, as when the settings store was not available or no
  // product values were set.
  if (values.is_string()) {
    line += " " + values.get<std::string>();
  } else {
    bool first = true;
    for (const auto& [name, value] : values.items()) {
      line += (first ? " " : ", ") + name + " " + Plain(value);
      first = false;
    }
  }
  *out += line + "\n";
}

// Apart from kind, number and handler, each section is tested for first, so a session that ended
// without a handler renders with what it has.
void RenderSession(const json& s, std::string* out) {
  *out += "\n" + s["kind"].get<std::string>() + " " + Plain(s["number"]);
  if (s.contains("reason")) *out += ": " + s["reason"].get<std::string>();
  *out += "\n";
  if (s["handler"].get<std::string>() != ResultHex(kFwSuccess) && !s.contains("events")) {
    *out += "  no handler: " + Plain(s["handler"]) + "\n";
  }
  // Starts as true when there is no update, which disables both places below that would print one.
  bool updateShown = !s.contains("update");
  if (s.contains("events")) {
    for (const json& e : s["events"]) {
      // The update ran between the pre-update events and event 14.
      if (!updateShown && e["code"] == kEventPostUpdate) {
        RenderUpdate(s["update"], out);
        updateShown = true;
      }
      RenderEvent(e, out);
    }
  }
  // Reached with an update still to show when the events include no post-update event, so the
  // update is not dropped.
  if (!updateShown) RenderUpdate(s["update"], out);
  if (s.contains("cancel")) {
    const json& c = s["cancel"];
    *out += "  cancel after " + Plain(c["afterMs"]) + " ms: " +
            (c["called"].get<bool>() ? "called at " + Trimmed(Fixed(c["atMilliseconds"].get<double>())) +
                                           ", result " + Plain(c["result"])
                                     : std::string("not called, the session was over")) +
            "\n";
  }
  if (s.contains("callback")) {
    // Null and an empty list are different answers: no callback was offered, or one was offered
    // and received no calls.
    if (s["callback"].is_null()) {
      *out += "  engine callback: none given\n";
    } else {
      *out += "  engine callback:" + std::string(s["callback"].empty() ? " no calls" : "") + "\n";
      for (const json& c : s["callback"]) *out += "    " + CallText(c) + "\n";
    }
  }
  if (s.contains("productValues")) {
    // For an empty set `shown` is a string, and it stays one because the loop below has nothing to
    // go through. Assigning a named field to a string would throw.
    json shown = s["productValues"].empty() ? json("none set") : json::object();
    for (const auto& [name, value] : s["productValues"].items()) {
      // Unsigned values appear in both notations, so 16 becomes "16 (0x00000010)".
      shown[name] = value.is_number_unsigned()
                        ? json(Plain(value) + " (" + HexNumber(value.get<uint64_t>()) + ")")
                        : value;
    }
    RenderValues("product values", shown, out);
  }
  if (s.contains("globalEvents")) {
    *out += "  event journal:" + std::string(s["globalEvents"].empty() ? " nothing added" : "") + "\n";
    for (const json& e : s["globalEvents"]) *out += "    " + GlobalEventText(e) + "\n";
  }
  if (s.contains("files")) {
    RenderFiles("definitions", s["files"]["definitions"], out);
    RenderFiles("data", s["files"]["data"], out);
    RenderFiles("form data", s["files"]["formData"], out);
  }
  if (s.contains("database")) RenderDatabase(s["database"], out);
  if (s.contains("statistics")) RenderValues("statistics", s["statistics"], out);
  if (s.contains("settings")) RenderValues("settings", s["settings"], out);
  if (s.contains("objectsLeft")) *out += "  objects left in the library: " + Plain(s["objectsLeft"]) + "\n";
}

}  // namespace

// A journal that does not exist yet counts as 0 bytes, so one created during the session is later
// read from its beginning.
uint64_t JournalSize(const ProductRoot& root) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(root.JournalPath(), ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// The field names chosen here are the ones RenderSession looks for in a session.
json DescribeState(const ProductRoot& root, uint64_t journalOffset) {
  json state = json::object();
  state["globalEvents"] = JournalSince(root.JournalPath(), journalOffset);
  state["files"] = {
      {"definitions", DescribeFiles(root.DefinitionsDir())},
      {"data", DescribeFiles(root.DataDir())},
      {"formData", DescribeFiles(root.FormDataDir())},
  };
  state["database"] = DescribeDatabase(root.DatabasePath());
  DescribeSettings(&state);
  return state;
}

bool SetZipInProgress(std::string* problem) {
  RefPtr<ISettingsStore> store;
  Result r = CreateSettingsStore(&store);
  RefPtr<ISettingsKey> key;
  // Each step runs only if the ones before it succeeded, so `r` ends up holding the first failure.
  // The key is written before it is saved.
  if (Succeeded(r) && store) r = store->OpenKey(kWebProtectionKeyPath, key.Put());
  if (Succeeded(r) && key) r = key->WriteNumber(kZipInProgressName, 1);
  if (Succeeded(r) && key) r = store->SaveKey(key.get());
  // The pointers are tested as well, because a call that reports success but yields no object
  // would otherwise pass for a stored value.
  if (Failed(r) || !store || !key) {
    *problem = "cannot set DefsZipInProgress in the settings store (" + Hex(r) + ")";
    return false;
  }
  return true;
}

// The framework library bound: its file, and whose it is.
void RenderFramework(const json& framework, std::string* out) {
  // The fields read with [] here must exist, if only as null: on a const object a missing key is
  // undefined behaviour, whereas contains() and value() allow for it.
  if (framework["file"].is_null()) {
    *out += "  framework bound: none\n";
    return;
  }
  *out += "  framework bound: " + Plain(framework["file"]);
  *out += framework.value("isolated", false) ? " (the isolated installation's" : " (the ordinary search";
  // What the library told it; a silo's framework that was not found is told all the same.
  if (framework["silo"].is_string()) *out += ", silo " + Plain(framework["silo"]);
  // Null or any other value that is not a string is left out of the line.
  if (framework["registryHive"].is_string()) *out += ", registry hive " + Plain(framework["registryHive"]);
  if (framework["registryView"].is_string()) {
    *out += framework["registryView"] == "512" ? ", 32-bit view" : ", native view";
  }
  *out += ")\n";
}

// Needs "root", "sessions" and "outcome" with "success" and "exitStatus". The other parts are
// optional, and empty lists of modules or faults print nothing.
std::string RenderSummary(const json& summary) {
  std::string out = "product root " + Plain(summary["root"]);
  out += summary.value("laidOut", false) ? " (laid out now)" : " (as the last session left it)";
  out += "\n";
  if (summary.contains("missingModules") && !summary["missingModules"].empty()) {
    out += "  not in the build, left out of the framework folder: " + Join(summary["missingModules"]) + "\n";
  }
  if (summary.contains("framework")) RenderFramework(summary["framework"], &out);
  if (summary.contains("faults") && !summary["faults"].empty()) {
    out += "  started with: " + Join(summary["faults"]) + "\n";
  }
  // Sessions are printed in the order of the array, followed by the outcome of the whole run.
  for (const json& s : summary["sessions"]) RenderSession(s, &out);
  const json& outcome = summary["outcome"];
  out += "\noutcome: " + std::string(outcome["success"].get<bool>() ? "success" : "FAILED") +
         " (exit status " + Plain(outcome["exitStatus"]) + ")";
  if (outcome.contains("reason")) out += ": " + outcome["reason"].get<std::string>();
  return out + "\n";
}

}  // namespace vela::kupe
