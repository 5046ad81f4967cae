/*
 * Reads a rules database, checks it and describes it as JSON or text. ReadDatabase refuses what is
 * not a readable regular file, tries the product's loader on scratch objects, then reads section
 * by section into the caller's Configuration and IndicatorsData. DescribeDatabase turns these two
 * into JSON whose keys keep their order of insertion: counts alone, or the contents too when
 * `full`. RenderText lays such a value out as indented lines, and Displayable copies one with
 * ill-formed UTF-8 escaped.
 */
#include "database_report.h"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "compiler/rule_source.h"
#include "database/memory_file.h"
#include "dataobjects/configuration_lists.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"

namespace vela::kovac {

namespace {

using json = nlohmann::ordered_json;

std::string Utf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// `from` skips leading placeholders. The value starts as json::array(), so an empty list shows as
// [] and not as null.
template <typename Texts>
json Utf8List(const Texts& texts, size_t from = 0) {
  json list = json::array();
  for (size_t i = from; i < texts.size(); ++i) list.push_back(Utf8(texts[i]));
  return list;
}

// Fixed width, so hashes line up: 255 gives 0x00000000000000FF. "0x", 16 digits and the final NUL
// take 19 of the 24 bytes. As a string the value keeps its 64 bits in JSON readers that hold
// numbers as doubles.
std::string Hex(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof(buffer), "0x%016" PRIX64, value);
  return buffer;
}

// Tells the lists that are sections of their own from those kept inside trustedDomainInfoManager.
// The description and the section readers both use it, so they agree on which list belongs where.
bool IsSectionItem(const ConfigurationList& list) { return list.storage == ListStorage::kSectionItem; }

json DescribeList(const NetLocations& list, bool full) {
  // Index 0 of targets and patterns is the placeholder of "none".
  const size_t targets = list.targets().empty() ? 0 : list.targets().size() - 1;
  // The sizes are unsigned, so without the check for empty, 0 - 1 would wrap to a huge count. A
  // placeholder and three patterns give 3.
  const size_t patterns = list.patterns().empty() ? 0 : list.patterns().size() - 1;
  json j = {
      {"urlRecords", list.urlLocations().size()},
      {"fullUrlRecords", list.fullUrlLocations().size()},
      {"hostnameRecords", list.hostnameLocations().size()},
      {"domainRecords", list.domainLocations().size()},
      {"hostnameTreeWords", list.hostnameInfo().size()},
      {"domainTreeWords", list.domainInfo().size()},
      {"targetCount", targets},
      {"patternCount", patterns},
  };
  // The key is left out, not shown as 0, when the list has no entries.
  if (!list.entries().empty()) j["entries"] = list.entries().size();
  if (full) {
    j["targets"] = Utf8List(list.targets(), 1);
    json names = json::array();
    // Starts at 1 past the placeholder, so the array's length equals patternCount.
    for (size_t i = 1; i < list.patterns().size(); ++i) names.push_back(list.patterns()[i]);
    j["patterns"] = names;
  }
  return j;
}

json DescribeResources(const Resources& r) {
  return {
      {"server", Utf8(r.server)},
      {"configFile", Utf8(r.configFile)},
      {"downloadFrequency", r.downloadFrequency},
      {"registrationFrequency", r.registrationFrequency},
      {"group", Utf8(r.group)},
      {"registrationUrl", Utf8(r.registrationUrl)},
      {"wholePageAnalysisExecute", r.wholePageAnalysisExecute},
      {"wholePageAnalysisUseSilentReport", r.wholePageAnalysisUseSilentReport},
      {"wholePageAnalysisSilentReportServer", Utf8(r.wholePageAnalysisSilentReportServer)},
      {"crashReportUseSilentReport", r.crashReportUseSilentReport},
      {"crashReportSilentReportServer", Utf8(r.crashReportSilentReportServer)},
  };
}

json DescribeProxyPatterns(const ProxyPatternMgr& p, bool full) {
  json j = {{"keyCount", p.keys().size()}, {"wordCount", p.words().size()}};
  if (full) {
    j["keys"] = Utf8List(p.keys());
    j["words"] = p.words();
  }
  return j;
}

json DescribeUrlAnalysis(const CURLAnalysisData& u, bool full) {
  json j = {{"keyCount", u.keyHashes.size()}, {"wordCount", u.wordList.size()}};
  if (full) {
    json keys = json::array();
    for (size_t i = 0; i < u.keyHashes.size(); ++i) {
      // keyPercents runs parallel to keyHashes by index; a hash without a partner gets 0.
      const unsigned percent = i < u.keyPercents.size() ? u.keyPercents[i] : 0;
      keys.push_back({{"hash", Hex(u.keyHashes[i])}, {"percent", percent}});
    }
    j["keys"] = keys;
    j["words"] = Utf8List(u.wordList);
  }
  return j;
}

json DescribeTrustedDomains(const Configuration& c, bool full) {
  const TrustedDomainInfoManager& t = c.trustedDomainInfoManager;
  json j = {
      {"recordCount", t.domainList.size()},
      {"ctSearchWords", t.ctSearch.array().size()},
      {"ttSearchWords", t.ttSearch.array().size()},
      {"utSearchLetters", t.utSearch.array().size()},
  };
  // The lists that the manager stores, under their names.
  for (const ConfigurationList& list : ConfigurationLists()) {
    // Takes the lists DescribeDatabase leaves out of "lists", so that each storage kind is shown
    // in its own place.
    if (list.storage == ListStorage::kTrustedDomainInfoManager) j[list.name] = DescribeList(list.In(c), full);
  }
  if (full) {
    json records = json::array();
    // domainList sets the number of records. cnList and ntFlags go by the same index and may be
    // shorter: a missing name becomes "" and a missing flag false.
    for (size_t i = 0; i < t.domainList.size(); ++i) {
      records.push_back({
          {"name", i < t.cnList.size() ? Utf8(t.cnList[i]) : std::string()},
          {"domain", Utf8(t.domainList[i])},
          {"nt", i < t.ntFlags.size() && t.ntFlags[i]},
      });
    }
    j["records"] = records;
  }
  return j;
}

json DescribeIndicators(const IndicatorsData& data, bool full) {
  json j = {{"count", data.Count()}};
  // Without `full` the count is the whole description.
  if (!full) return j;
  json all = json::array();
  for (const auto& indicator : data.indicators()) {
    json expressions = json::array();
    for (const auto& e : indicator->rule.expressions) {
      expressions.push_back({
          {"fieldId", e->field.id},
          {"methodId", e->method.id},
          {"valueType", e->value.valueType},
          {"value", Utf8(e->value.text)},
      });
    }
    all.push_back({
        {"onWeight", indicator->onWeight.value},
        {"offWeight", indicator->offWeight.value},
        {"operatorId", indicator->rule.operatorId},
        {"tdPriority", indicator->rule.tdPriority},
        {"category", indicator->rule.category.value},
        {"expressions", expressions},
    });
  }
  j["indicators"] = all;
  return j;
}

// Strings, numbers, booleans and null.
bool IsPlain(const json& v) { return !v.is_object() && !v.is_array(); }

// dump() would put quotes around a string, so strings are taken as they are; true or 12 come out
// as in JSON.
std::string Scalar(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// An item of a list: quoted when it is empty or holds a blank, so that the
// items stay apart.
std::string Item(const json& v) {
  if (!v.is_string()) return v.dump();
  const std::string& text = v.get_ref<const std::string&>();
  // The item "a b" is printed with its quotes, since a bare blank would read as the gap between
  // two items.
  if (text.empty() || text.find_first_of(" \t") != std::string::npos) return v.dump();
  return text;
}

// Looks one level down, at an object's values or an array's items. An empty container passes, so
// an empty array is rendered as "words (0):".
bool AllPlain(const json& v) {
  for (const json& item : v) {
    if (!IsPlain(item)) return false;
  }
  return true;
}

// Picks one of four layouts for each child: a scalar after its label, a flat record of a list on
// one line, a flat array wrapped over lines, and anything deeper by recursion with two more blanks
// of indent. `value` must be an object or an array; RenderText deals with scalars before it calls
// this.
void Render(const json& value, const std::string& indent, std::string* out) {
  constexpr size_t kWidth = 100;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // key() throws on an array's iterator, so it is asked of objects only.
    const std::string label = value.is_object() ? it.key() : "-";
    const json& v = it.value();
    if (IsPlain(v)) {
      *out += indent + label + ": " + Scalar(v) + "\n";
    } else if (value.is_array() && v.is_object() && AllPlain(v)) {
      // A record of a list on one line.
      std::string line = indent + "-";
      for (auto field = v.begin(); field != v.end(); ++field) {
        // A record such as {"hash": H, "percent": 50} becomes "- hash: H, percent: 50".
        line += (field == v.begin() ? " " : ", ") + field.key() + ": " + Item(field.value());
      }
      *out += line + "\n";
    } else if (v.is_array() && AllPlain(v)) {
      *out += indent + label + " (" + std::to_string(v.size()) + "):";
      // The 8 allows for " (", "):" and a count of four digits, so the first line's width is an
      // estimate.
      size_t column = indent.size() + label.size() + 8;
      for (const json& item : v) {
        const std::string text = Item(item);
        // The 1 is the blank before the item. An item wider than the line is not cut: it goes on a
        // line that then runs over.
        if (column + text.size() + 1 > kWidth) {
          *out += "\n" + indent + "   ";
          // Three blanks after the indent; the item's own leading blank makes four.
          column = indent.size() + 3;
        }
        *out += " " + text;
        column += text.size() + 1;
      }
      *out += "\n";
    } else {
      *out += indent + label + ":\n";
      Render(v, indent + "  ", out);
    }
  }
}

// The section reads of the database in their order, each with its name.
std::vector<std::pair<std::string, std::function<bool(MemoryFile*)>>> SectionReaders(
    Configuration* c, IndicatorsData* indicators) {
  // The order is that of the file: each reader goes on where the one before it stopped, so a
  // reader moved or left out makes those after it read the wrong bytes. The lambdas hold the
  // caller's pointers, so both objects must outlive the returned vector.
  std::vector<std::pair<std::string, std::function<bool(MemoryFile*)>>> readers;
  readers.push_back({"version", [](MemoryFile* f) {
                       uint8_t version = 0;
                       // Another version counts as a section that does not parse, which stops the
                       // reading before the later sections.
                       return f->GetByte(&version) && version == Configuration::kVersion;
                     }});
  readers.push_back({"resources", [c](MemoryFile* f) { return c->resources.Read(f); }});
  readers.push_back({"proxyPatterns", [c](MemoryFile* f) { return c->proxyPatterns.Read(f); }});
  for (const ConfigurationList& entry : ConfigurationLists()) {
    // The other lists are kept by the manager and belong to its section further down.
    if (!IsSectionItem(entry)) continue;
    NetLocations* list = &entry.In(*c);
    readers.push_back({entry.name, [list](MemoryFile* f) { return list->Read(f); }});
  }
  readers.push_back({"urlAnalysisData", [c](MemoryFile* f) { return c->urlAnalysisData.Read(f); }});
  readers.push_back({"reservedStrings", [c](MemoryFile* f) {
                       if (!f->StartReadBlock()) return false;
                       // No count is read here: the Configuration's own number of strings decides
                       // how many the block must hold.
                       for (std::u16string& s : c->reservedStrings) {
                         if (!f->Read(&s)) return false;
                       }
                       f->EndReadBlock();
                       return true;
                     }});
  readers.push_back({"trustedDomainInfoManager",
                     [c](MemoryFile* f) { return c->trustedDomainInfoManager.Read(f); }});
  readers.push_back({"copyrightStr", [c](MemoryFile* f) { return c->copyrightStr.Read(f); }});
  readers.push_back({"indicators", [indicators](MemoryFile* f) { return indicators->Read(f); }});
  return readers;
}

}  // namespace

