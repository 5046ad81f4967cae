/*
 * Turns the packed arrays of a rules database into named lists, records and tree nodes, and loads
 * the database they come from. LoadDatabase fills a LoadedDatabase, compiling first when the path
 * is a directory; the list, record and tree functions then hand out pointers into its
 * configuration. A tree is walked one block at a time: TreeBlock checks and decodes a block, the
 * caller picks a node by the key from KeyOfLabel, and that node's childPosition is the next block
 * to ask for. CollectNames and LabelText turn hashes back into text where the entries are still
 * held.
 */
#include "net_location_view.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "compiler/rule_source.h"
#include "database_report.h"
#include "dataobjects/url_analysis.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "text/string_utilities.h"

namespace vela::kovac {

// The result points into `c` and owns nothing but the names, so the configuration must outlive it.
// The last field must agree with how each list's reader treats values, or StoredForm gives a text
// that hashes differently from the stored entry.
std::vector<NamedList> NetLocationLists(const Configuration& c) {
  return {
      {"blockList", &c.blockList, true},
      {"safeList", &c.safeList, true},
      {"exceptionDomains", &c.exceptionDomains, true},
      {"fullURLDomains", &c.fullURLDomains, true},
      {"searchServices", &c.searchServices, true},
      {"popularSites", &c.popularSites, true},
      {"webHostingSites", &c.webHostingSites, true},
      {"trustedDomainSites", &c.trustedDomainSites, false},
      {"trustedDomainInfoManager.dtLocations", &c.trustedDomainInfoManager.dtLocations, false},
  };
}

std::vector<NamedRecords> RecordArrays(const NetLocations& list) {
  return {{"urlLocations", &list.urlLocations()},
          {"fullUrlLocations", &list.fullUrlLocations()},
          {"hostnameLocations", &list.hostnameLocations()},
          {"domainLocations", &list.domainLocations()}};
}

std::vector<NamedTree> TreeArrays(const NetLocations& list) {
  return {{"hostnameInfo", &list.hostnameInfo()}, {"domainInfo", &list.domainInfo()}};
}

std::string StoredForm(std::u16string_view value) { return WideToUtf8(LowerWide(value)); }

// Decoding comes before lower-casing, so a capital letter that an escape stands for is lowered
// too.
std::string StoredForm(std::string_view text, bool decoded) {
  return StoredForm(decoded ? DecodeTagValue(text) : Utf8ToWide(text));
}

// Subtracting one from kMaxTextLength or kMaxTargets gives a mask, which holds only while they are
// powers of two. The target bits are read only under their flag; without it the target is 0.
RecordInfo DecodeRecordInfo(uint64_t info) {
  RecordInfo r;
  r.length = static_cast<size_t>((info >> kLocationLengthShift) & (kMaxTextLength - 1));
  r.numeric = (info & kLocationNumeric) != 0;
  r.hasTarget = (info & kLocationHasTarget) != 0;
  r.target = r.hasTarget ? static_cast<uint32_t>(info & (kMaxTargets - 1)) : 0;
  return r;
}

std::string TargetText(const NetLocations& list, uint32_t index) {
  if (index < list.targets().size()) return platform::Utf16ToUtf8(list.targets()[index]);
  return "(target " + std::to_string(index) + " of " + std::to_string(list.targets().size()) +
         ": not stored)";
}

namespace {

constexpr uint64_t kPatternBit = kTreePatternFlag << 16;
constexpr uint64_t kPatternMask = kMaxPatterns - 1;

// The word's low bits serve two uses: a target index in a leaf, a child position in an inner node.
// The field that does not apply stays 0.
TreeNode DecodeNode(uint64_t hash, uint64_t word, size_t position) {
  TreeNode n;
  n.position = position;
  n.key.hash = hash;
  const bool isPattern = (word & kPatternBit) != 0;
  n.key.pattern = isPattern ? static_cast<uint32_t>((word >> 16) & kPatternMask) : 0;
  n.leaf = (word & kTreeLeaf) != 0;
  n.numeric = (word & kTreeNumeric) != 0;
  if (n.leaf) {
    n.target = static_cast<uint32_t>(word & (kMaxTargets - 1));
  } else {
    // A wildcard node also keeps its pattern index in this word, from bit 16 up, so its child
    // position has a limit of its own; the mask must match the kind of node.
    const uint64_t limit = isPattern ? kMaxPatternChildPosition : kMaxChildPosition;
    n.childPosition = static_cast<size_t>(word & (limit - 1));
  }
  return n;
}

}  // namespace

bool TreeBlock(const HashInfoArray& info, size_t position, std::vector<TreeNode>* nodes,
               std::string* problem) {
  nodes->clear();
  if (info.empty() && position == 0) return true;  // a list read with no tree at all
  // This check also guards the next steps: with position below size(), info[position] exists and
  // size() - position - 1 cannot wrap around.
  if (position >= info.size()) {
    *problem = "a child block at " + std::to_string(position) + " lies beyond the " +
               std::to_string(info.size()) + " elements of the tree";
    return false;
  }
  const uint64_t count = info[position];
  // A block is its node count followed by two elements for each node. In an array of 7 with the
  // block at 2, (7 - 2 - 1) / 2 allows 2 nodes. Dividing the room, instead of doubling the count,
  // keeps a huge stored count from overflowing.
  if (count > (info.size() - position - 1) / 2) {
    *problem = "the block at " + std::to_string(position) + " counts " + std::to_string(count) +
               " nodes, more than the tree holds after it";
    return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    // For a block at 2, node 0 has its hash at 3 and its word at 4, node 1 at 5 and 6.
    const size_t at = position + 1 + static_cast<size_t>(2 * i);
    TreeNode n = DecodeNode(info[at], info[at + 1], at);
    // A child block always follows its parent's pair: a walk that only goes
    // forward ends.
    if (!n.leaf && n.childPosition <= at) {
      *problem = "the node at " + std::to_string(at) + " points back to " +
                 std::to_string(n.childPosition);
      return false;
    }
    nodes->push_back(n);
  }
  return true;
}

bool KeyOfLabel(const NetLocations& list, std::string_view label, TreeKey* key) {
  *key = TreeKey{};
  // The key of "*" is the empty one, hash 0 and pattern 0. A failed search below leaves the same
  // key behind, so a caller must drop the key when the result is false.
  if (label == "*") return true;
  if (label.find('*') == std::string_view::npos) {
    key->hash = CityHash64(label);
    return true;
  }
  const std::vector<std::string>& patterns = list.patterns();
  // Starts at 1 because pattern 0 in a key means that the label is no pattern.
  for (size_t i = 1; i < patterns.size(); ++i) {
    if (patterns[i] == label) {
      key->pattern = static_cast<uint32_t>(i);
      return true;
    }
  }
  return false;
}

void CollectNames(const Configuration& configuration, NameIndex* names) {
  std::vector<std::string> labels;
  for (const NamedList& named : NetLocationLists(configuration)) {
    for (const NetLocationEntry& entry : named.list->entries()) {
      if (entry.type > kNetLocationHostname) continue;  // networks have no record
      const std::string stored = StoredForm(entry.value);
      // emplace keeps the first text seen for a hash; later duplicates change nothing.
      names->emplace(CityHash64(stored), stored);
      if (stored.find('*') == std::string::npos) continue;
      labels.clear();
      SplitDomainLabels(stored, &labels);
      for (const std::string& label : labels) {
        if (label.find('*') == std::string::npos) names->emplace(CityHash64(label), label);
      }
    }
  }
}

std::string LabelText(const NetLocations& list, const TreeKey& key, const NameIndex& names) {
  // Tested before the hash, because KeyOfLabel gives wildcard labels hash 0 as well, and they
  // would otherwise read as "*".
  if (key.pattern != 0) {
    if (key.pattern < list.patterns().size()) return list.patterns()[key.pattern];
    return "(pattern " + std::to_string(key.pattern) + ": not stored)";
  }
  if (key.hash == 0) return "*";
  const auto found = names.find(key.hash);
  return found != names.end() ? found->second : HashText(key.hash);
}

std::string HashText(uint64_t hash) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%016" PRIX64, hash);
  return buffer;
}

