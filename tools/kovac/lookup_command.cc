/*
 * Answers a lookup in two stages: Lookup loads the database once and has LookUp turn each text
 * into a JSON result, and only then prints them all. Both output forms are made from those same
 * JSON objects, and the text form tells the kinds of match apart by the keys they carry. LookUp
 * takes each text through the NetLocations lists with FindRecords and FindInTree, then through the
 * trusted-domain records. Because printing comes last, a tree found damaged on a later text ends
 * the run with nothing on `out`.
 */
#include "lookup_command.h"

#include <exception>
#include <new>
#include <nlohmann/json.hpp>

#include "database_report.h"
#include "net_location_view.h"
#include "platform/unicode.h"
#include "text/string_utilities.h"

namespace vela::kovac {

namespace {

using json = nlohmann::ordered_json;

// A JSON null, unlike an empty string, says that there is no target; RenderText tests for it.
json Target(bool hasTarget, const NetLocations& list, uint32_t index) {
  return hasTarget ? json(TargetText(list, index)) : json(nullptr);
}

// The records of one array whose hash and length are those of `stored`.
void FindRecords(const NamedList& named, const NamedRecords& array, const std::string& stored,
                 json* matches) {
  // The match rests on the hash and the byte length together, as the text itself is not in the
  // record. The loop goes on after a hit, so an entry stored twice is reported twice.
  const uint64_t hash = CityHash64(stored);
  for (const HashLocation& record : *array.records) {
    if (record.hash != hash) continue;
    const RecordInfo info = DecodeRecordInfo(record.info);
    if (info.length != stored.size()) continue;
    matches->push_back({{"list", named.name},
                        {"array", array.name},
                        {"hash", HashText(hash)},
                        {"target", Target(info.hasTarget, *named.list, info.target)}});
  }
}

// The path of `stored`'s labels down one tree: a match at a leaf holds the
// entry; a match at an inner node only says that a longer entry begins so
// (the node keeps no target, and whether the text was an entry of its own
// is not stored). False with *problem set for a damaged tree.
bool FindInTree(const NamedList& named, const NamedTree& tree, const std::string& stored,
                json* matches, std::string* problem) {
  std::vector<std::string> labels;
  SplitDomainLabels(stored, &labels);
  std::vector<TreeKey> keys(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!KeyOfLabel(*named.list, labels[i], &keys[i])) return true;  // a wildcard label it lacks
  }
  std::vector<TreeNode> nodes;
  size_t position = 0;
  for (size_t depth = 0; depth < keys.size(); ++depth) {
    if (!TreeBlock(*tree.info, position, &nodes, problem)) {
      *problem = named.name + " " + tree.name + ": " + *problem;
      return false;
    }
    const TreeNode* found = nullptr;
    for (const TreeNode& n : nodes) {
      if (n.key == keys[depth]) found = &n;
    }
    if (found == nullptr) return true;
    if (depth + 1 == keys.size()) {
      json match = {{"list", named.name}, {"array", tree.name}, {"path", labels}};
      match["leaf"] = found->leaf;
      match["target"] = Target(found->leaf && found->target != 0, *named.list, found->target);
      matches->push_back(match);
      return true;
    }
    // A leaf's childPosition is left at 0, so following it would read the top level again.
    if (found->leaf) return true;  // the stored entry ends above this text
    position = found->childPosition;
  }
  // Reached only when the text yields no labels; otherwise the last label returns from inside the
  // loop.
  return true;
}

// Whether `text` is written as a <network> value: four dotted parts, "/",
// four dotted parts.
bool LooksLikeNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto dottedQuad = [](std::string_view part) {
    int dots = 0;
    size_t digits = 0;
    for (const char c : part) {
      if (c == '.') {
        if (digits == 0) return false;
        ++dots;
        digits = 0;
      } else if (c >= '0' && c <= '9' && digits < 3) {
        ++digits;
      } else {
        return false;
      }
    }
    return dots == 3 && digits != 0;
  };
  return dottedQuad(text.substr(0, slash)) && dottedQuad(text.substr(slash + 1));
}

// The trusted-domain records whose domain is `text` (in any case).
void FindTrustedRecords(const TrustedDomainInfoManager& manager, const std::string& text,
                        json* matches) {
  // The manager holds its domains as text, not as hashes, so both sides are lower-cased and
  // compared directly.
  const std::u16string wanted = LowerWide(Utf8ToWide(text));
  for (size_t i = 0; i < manager.domainList.size(); ++i) {
    if (LowerWide(manager.domainList[i]) != wanted) continue;
    // Names and domains belong together by index; where cnList is the shorter one, the name is
    // left empty instead of being read past its end.
    const std::u16string_view name = i < manager.cnList.size() ? manager.cnList[i] : std::u16string_view();
    matches->push_back({{"list", "trustedDomainInfoManager"},
                        {"array", "domainList"},
                        {"record", i},
                        {"name", platform::Utf16ToUtf8(name)}});
  }
}