// Keys follow the order of the sections in the file. "resources" and "reservedStrings" appear only
// when `full`, having no counts to show.
json DescribeDatabase(const Configuration& configuration, const IndicatorsData& indicators,
                      bool full) {
  json lists = json::object();
  for (const ConfigurationList& list : ConfigurationLists()) {
    if (IsSectionItem(list)) lists[list.name] = DescribeList(list.In(configuration), full);
  }
  json j = json::object();
  // The constant is right for a configuration that ReadDatabase filled, since its version reader
  // accepts no other value.
  j["version"] = Configuration::kVersion;
  if (full) j["resources"] = DescribeResources(configuration.resources);
  j["proxyPatterns"] = DescribeProxyPatterns(configuration.proxyPatterns, full);
  j["lists"] = lists;
  j["urlAnalysisData"] = DescribeUrlAnalysis(configuration.urlAnalysisData, full);
  if (full) {
    j["reservedStrings"] = Utf8List(std::vector<std::u16string>(configuration.reservedStrings.begin(),
                                                                configuration.reservedStrings.end()));
  }
  j["trustedDomainInfoManager"] = DescribeTrustedDomains(configuration, full);
  j["copyrightStr"] = {{"searchWords", configuration.copyrightStr.search().array().size()}};
  j["indicators"] = DescribeIndicators(indicators, full);
  return j;
}

