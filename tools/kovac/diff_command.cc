/*
 * Loads two rules databases, reduces their records, tree leaves and texts to sortable items, and
 * reports what one side has and the other lacks. DiffDatabases drives it: LoadDatabase for both
 * sides, TreesReadable on each, Diff to build one JSON report, Displayable, then either a JSON
 * dump or RenderDiff. The report is the sole link between comparing and printing, so the render
 * functions rely on the fields the comparing functions put there. TreesReadable has to come before
 * Diff, because RuleCounts drops the result of its own tree walk. Helpers return false with a
 * message; DiffDatabases turns that into status 2.
 */
#include "diff_command.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/memory_file.h"
#include "database_report.h"
#include "net_location_view.h"
#include "platform/unicode.h"

namespace vela::kovac {

namespace {

using json = nlohmann::ordered_json;

// One record, tree path, target or pattern as compared: `key` says all that
// counts (targets as texts, not indexes), `shown` is what is printed.
struct Item {
  // The fields are joined with the control character 0x1f so that neighbours cannot run together.
  // Whatever is left out of the key, such as an entry's text, cannot make two items differ.
  std::string key;
  json shown;
  // Sorting and set_difference see just the key, so two items with one key count as the same even
  // when their `shown` differs.
  bool operator<(const Item& o) const { return key < o.key; }
};

// JSON null stands for no target, which keeps it apart from a target whose text is empty; ItemText
// relies on this.
json Target(bool hasTarget, const std::string& text) {
  return hasTarget ? json(text) : json(nullptr);
}

std::vector<Item> RecordItems(const NetLocations& list, const HashLocationArray& records,
                              const NameIndex& names) {
  std::vector<Item> items;
  items.reserve(records.size());
  for (const HashLocation& record : records) {
    // The target arrives as an index into this list's own table. It is turned into text at once
    // because the other side may number the same target differently.
    const RecordInfo info = DecodeRecordInfo(record.info);
    const std::string target = info.hasTarget ? TargetText(list, info.target) : std::string();
    Item item;
    // With length 11, not numeric and target "ads", the key is the hash, 0x1f, "11", 0x1f, "tads".
    // The "t" keeps an empty target ("t") apart from none ("-").
    item.key = HashText(record.hash) + '\x1f' + std::to_string(info.length) +
               (info.numeric ? "n" : "") + '\x1f' + (info.hasTarget ? "t" + target : "-");
    item.shown = {{"hash", HashText(record.hash)}};
    // The text goes into `shown` and not into the key, because a side may not know it; the hash
    // already identifies the entry.
    if (const auto name = names.find(record.hash); name != names.end()) {
      item.shown["text"] = name->second;
    }
    item.shown["length"] = info.length;
    if (info.numeric) item.shown["numeric"] = true;
    item.shown["target"] = Target(info.hasTarget, target);
    items.push_back(std::move(item));
  }
  return items;
}

// Every leaf of a flattened tree as its path of labels. False with *problem
// for a damaged tree, also one whose nodes share child blocks so that the
// walk would visit more nodes than the array holds.
bool TreeItems(const NetLocations& list, const HashInfoArray& info, const NameIndex& names,
               std::vector<Item>* items, std::string* problem) {
  // A block still to be read, with the labels that lead to it. An explicit stack replaces
  // recursion, so a deep or damaged tree cannot exhaust the call stack.
  struct Pending {
    size_t position;
    std::string key;   // labels by hash, "*" or wildcard label
    std::string path;  // labels as a person reads them
  };
  // The root block starts at position 0 and has no labels before it.
  std::vector<Pending> stack{{0, "", ""}};
  std::vector<TreeNode> nodes;
  size_t visited = 0;
  while (!stack.empty()) {
    // Copied, not referenced: pop_back destroys the element, and the push_back calls below may
    // move the stack's storage.
    const Pending at = stack.back();
    stack.pop_back();
    if (!TreeBlock(info, at.position, &nodes, problem)) return false;
    visited += nodes.size();
    // A walk that reaches each node once cannot count more nodes than the array has entries. A
    // higher count means that some block was reached twice, and the limit also ends a walk that
    // runs in a cycle.
    if (visited > info.size()) {
      *problem = "its nodes share child blocks";
      return false;
    }
    for (const TreeNode& n : nodes) {
      const std::string sep = at.key.empty() ? "" : ".";
      // The key is built without names and the path with them, so a tree compiled from sources and
      // the same tree read from a file get equal keys but may print differently.
      const std::string key = at.key + sep + LabelText(list, n.key, {});
      const std::string path = at.path + sep + LabelText(list, n.key, names);
      if (!n.leaf) {
        // Inner nodes yield no item of their own; their labels live on as the prefix of the leaves
        // below. The stack changes the order of the leaves, which does not matter because Changes
        // sorts them.
        stack.push_back({n.childPosition, key, path});
        continue;
      }
      // Index 0 in a node means no target, which is why DiffList leaves entry 0 out when it
      // compares the target tables.
      const bool hasTarget = n.target != 0;
      const std::string target = hasTarget ? TargetText(list, n.target) : std::string();
      Item item;
      // Unlike a record's key this one has no length. A plain leaf without a target ends in two
      // separators and "-".
      item.key = key + '\x1f' + (n.numeric ? "n" : "") + '\x1f' + (hasTarget ? "t" + target : "-");
      item.shown = {{"path", path}};
      if (n.numeric) item.shown["numeric"] = true;
      item.shown["target"] = Target(hasTarget, target);
      items->push_back(std::move(item));
    }
  }
  return true;
}

// Turns a table of texts into items, starting at index `from`. UTF-16 elements are converted to
// UTF-8 and others are taken as they are; `if constexpr` keeps the branch that does not fit the
// element type from being compiled.
template <typename Texts>
std::vector<Item> TextItems(const Texts& texts, size_t from) {
  std::vector<Item> items;
  for (size_t i = from; i < texts.size(); ++i) {
    std::string text;
    if constexpr (std::is_convertible_v<decltype(texts[i]), std::u16string_view>) {
      text = platform::Utf16ToUtf8(texts[i]);
    } else {
      text = texts[i];
    }
    // `shown` is a plain string here, not an object, so RenderChanges must be called with
    // `records` false for such items.
    items.push_back({text, text});
  }
  return items;
}

// {"added": [...], "removed": [...]}: the items of one side that the other
// lacks, counting repeats.
json Changes(std::vector<Item> before, std::vector<Item> after) {
  // set_difference needs both ranges sorted by the same order, here Item's operator<. The
  // parameters are taken by value so that they can be sorted in place.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  std::vector<Item> added;
  std::vector<Item> removed;
  // Repeats are matched one for one: a key found three times in `after` and once in `before` gives
  // two added items.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(removed));
  json j = {{"added", json::array()}, {"removed", json::array()}};
  for (const Item& i : added) j["added"].push_back(i.shown);
  for (const Item& i : removed) j["removed"].push_back(i.shown);
  return j;
}

// Both keys must be present, since operator[] on a const json object does not create a missing
// one.
bool Unchanged(const json& changes) {
  return changes["added"].empty() && changes["removed"].empty();
}

// One list of both sides: every array, both trees, the targets and the
// patterns, each with its changes; "equal" when none has any.
bool DiffList(const NetLocations& before, const NetLocations& after, const NameIndex& names,
              json* out, std::string* problem) {
  // "equal" is set first so that it leads the ordered object; its real value replaces this one
  // once the parts are known.
  json j = {{"equal", true}};
  const std::vector<NamedRecords> oldArrays = RecordArrays(before);
  const std::vector<NamedRecords> newArrays = RecordArrays(after);
  // The arrays of both sides are paired by position, so RecordArrays must give the same arrays in
  // the same order for each list.
  for (size_t i = 0; i < oldArrays.size(); ++i) {
    j[oldArrays[i].name] = Changes(RecordItems(before, *oldArrays[i].records, names),
                                   RecordItems(after, *newArrays[i].records, names));
  }
  const std::vector<NamedTree> oldTrees = TreeArrays(before);
  const std::vector<NamedTree> newTrees = TreeArrays(after);
  for (size_t i = 0; i < oldTrees.size(); ++i) {
    std::vector<Item> oldItems;
    std::vector<Item> newItems;
    // Stops at the first tree that fails, so the message belongs to that one; the tree's name is
    // then put before it, and Diff adds the list's name.
    if (!TreeItems(before, *oldTrees[i].info, names, &oldItems, problem) ||
        !TreeItems(after, *newTrees[i].info, names, &newItems, problem)) {
      *problem = std::string(oldTrees[i].name) + ": " + *problem;
      return false;
    }
    j[oldTrees[i].name] = Changes(std::move(oldItems), std::move(newItems));
  }
  // Entry 0 of both tables is skipped. The rest is compared as sorted texts, so a change of order
  // alone shows no difference.
  j["targets"] = Changes(TextItems(before.targets(), 1), TextItems(after.targets(), 1));
  j["patterns"] = Changes(TextItems(before.patterns(), 1), TextItems(after.patterns(), 1));
  bool equal = true;
  // The "equal" entry is itself among the items; being a bool and not an object, it is passed
  // over.
  for (const auto& [name, part] : j.items())
    equal = equal && (!part.is_object() || Unchanged(part));
  j["equal"] = equal;
  *out = std::move(j);
  return true;
}

// Whether two sections are equal: whether their own writers give them the
// same bytes.
template <typename Section>
bool SameBytes(const Section& a, const Section& b, const char* name) {
  // Each section is written to a memory file of its own. A failed write throws, because the bool
  // result can say equal or different but not "unknown".
  const auto bytes = [name](const Section& section) {
    MemoryFile file(MemoryFile::Mode::kWrite);
    if (!section.Write(&file))
      throw std::runtime_error(std::string("cannot write ") + name + " again");
    return file.data();
  };
  return bytes(a) == bytes(b);
}

json UrlAnalysisChanges(const CURLAnalysisData& before, const CURLAnalysisData& after,
                        const NameIndex& names) {
  using Percents = std::map<uint64_t, std::vector<unsigned>>;
  // Groups the percents by key hash, keeping repeated keys in stored order. A key beyond the end
  // of keyPercents counts as 0: hashes 7, 9, 7 with percents 10, 20 give 7 -> [10, 0] and 9 ->
  // [20].
  const auto percents = [](const CURLAnalysisData& d) {
    Percents p;
    for (size_t i = 0; i < d.keyHashes.size(); ++i) {
      p[d.keyHashes[i]].push_back(i < d.keyPercents.size() ? d.keyPercents[i] : 0);
    }
    return p;
  };
  const Percents oldKeys = percents(before);
  const Percents newKeys = percents(after);
  // A key by hash, with its text when a side was compiled from sources.
  const auto key = [&names](uint64_t hash, const char* field, const std::vector<unsigned>& values) {
    json k = {{"hash", HashText(hash)}};
    if (const auto name = names.find(hash); name != names.end()) k["key"] = name->second;
    k[field] = values;
    return k;
  };
  json keys = {{"added", json::array()}, {"removed", json::array()}, {"changed", json::array()}};
  for (const auto& [hash, values] : newKeys) {
    const auto old = oldKeys.find(hash);
    if (old == oldKeys.end()) {
      // The whole list of percents is compared, so [10] against [10, 20] is one changed key, not
      // an addition, and so is [10, 20] against [20, 10].
      keys["added"].push_back(key(hash, "percent", values));
    } else if (old->second != values) {
      json changed = key(hash, "old", old->second);
      changed["new"] = values;
      keys["changed"].push_back(changed);
    }
  }
  for (const auto& [hash, values] : oldKeys) {
    if (!newKeys.count(hash)) keys["removed"].push_back(key(hash, "percent", values));
  }
  // Words are compared from index 0, unlike targets and patterns, and without regard to their
  // order.
  return {{"keys", keys},
          {"words", Changes(TextItems(before.wordList, 0), TextItems(after.wordList, 0))}};
}

// The sections besides the lists, each equal or not.
json DiffSections(const LoadedDatabase& a, const LoadedDatabase& b) {
  const Configuration& x = *a.configuration;
  const Configuration& y = *b.configuration;
  const TrustedDomainInfoManager& tx = x.trustedDomainInfoManager;
  const TrustedDomainInfoManager& ty = y.trustedDomainInfoManager;
  json j;
  j["resources"] = {{"equal", x.resources == y.resources}};
  j["proxyPatterns"] = {{"equal", SameBytes(x.proxyPatterns, y.proxyPatterns, "proxyPatterns")}};
  json url = {{"equal", SameBytes(x.urlAnalysisData, y.urlAnalysisData, "urlAnalysisData")}};
  // The bytes decide whether the section is equal; the key and word details are merged in beside
  // "equal" just when it is not. RenderUrlAnalysis takes the presence of "keys" as its sign that
  // there is something to print.
  if (!url["equal"].get<bool>()) {
    NameIndex keyNames = a.urlKeyNames;
    keyNames.insert(b.urlKeyNames.begin(), b.urlKeyNames.end());
    url.update(UrlAnalysisChanges(x.urlAnalysisData, y.urlAnalysisData, keyNames));
  }
  j["urlAnalysisData"] = url;
  j["reservedStrings"] = {{"equal", x.reservedStrings == y.reservedStrings}};
  // Collects the names of the differing pieces, so an empty array means that the section is equal.
  // The three record members share one name, "records".
  json parts = json::array();
  if (tx.cnList != ty.cnList || tx.domainList != ty.domainList || tx.ntFlags != ty.ntFlags) {
    parts.push_back("records");
  }
  if (!SameBytes(tx.ctSearch, ty.ctSearch, "ctSearch")) parts.push_back("ctSearch");
  if (!SameBytes(tx.ttSearch, ty.ttSearch, "ttSearch")) parts.push_back("ttSearch");
  if (!SameBytes(tx.utSearch, ty.utSearch, "utSearch")) parts.push_back("utSearch");
  j["trustedDomainInfoManager"] = {{"equal", parts.empty()}};
  if (!parts.empty()) j["trustedDomainInfoManager"]["differing"] = parts;
  j["copyrightStr"] = {{"equal", SameBytes(x.copyrightStr, y.copyrightStr, "copyrightStr")}};
  j["indicators"] = {{"equal", SameBytes(*a.indicators, *b.indicators, "indicators")}};
  return j;
}

// The two rule counts of a side: the compile's for sources; for a database,
// which does not store them, the block list's URL records and host-name
// entries (records and wildcard paths).
json RuleCounts(const LoadedDatabase& d) {
  if (d.fromSources) {
    return {{"urlRules", d.urlRules}, {"hostnameRules", d.hostnameRules}, {"countedBy", "compile"}};
  }
  const NetLocations& block = d.configuration->blockList;
  // A wildcard path is a leaf of the host-name tree, so 40 records and 3 leaves count as 43 rules.
  std::vector<Item> leaves;
  std::string ignored;
  // The result and the message are dropped here: reporting a damaged tree is left to
  // TreesReadable, which DiffDatabases calls before Diff.
  TreeItems(block, block.hostnameInfo(), {}, &leaves, &ignored);
  return {{"urlRules", block.urlLocations().size()},
          {"hostnameRules", block.hostnameLocations().size() + leaves.size()},
          {"countedBy", "blockList"}};
}

json Side(const LoadedDatabase& d) {
  json j = {{"path", d.path}, {"kind", d.fromSources ? "sources" : "database"}};
  j.update(RuleCounts(d));
  return j;
}

// Whether every tree of `d` can be walked; *problem names the list and tree
// that cannot.
bool TreesReadable(const LoadedDatabase& d, std::string* problem) {
  std::vector<Item> items;
  for (const NamedList& named : NetLocationLists(*d.configuration)) {
    for (const NamedTree& tree : TreeArrays(*named.list)) {
      // TreeItems appends, so the shared vector is emptied before each tree; its contents are not
      // used, just whether the walk succeeds.
      items.clear();
      if (!TreeItems(*named.list, *tree.info, {}, &items, problem)) {
        *problem = d.path + " is damaged: " + named.name + " " + tree.name + ": " + *problem;
        return false;
      }
    }
  }
  return true;
}

bool Diff(const LoadedDatabase& a, const LoadedDatabase& b, json* report, std::string* problem) {
  // One index serves both sides, so an entry read from a database file is shown with its text when
  // the other side was compiled from sources and knows it.
  NameIndex names;
  for (const LoadedDatabase* d : {&a, &b}) {
    if (d->compiler && d->compiler->configuration())
      CollectNames(*d->compiler->configuration(), &names);
  }
  json lists = json::object();
  bool equal = true;
  const std::vector<NamedList> oldLists = NetLocationLists(*a.configuration);
  const std::vector<NamedList> newLists = NetLocationLists(*b.configuration);
  // Lists are paired by position too, and each result is stored under the name of the old side's
  // list.
  for (size_t i = 0; i < oldLists.size(); ++i) {
    json list;
    if (!DiffList(*oldLists[i].list, *newLists[i].list, names, &list, problem)) {
      *problem = oldLists[i].name + " " + *problem;
      return false;
    }
    equal = equal && list["equal"].get<bool>();
    lists[oldLists[i].name] = std::move(list);
  }
  json sections = DiffSections(a, b);
  for (const auto& [name, section] : sections.items())
    equal = equal && section["equal"].get<bool>();
  *report = {{"old", Side(a)}, {"new", Side(b)}, {"equal", equal}};
  (*report)["lists"] = std::move(lists);
  (*report)["sections"] = std::move(sections);
  return true;
}

// --- text ---------------------------------------------------------------

std::string ItemText(const json& item) {
  // Takes both shapes of item: a tree leaf has "path", a record has "hash". Both carry "target",
  // possibly null. A numeric leaf "*.example" without a target becomes "*.example numeric, no
  // target".
  std::string text =
      item.contains("path") ? item["path"].get<std::string>() : item["hash"].get<std::string>();
  if (item.contains("text")) text += " " + item["text"].get<std::string>();
  if (item.contains("length")) text += " (" + item["length"].dump() + " bytes)";
  if (item.contains("numeric")) text += " numeric";
  text +=
      item["target"].is_null() ? ", no target" : ", target " + item["target"].get<std::string>();
  return text;
}

// `records` says what the items are: true for the objects that ItemText reads, false for the plain
// strings of targets, patterns and words.
void RenderChanges(const std::string& name, const json& changes, bool records, std::string* out) {
  if (Unchanged(changes)) return;
  *out += "  " + name + ": " + std::to_string(changes["added"].size()) + " added, " +
          std::to_string(changes["removed"].size()) + " removed\n";
  for (const char* kind : {"added", "removed"}) {
    const char* mark = kind[0] == 'a' ? "    + " : "    - ";
    for (const json& item : changes[kind]) {
      *out += mark + (records ? ItemText(item) : item.get<std::string>()) + "\n";
    }
  }
}

// Joins a key's percents with commas: [10, 25] becomes "10%,25%".
std::string Percents(const json& values) {
  std::string text;
  for (const json& v : values) text += (text.empty() ? "" : ",") + v.dump() + "%";
  return text;
}

std::string KeyText(const json& k) {
  std::string text = "key " + k["hash"].get<std::string>();
  if (k.contains("key")) text += " " + k["key"].get<std::string>();
  return text;
}

void RenderUrlAnalysis(const json& section, std::string* out) {
  if (!section.contains("keys")) return;
  const json& keys = section["keys"];
  for (const json& k : keys["added"])
    *out += "  + " + KeyText(k) + " " + Percents(k["percent"]) + "\n";
  for (const json& k : keys["removed"])
    *out += "  - " + KeyText(k) + " " + Percents(k["percent"]) + "\n";
  // A changed key carries "old" and "new" instead of "percent", so it gets one line, such as ":
  // 10% -> 10%,20%" after the key.
  for (const json& k : keys["changed"]) {
    *out += "  " + KeyText(k) + ": " + Percents(k["old"]) + " -> " + Percents(k["new"]) + "\n";
  }
  RenderChanges("words", section["words"], false, out);
}

std::string CountsText(const json& side) {
  return "urlRules " + side["urlRules"].dump() + ", hostnameRules " + side["hostnameRules"].dump() +
         (side["countedBy"] == "compile"
              ? " (counted by the compile)"
              : " (records of the block list; a database does not store the compile's counts)");
}

std::string RenderDiff(const json& r) {
  std::string out;
  for (const char* side : {"old", "new"}) {
    out += std::string(side) + ": " + r[side]["path"].get<std::string>() +
           (r[side]["kind"] == "sources" ? " (compiled from its rule sources)" : "") + "\n";
  }
  for (const auto& [name, list] : r["lists"].items()) {
    out += name + (list["equal"].get<bool>() ? ": equal\n" : ": differs\n");
    for (const auto& [part, changes] : list.items()) {
      // Skips the list's "equal" flag, which the heading line has already used.
      if (!changes.is_object()) continue;
      RenderChanges(part, changes, part != "targets" && part != "patterns", &out);
    }
  }
  for (const auto& [name, section] : r["sections"].items()) {
    out += name + (section["equal"].get<bool>() ? ": equal" : ": differs");
    if (section.contains("differing")) {
      std::string parts;
      for (const json& p : section["differing"])
        parts += (parts.empty() ? "" : ", ") + p.get<std::string>();
      out += " (" + parts + ")";
    }
    // The heading line has to end before the URL analysis adds its indented lines below it.
    out += "\n";
    if (name == "urlAnalysisData") RenderUrlAnalysis(section, &out);
  }
  out += "rule counts: old " + CountsText(r["old"]) + "\n";
  out += "             new " + CountsText(r["new"]) + "\n";
  out += r["equal"].get<bool>() ? "the databases are equal\n" : "the databases differ\n";
  return out;
}

int DiffDatabases(const DiffOptions& o, std::ostream& out, std::ostream& err) {
  LoadedDatabase before;
  LoadedDatabase after;
  std::string problem;
  // The new side is not loaded when the old one fails, so `problem` tells of the first failure.
  if (!LoadDatabase(o.oldPath, &before, &problem) || !LoadDatabase(o.newPath, &after, &problem)) {
    err << "kovac: " << problem << "\n";
    return 2;
  }
  json report;
  if (!TreesReadable(before, &problem) || !TreesReadable(after, &problem) ||
      !Diff(before, after, &report, &problem)) {
    err << "kovac: " << problem << "\n";
    return 2;
  }
  // Done after the comparison, which therefore works on the raw bytes. Without it dump() would
  // throw on a string that is not valid UTF-8.
  report = Displayable(report);
  out << (o.json ? report.dump(2) + "\n" : RenderDiff(report));
  return report["equal"].get<bool>() ? 0 : 1;
}

}  // namespace

// Exceptions, such as the one SameBytes throws, are left to ExitTwoOnException; otherwise the
// status is the one DiffDatabases returns.
int RunDiff(const DiffOptions& options, std::ostream& out, std::ostream& err) {
  return ExitTwoOnException(err, [&] { return DiffDatabases(options, out, err); });
}

}  // namespace vela::kovac