namespace {

// A directory of its own in the temporary directory for the compile's
// output, so that nobody else can put anything where the compile writes:
// removed with what it holds when done.
class TempDatabase {
 public:
  ~TempDatabase() {
    // dir_ is set only once Create has succeeded, so a failed Create leaves nothing to remove
    // here. The file may be absent after a failed compile, and it goes before the directory that
    // holds it.
    if (dir_.empty()) return;
    if (platform::Exists(path_)) platform::DeleteFile(path_);
    platform::RemoveDirectory(dir_);
  }
  bool Create(std::string* problem) {
    std::error_code error;
    const std::string temp = std::filesystem::temp_directory_path(error).string();
    std::string name;
    // The name is reserved as a file, then taken by the directory: a
    // directory that someone else made there in between makes it fail.
    if (error) {
      *problem = "cannot make a temporary directory for the compile: " + error.message();
      return false;
    }
    platform::Status status = platform::CreateTempFile(temp, ".kovac-", ".d", &name);
    if (status.ok()) status = platform::DeleteFile(name);
    if (status.ok()) status = platform::CreateDirectory(name);
    if (!status.ok()) {
      *problem = "cannot make a temporary directory for the compile: " + status.ToString();
      return false;
    }
    dir_ = name;
    path_ = platform::JoinPath(dir_, "qtrw.dat");
    return true;
  }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// The "<k>" keys of the directory's URLAnalysis.xml by hash, as its reader
// hashes them; nothing when the file cannot be read (the compile then said
// why).
void CollectUrlKeyNames(const std::string& dir, NameIndex* names) {
  std::vector<char> buffer;
  if (!ReadWholeFile(platform::JoinPath(dir, "URLAnalysis.xml"), &buffer)) return;
  LineList lines;
  SplitLines(&lines, buffer.data(), buffer.size());
  std::string tag;
  std::string value;
  for (const std::string_view line : lines) {
    ParseTagLine(line, &tag, &value);
    // Hashed with UrlAnalysisKeyHash, not with CityHash64 over the stored form as in CollectNames,
    // so these names need an index of their own.
    if (tag == "<k>") names->emplace(UrlAnalysisKeyHash(Utf8ToWide(value)), value);
  }
}

bool CompileSources(const std::string& dir, LoadedDatabase* database, std::string* problem) {
  TempDatabase temp;
  if (!temp.Create(problem)) return false;
  // Kept in the database, not in a local variable, because the entries that give hashes their
  // names live in the compiler's objects and are needed after this function returns.
  database->compiler = std::make_unique<KovaDataCompiler>();
  if (database->compiler->CreateConfiguration() != kOk) {
    *problem = "out of memory";
    return false;
  }
  const std::u16string in = platform::Utf8ToUtf16(dir);
  const std::u16string outDir = platform::Utf8ToUtf16(temp.dir());
  const std::u16string outName = platform::Utf8ToUtf16(platform::BaseName(temp.path()));
  std::u16string error;
  constexpr uint32_t kNoPause = static_cast<uint32_t>(-1);
  if (!database->compiler->Compile(in.c_str(), outDir.c_str(), outName.c_str(), &error, nullptr,
                                   kNoPause, 20)) {
    if (error.empty()) error = u"the compiler gave no reason";
    *problem = "compile of " + dir + " failed: " + platform::Utf16ToUtf8(error);
    return false;
  }
  database->compiler->GetRuleCounts(&database->urlRules, &database->hostnameRules);
  CollectUrlKeyNames(dir, &database->urlKeyNames);
  std::vector<SectionCheck> sections;
  // The file is read before `temp` goes out of scope and deletes it, so the read must stay inside
  // this function.
  return ReadDatabase(temp.path(), database->configuration.get(), database->indicators.get(),
                      &sections, problem);
}

}  // namespace

bool LoadDatabase(const std::string& path, LoadedDatabase* database, std::string* problem) {
  // The path and the kind of source are set before anything can fail, so after a false result the
  // database may be partly filled.
  database->path = path;
  database->fromSources = platform::IsDirectory(path);
  if (database->fromSources) return CompileSources(path, database, problem);
  std::vector<SectionCheck> sections;
  return ReadDatabase(path, database->configuration.get(), database->indicators.get(), &sections,
                      problem);
}

}  // namespace vela::kovac