std::string RenderText(const json& value) {
  std::string out;
  // Render walks children and a scalar has none, so it is written here.
  if (IsPlain(value)) return Scalar(value) + "\n";
  Render(value, "", &out);
  return out;
}

// Returns the reason why the path cannot be read, or an empty string when it can.
std::string CheckReadable(const std::string& path) {
  if (!platform::Exists(path)) return "no such file: " + path;
  // Tested before the open, so that a directory gets its own message.
  if (platform::IsDirectory(path)) return path + " is a directory, not a rules database";
  // Opened without waiting: a FIFO or a device is refused as it is.
  platform::File file;
  if (const platform::Status s = file.Open(path, platform::OpenMode::kReadRegular); !s.ok()) {
    // Asked only after a failed open, to name what the path is; if it has no special kind, the
    // system's reason is given.
    if (const std::string kind = NonFileKind(path); !kind.empty()) {
      return path + " is " + kind + ", not a rules database";
    }
    return "cannot read " + path + ": " + s.reason();
  }
  return std::string();
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 when there is
// none.
size_t Utf8SequenceAt(std::string_view text, size_t i) {
  // char may be signed, and 0xC3 would then compare as a negative number.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // These bounds hold for the second byte alone; later ones take the full 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    // The second byte settles the surrogates: ED A0 80 would be U+D800, and A0 lies above 9F, so
    // the result is 0.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A continuation byte with no lead, C0, C1, or F5 and above.
    return 0;
  }
  // Comes before the reads below, so a sequence cut off by the end of the text is refused without
  // reading past it.
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

std::string Invalid(const std::string& path, const std::string& reason) {
  return path + " is not a valid rules database: " + reason;
}

}  // namespace