// Every place of the database that holds `text`; false on a damaged tree.
bool LookUp(const Configuration& configuration, const std::string& text, json* result,
            std::string* problem) {
  json matches = json::array();
  for (const NamedList& named : NetLocationLists(configuration)) {
    // Worked out anew for each list, since a list that takes values as written can store the same
    // text differently from one that decodes them.
    const std::string stored = StoredForm(text, named.decodedValues);
    for (const NamedRecords& array : RecordArrays(*named.list)) {
      FindRecords(named, array, stored, &matches);
    }
    if (stored.find('*') == std::string::npos) continue;
    for (const NamedTree& tree : TreeArrays(*named.list)) {
      if (!FindInTree(named, tree, stored, &matches, problem)) return false;
    }
  }
  FindTrustedRecords(configuration.trustedDomainInfoManager, text, &matches);

  // Record matches have no "leaf" key and count as found through the default. An inner tree node
  // has leaf false, so a text that is only the start of a longer entry appears among the matches
  // and still leaves `found` false.
  bool found = false;
  for (const json& m : matches) found = found || m.value("leaf", true);
  *result = {{"text", text}, {"stored", StoredForm(text, true)}, {"found", found}};
  (*result)["matches"] = matches;
  if (!found && LooksLikeNetwork(text)) {
    (*result)["note"] =
        "a <network> entry stays in the rule sources: the database holds no networks";
  }
  return true;
}

// The key present picks the form: a record index gives "trustedDomainInfoManager domainList record
// 3", a hash is appended as its hex text, and a tree match shows its labels joined with dots.
std::string Where(const json& m) {
  std::string where = m["list"].get<std::string>() + " " + m["array"].get<std::string>();
  if (m.contains("hash")) return where + " " + m["hash"].get<std::string>();
  if (m.contains("record")) return where + " record " + m["record"].dump();
  std::string path;
  for (const json& label : m["path"]) path += (path.empty() ? "" : ".") + label.get<std::string>();
  return where + " " + path;
}

void RenderText(const json& result, std::ostream& out) {
  const std::string text = result["text"];
  const std::string stored = result["stored"];
  out << text;
  if (stored != text) out << " (stored as " << stored << ")";
  out << "\n";
  for (const json& m : result["matches"]) {
    out << "  " << Where(m) << ": ";
    // The order of these tests matters: a trusted-domain match has no "target" key to read, and an
    // inner node has a null target, so it would pass for "no target" if that were tested first.
    if (m.contains("record")) {
      out << "the record of " << m["name"].get<std::string>() << "\n";
    } else if (!m.value("leaf", true)) {
      out << "only the start of a longer entry (no target; not counted as found)\n";
    } else if (m["target"].is_null()) {
      out << "no target\n";
    } else {
      out << "target " << m["target"].get<std::string>() << "\n";
    }
  }
  if (!result["found"].get<bool>()) {
    out << "  not found";
    if (result.contains("note")) out << " (" << result["note"].get<std::string>() << ")";
    out << "\n";
  }
}

int Lookup(const LookupOptions& o, std::ostream& out, std::ostream& err) {
  LoadedDatabase database;
  std::string problem;
  if (!LoadDatabase(o.database, &database, &problem)) {
    err << "kovac: " << problem << "\n";
    return 2;
  }
  json results = json::array();
  bool all = true;
  for (const std::string& text : o.texts) {
    json result;
    if (!LookUp(*database.configuration, text, &result, &problem)) {
      err << "kovac: " << o.database << " is damaged: " << problem << "\n";
      return 2;
    }
    all = all && result["found"].get<bool>();
    // dump() throws on a string that is not UTF-8, so each result goes through Displayable before
    // it is kept for either output.
    results.push_back(Displayable(result));
  }
  if (o.json) {
    out << json({{"database", DisplayText(o.database)}, {"texts", results}}).dump(2) << "\n";
  } else {
    for (const json& result : results) RenderText(result, out);
  }
  return all ? 0 : 1;
}

}  // namespace

int RunLookup(const LookupOptions& options, std::ostream& out, std::ostream& err) {
  return ExitTwoOnException(err, [&] { return Lookup(options, out, err); });
}

}  // namespace vela::kovac
