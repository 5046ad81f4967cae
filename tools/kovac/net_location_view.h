// What `kovac lookup` and `kovac diff` see of a rules database: its
// NetLocations lists by name, their records and wildcard trees decoded from
// the stored arrays, the normalisation that gives an entry its hash, and a
// database read from a file or compiled from a directory of rule sources.
//
// The stored arrays are walked with every position checked against the
// array: a tree that points outside itself, or backwards, is reported as
// damaged instead of being followed.
#ifndef VELA_TOOLS_KOVAC_NET_LOCATION_VIEW_H_
#define VELA_TOOLS_KOVAC_NET_LOCATION_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/kova_data_compiler.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "dataobjects/netlocations.h"

namespace vela::kovac {

// One NetLocations list of a database under its report name.
struct NamedList {
  std::string name;  // "blockList", ..., "trustedDomainInfoManager.dtLocations"
  const NetLocations* list = nullptr;
  // Whether its reader decoded the entry values (percent escapes, numeric
  // references) or took them as written (the trusted-domain reader).
  bool decodedValues = true;
};

// Every NetLocations list of `configuration`, in database order: the eight
// lists of the Configuration, then the one of the trusted-domain manager.
// The one place that walks the lists for lookup and diff.
std::vector<NamedList> NetLocationLists(const Configuration& configuration);

// The four record arrays of a list, in stored order, with their names.
struct NamedRecords {
  const char* name;  // "urlLocations", "fullUrlLocations", ...
  const HashLocationArray* records;
};
std::vector<NamedRecords> RecordArrays(const NetLocations& list);

// The two flattened trees of a list: hostnameInfo, then domainInfo.
struct NamedTree {
  const char* name;  // "hostnameInfo", "domainInfo"
  const HashInfoArray* info;
};
std::vector<NamedTree> TreeArrays(const NetLocations& list);

// The value of a rule-source text as its list's reader keeps it (decoded
// or as written), then the stored form: lower-cased, as UTF-8.
std::string StoredForm(std::string_view text, bool decoded);
// The stored form of a value already held as UTF-16 (an entry's value).
std::string StoredForm(std::u16string_view value);

// A record's information word, taken apart.
struct RecordInfo {
  size_t length = 0;  // bytes of the stored form
  bool numeric = false;
  bool hasTarget = false;
  uint32_t target = 0;
};
RecordInfo DecodeRecordInfo(uint64_t info);

// targets()[index] as UTF-8, or a note when the index lies outside them.
std::string TargetText(const NetLocations& list, uint32_t index);

// One key of a wildcard tree: a plain label (by hash), "*", or a wildcard
// label (by its index in patterns()).
struct TreeKey {
  uint64_t hash = 0;
  uint32_t pattern = 0;  // 0: not a wildcard label other than "*"
  bool operator==(const TreeKey&) const = default;
};

// One node of a flattened tree.
struct TreeNode {
  TreeKey key;
  bool leaf = false;
  bool numeric = false;
  uint32_t target = 0;       // leaves: 0 = none
  size_t childPosition = 0;  // inner nodes: where their child block begins
  size_t position = 0;       // where the node's pair lies
};

// The nodes of the block at `position` (0: the top level). False with
// *problem set when the block or a child position leaves the array or does
// not lead forward.
bool TreeBlock(const HashInfoArray& info, size_t position, std::vector<TreeNode>* nodes,
               std::string* problem);

// The key of one label of a stored form in `list`'s trees; false when the
// label is a wildcard label the list's patterns do not hold.
bool KeyOfLabel(const NetLocations& list, std::string_view label, TreeKey* key);

// Hash to text of every stored form and wildcard label that the entries of
// compiled lists name; empty for a database read from a file (it keeps no
// entries).
using NameIndex = std::unordered_map<uint64_t, std::string>;
void CollectNames(const Configuration& configuration, NameIndex* names);

// A label as a person reads it: "*", the wildcard label, the plain label's
// text when `names` knows its hash, else its hash.
std::string LabelText(const NetLocations& list, const TreeKey& key, const NameIndex& names);

// "0x" and sixteen upper-case hex digits.
std::string HashText(uint64_t hash);

// A database to look into: read from a file, or compiled from a directory of
// rule sources and then read back from the compiled file.
struct LoadedDatabase {
  std::string path;
  bool fromSources = false;
  std::unique_ptr<Configuration> configuration = std::make_unique<Configuration>();
  std::unique_ptr<IndicatorsData> indicators = std::make_unique<IndicatorsData>();
  // Sources only: the compile's objects (which keep the entries) and counts.
  std::unique_ptr<KovaDataCompiler> compiler;
  uint32_t urlRules = 0;
  uint32_t hostnameRules = 0;
  // Sources only: the URL analysis keys of URLAnalysis.xml by their hash.
  NameIndex urlKeyNames;
};

// A directory is compiled into a temporary file (removed again) and read
// back; anything else is read as a database file. False with *problem set:
// the database's own refusal, or the compile's reason.
bool LoadDatabase(const std::string& path, LoadedDatabase* database, std::string* problem);

// Runs the work of lookup or diff, whose errors exit 2 as grep's and
// diff's do: an exception ends it with 2 and a line on `err`, where the
// other subcommands give 1.
template <typename Work>
int ExitTwoOnException(std::ostream& err, Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    err << "kovac: out of memory\n";
  } catch (const std::exception& e) {
    err << "kovac: internal error: " << e.what() << "\n";
  }
  return 2;
}

}  // namespace vela::kovac

#endif  // VELA_TOOLS_KOVAC_NET_LOCATION_VIEW_H_