// Well-formed sequences are copied whole; another byte becomes \x and two hex digits. The bytes 61
// FF 62 give a\xFFb.
std::string DisplayText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = Utf8SequenceAt(bytes, i);
    if (length != 0) {
      out.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    // Backslash, x, two digits and the final NUL.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(bytes[i]));
    out += escaped;
    // Moves on by one byte only, so a good sequence right after a bad byte is still recognised.
    ++i;
  }
  return out;
}

// Works down through arrays and objects and leaves `value` unchanged. Keys are escaped as well as
// strings; numbers, booleans and null are copied as they are.
json Displayable(const json& value) {
  if (value.is_string()) return DisplayText(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json copy = json::array();
    for (const json& item : value) copy.push_back(Displayable(item));
    return copy;
  }
  if (value.is_object()) {
    json copy = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) copy[DisplayText(it.key())] = Displayable(it.value());
    return copy;
  }
  return value;
}

// True when the file passes the checks; otherwise `problem` says why. After a failure `sections`
// ends with the last section tried, and the caller's objects may hold what was read until then, so
// they are not to be used as a whole database.
bool ReadDatabase(const std::string& path, Configuration* configuration, IndicatorsData* indicators,
                  std::vector<SectionCheck>* sections, std::string* problem) {
  sections->clear();
  *problem = CheckReadable(path);
  if (!problem->empty()) return false;

  // The product's own loader first: what it refuses is damaged.
  bool loads = false;
  {
    // Scratch objects keep the loader's results out of the caller's, which the section readers
    // fill. Its verdict is used last, so that a more exact message comes first.
    ConfigurationMgr manager;
    Configuration scratchConfiguration;
    IndicatorsData scratchIndicators;
    loads = manager.LoadConfigFile(platform::Utf8ToUtf16(path), &scratchConfiguration, &scratchIndicators);
  }

  // Then section by section, to say which one and whether bytes are left.
  MemoryFile file(MemoryFile::Mode::kRead);
  if (!file.LoadFile(path)) {
    // A read that failed says which and why; otherwise the bytes are wrong.
    const platform::Status& read = file.fileStatus();
    *problem = read.ok() ? Invalid(path, "unknown file code or unreadable payload")
                         : "cannot read " + path + ": " + read.operation() + " failed: " + read.reason();
    return false;
  }
  for (auto& [name, read] : SectionReaders(configuration, indicators)) {
    const uint64_t before = file.Unread();
    SectionCheck check;
    check.name = name;
    check.parsed = read(&file);
    // min keeps the unsigned difference from wrapping should Unread() have grown. 100 bytes before
    // and 88 after give 12.
    check.bytes = before - std::min(before, file.Unread());
    // Added before the result is looked at, so the failing section is in the list and the size is
    // its number, counted from 1: a wrong version is reported as section 1.
    sections->push_back(check);
    if (!check.parsed) {
      *problem = Invalid(path, "section " + std::to_string(sections->size()) + " (" + name +
                                   ") does not parse");
      return false;
    }
  }
  // Sections that parse are not enough: bytes left over mean the file does not end where the
  // format does.
  if (file.Unread() != 0) {
    *problem = Invalid(path, std::to_string(file.Unread()) + " bytes follow the last section (" +
                                 sections->back().name + ")");
    return false;
  }
  // Reached when the sections parse and no byte is left, yet the loader said no; there is no
  // section to blame.
  if (!loads) {
    *problem = Invalid(path, "the product's loader refuses it");
    return false;
  }
  return true;
}

// Makes the same checks as ReadDatabase and drops the contents, for callers that want the verdict
// and the section sizes.
bool VerifyDatabase(const std::string& path, std::vector<SectionCheck>* sections,
                    std::string* problem) {
  Configuration configuration;
  IndicatorsData indicators;
  return ReadDatabase(path, &configuration, &indicators, sections, problem);
}

}  // namespace vela::kovac
