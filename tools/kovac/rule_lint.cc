#include "rule_lint.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "compiler/kova_data_compiler.h"
#include "compiler/list_source_reader.h"
#include "compiler/netlocation_entry_parser.h"
#include "compiler/resources_reader.h"
#include "compiler/rule_source.h"
#include "database_report.h"
#include "dataobjects/netlocations.h"
#include "platform/file.h"
#include "text/string_utilities.h"

namespace vela::kovac {

namespace {

// The tags of the readers that test them one by one in their dispatch (each
// reader's header lists them); the entry tags, the td tags and the resource
// fields come from the compiler itself.
constexpr std::string_view kIndicatorsTags[] = {
    "<indicator>", "</indicator>", "<expression>", "</expression>", "<onweight>",
    "<offweight>", "<tdpriority>", "<category>",   "<operatorid>",  "<fieldid>",
    "<methodid>",  "<valuetype>",  "<value>"};
constexpr std::string_view kTrustedDomainTags[] = {
    "<trusted.domain>", "</trusted.domain>", "<domain>", "<cn>", "<ct>",
    "<tt>",             "<ut>",              "<dt>",     "<nt>"};
constexpr std::string_view kProxyPatternTags[] = {"<proxypattern>",       "</proxypattern>",
                                                  "<startswith>",         "<urlisvalueofkey>",
                                                  "<skipnumericoptions>", "<completescheme>"};
constexpr std::string_view kUrlAnalysisTags[] = {"<k>", "<p>", "<w>"};
constexpr std::string_view kExceptionDomainsOpen = "<exception.domains>";
constexpr std::string_view kExceptionDomainsClose = "</exception.domains>";
constexpr std::string_view kFullUrlDomainsOpen = "<fullurl.domains>";
constexpr std::string_view kFullUrlDomainsClose = "</fullurl.domains>";

// The entry tag of each NetLocationType.
constexpr const char* kEntryTags[] = {"<domain>", "<url>", "<furl>", "<hostname>", "<network>"};

// A wildcard node whose child block stands this far into the flat tree is
// close to kMaxPatternChildPosition, past which the list cannot be written.
constexpr uint64_t kWildcardWarnPosition = kMaxPatternChildPosition / 2;

template <size_t N>
bool InTable(const std::string_view (&table)[N], std::string_view tag) {
  return std::find(std::begin(table), std::end(table), tag) != std::end(table);
}

// The lists that the entry lines of the list sources fill.
enum ListId {
  kBlockList,
  kPopularSites,
  kSearchServices,
  kWebHostingSites,
  kSafeList,
  kExceptionDomains,
  kFullUrlDomains,
  kListCount
};
constexpr const char* kListNames[kListCount] = {
    "blockList", "popularSites",     "searchServices", "webHostingSites",
    "safeList",  "exceptionDomains", "fullURLDomains"};

bool ReadsEntries(SourceKind kind) {
  return kind == SourceKind::kIdentifiers || kind == SourceKind::kPopularSites ||
         kind == SourceKind::kSafeList || kind == SourceKind::kSearchServices ||
         kind == SourceKind::kWebHostingSites;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// `text` for a message: at most `most` bytes (cut before a UTF-8 sequence),
// bytes that are not UTF-8 escaped.
std::string Shown(std::string_view text, size_t most = 60) {
  if (text.size() <= most) return DisplayText(text);
  size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return DisplayText(text.substr(0, cut)) + "...";
}

// The offset of the first byte of `raw` that does not start a UTF-8
// sequence, or npos. DisplayText copies valid text as it is and escapes the
// rest, so the first difference is that byte.
size_t FirstInvalidUtf8(std::string_view raw) {
  const std::string shown = DisplayText(raw);
  if (shown == raw) return std::string_view::npos;
  size_t i = 0;
  while (i < raw.size() && shown[i] == raw[i]) ++i;
  return i;
}

// Calls visit(number, raw, line) for each line of `text` as SplitLines cuts
// them and LineNumberAt counts them: LF, CR LF and a lone CR end a line,
// bytes below 0x20 are dropped, lines left empty are passed over. `raw` is
// the line's bytes as the file holds them.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  std::string line;
  size_t number = 1;
  for (size_t i = 0; i < text.size();) {
    size_t end = i;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    const std::string_view raw = text.substr(i, end - i);
    line.clear();
    for (char c : raw) {
      if (static_cast<unsigned char>(c) >= 0x20) line.push_back(c);
    }
    if (!line.empty()) visit(number, raw, std::string_view(line));
    if (end < text.size()) {
      if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
      ++end;
      ++number;
    }
    i = end;
  }
}

// The name of an element's start or end tag ("trusted.domain" of
// "</trusted.domain>", "group" of "<group name=\"x\">"), and whether it
// closes; false for a tag without a name.
struct TagName {
  std::string name;
  bool closing = false;
};

bool NameOfTag(std::string_view tag, TagName* name) {
  if (tag.size() < 3) return false;
  const size_t start = tag[1] == '/' ? 2 : 1;
  name->closing = start == 2;
  const size_t end = tag.find_first_of(" />", start);
  name->name = std::string(tag.substr(start, end - start));
  return !name->name.empty();
}

// A start or end tag standing alone on its line (nothing but spaces after
// it, not a bare "<x/>"): the form of a record or document element.
bool IsLoneTag(std::string_view line, std::string_view tag) {
  const size_t close = line.find('>');
  if (close == std::string_view::npos || tag.size() < 3 || tag[tag.size() - 2] == '/') return false;
  return line.find_first_not_of(' ', close + 1) == std::string_view::npos;
}

// Every zero in "0.0.0.0" form: a dotted address that ParseIPv4 rightly
// reads as 0.
bool IsZeroAddress(std::string_view text) {
  return std::count(text.begin(), text.end(), '.') == 3 &&
         text.find_first_not_of("0.") == std::string_view::npos &&
         text.find('0') != std::string_view::npos;
}

bool IsDottedAddress(std::string_view text) {
  return ParseIPv4(Utf8ToWide(text)) != 0 || IsZeroAddress(text);
}

// "24" in "192.0.2.0/24": one or two digits up to 32; -1 otherwise.
int PrefixLength(std::string_view mask) {
  if (mask.empty() || mask.size() > 2 ||
      mask.find_first_not_of("0123456789") != std::string_view::npos) {
    return -1;
  }
  const int bits = std::atoi(std::string(mask).c_str());
  return bits <= 32 ? bits : -1;
}

std::string DottedMask(int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
         std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
}

// What reaches one list: the line of each entry first added, and the
// wildcard trees as the list itself builds them, with the line of the entry
// that created each node.
struct ListState {
  std::string file;
  std::unordered_map<std::string, size_t> firstLine;
  NetLocations trees;
  std::vector<size_t> hostnameNodeLines;
  std::vector<size_t> domainNodeLines;
};

// The state of Identifiers.xml: the entry that a td line would confirm (the
// reader's last pending identifier) and what the current record did.
struct IdentifierState {
  bool pending = false;
  NetLocationEntry entry;
  size_t entryLine = 0;
  bool confirmed = false;
  bool inRecord = false;  // the pending entry belongs to the current record
  bool recordHasTd = false;
  std::vector<std::pair<size_t, size_t>> displaced;  // entry line, the line that replaced it
};

class RuleLinter {
 public:
  explicit RuleLinter(std::vector<LintWarning>* out) : out_(out) {
    for (ListState& list : lists_) list.trees.Clear();
  }

  // `text` is the whole file; nothing after a byte 0 is read.
  void LintSource(const std::string& path, SourceKind kind, std::string_view text);
  // The checks that need every entry of a list.
  void Finish();

 private:
  void Warn(size_t line, const char* check, std::string message) {
    out_->push_back({path_, line, check, std::move(message)});
  }
  void WarnAt(const std::string& file, size_t line, const char* check, std::string message) {
    out_->push_back({file, line, check, std::move(message)});
  }
  std::string_view CheckZeroByte(std::string_view text);
  void LintLine(size_t number, std::string_view raw, std::string_view line);
  bool KnowsTag(std::string_view line, std::string_view tag, const NetLocationEntry* entry);
  void OnUnknownTag(size_t number, std::string_view line);
  void EndFile();
  void CheckNetwork(size_t number, std::string_view value);
  void Reach(ListId id, const NetLocationEntry& entry, size_t entryLine, size_t atLine);
  void AddWildcard(ListState* list, const NetLocationEntry& entry, size_t line);
  void FinishTrees(ListState* list, const char* name);
  void OnIdentifierEntry(const NetLocationEntry& entry, size_t number);
  void OnTdLine(std::string_view value, size_t number);
  void EndRecord();
  void OnSafeListLine(std::string_view line, std::string_view tag, NetLocationEntry* entry,
                      size_t number);

  std::vector<LintWarning>* out_;
  ListState lists_[kListCount];
  NetLocationEntry working_;  // kept from line to line and file to file, as the reader's

  // The file being read.
  std::string path_;
  SourceKind kind_ = SourceKind::kOther;
  std::string tag_;
  std::string value_;
  struct LoneLine {
    size_t number;
    std::string tag;
    TagName name;
  };
  std::vector<LoneLine> lones_;                           // lone tags that the reader does not know
  std::map<std::string, std::pair<int, int>> tagCounts_;  // element name: opened, closed
  IdentifierState identifiers_;
  bool inExceptionDomains_ = false;
  bool inFullUrlDomains_ = false;
  std::u16string group_;
};

void RuleLinter::LintSource(const std::string& path, SourceKind kind, std::string_view text) {
  path_ = path;
  kind_ = kind;
  lones_.clear();
  tagCounts_.clear();
  inExceptionDomains_ = inFullUrlDomains_ = false;
  group_.clear();
  const std::string_view read = CheckZeroByte(text);
  ForEachLine(read, [this](size_t number, std::string_view raw, std::string_view line) {
    LintLine(number, raw, line);
  });
  EndFile();
}

std::string_view RuleLinter::CheckZeroByte(std::string_view text) {
  const size_t zero = text.find('\0');
  if (zero == std::string_view::npos) return text;
  const size_t line = LineNumberAt(text.data(), zero);
  if (FindDamagingZero(text.data(), text.size()) != text.size()) {
    Warn(line, "zero-byte",
         "a byte 0 at offset " + std::to_string(zero) +
             " with other bytes after it: the compile refuses the file as damaged");
  } else {
    Warn(line, "zero-byte",
         "the file ends in bytes 0 from offset " + std::to_string(zero) +
             ": nothing after the first is read");
  }
  return text.substr(0, zero);
}

void RuleLinter::LintLine(size_t number, std::string_view raw, std::string_view line) {
  if (const size_t bad = FirstInvalidUtf8(raw); bad != std::string_view::npos) {
    Warn(number, "invalid-utf8",
         "byte " + Hex(static_cast<unsigned char>(raw[bad])) + " at column " +
             std::to_string(bad + 1) + " is not UTF-8: the compile reads it as U+FFFD (" +
             Shown(line) + ")");
  }
  ParseTagLine(line, &tag_, &value_);
  if (tag_.empty() || tag_.compare(0, 2, "<!") == 0 || tag_.compare(0, 2, "<?") == 0) return;
  if (TagName name; NameOfTag(tag_, &name)) {
    auto& counts = tagCounts_[name.name];
    (name.closing ? counts.second : counts.first) += 1;
  }

  NetLocationEntry* entry =
      ReadsEntries(kind_) ? ParseNetLocationEntry(tag_, value_, &working_) : nullptr;
  if (entry != nullptr && entry->type == kNetLocationNetwork) CheckNetwork(number, value_);
  switch (kind_) {
    case SourceKind::kIdentifiers:
      if (entry != nullptr) {
        OnIdentifierEntry(*entry, number);
      } else if (IsTargetTag(tag_)) {
        OnTdLine(value_, number);
      }
      break;
    case SourceKind::kPopularSites:
      if (entry != nullptr) Reach(kPopularSites, *entry, number, number);
      break;
    case SourceKind::kSearchServices:
      if (entry != nullptr) Reach(kSearchServices, *entry, number, number);
      break;
    case SourceKind::kWebHostingSites:
      if (entry != nullptr) Reach(kWebHostingSites, *entry, number, number);
      break;
    case SourceKind::kSafeList:
      OnSafeListLine(line, tag_, entry, number);
      break;
    default:
      break;
  }
  if (!KnowsTag(line, tag_, entry)) OnUnknownTag(number, line);
}

// Whether the file's reader acts on the tag (for the safe list: on the line).
bool RuleLinter::KnowsTag(std::string_view line, std::string_view tag,
                          const NetLocationEntry* entry) {
  if (entry != nullptr) return true;
  switch (kind_) {
    case SourceKind::kIdentifiers:
      return IsTargetTag(tag);
    case SourceKind::kSafeList:
      return tag == kExceptionDomainsOpen || tag == kExceptionDomainsClose ||
             tag == kFullUrlDomainsOpen || tag == kFullUrlDomainsClose ||
             !ExtractQuotedValue(line).empty();
    case SourceKind::kResources:
      return IsResourcesTag(tag);
    case SourceKind::kIndicators:
      return InTable(kIndicatorsTags, tag);
    case SourceKind::kTrustedDomains:
      return InTable(kTrustedDomainTags, tag);
    case SourceKind::kRedirectors:
      return InTable(kProxyPatternTags, tag);
    case SourceKind::kUrlAnalysis:
      return InTable(kUrlAnalysisTags, tag);
    default:
      return false;
  }
}

// A lone start or end tag is judged at the end of the file: structure when
// the file both opens and closes its element. Any other unknown tag at once.
void RuleLinter::OnUnknownTag(size_t number, std::string_view line) {
  if (TagName name; IsLoneTag(line, tag_) && NameOfTag(tag_, &name)) {
    lones_.push_back({number, tag_, std::move(name)});
    if (kind_ == SourceKind::kIdentifiers) EndRecord();
    return;
  }
  Warn(number, "unknown-tag",
       "the reader of " + platform::BaseName(path_) + " does not know the tag " + Shown(tag_) +
           ": the line is passed over");
}

void RuleLinter::EndFile() {
  if (kind_ == SourceKind::kIdentifiers) EndRecord();
  for (const LoneLine& l : lones_) {
    const auto& counts = tagCounts_[l.name.name];
    if (counts.first > 0 && counts.second > 0) continue;
    Warn(l.number, "unknown-tag",
         "the reader of " + platform::BaseName(path_) + " does not know the tag " + Shown(l.tag) +
             (l.name.closing ? ", and the file never opens it" : ", and the file never closes it") +
             ": the line is passed over");
  }
}

void RuleLinter::CheckNetwork(size_t number, std::string_view value) {
  NetworkRange range;
  if (ParseNetworkRange(value, &range) != 0) {
    Warn(number, "network-mask",
         "the network \"" + Shown(value) +
             "\" is not ADDRESS/MASK: the entry keeps the range of the network before it");
    return;
  }
  const size_t slash = value.find('/');
  const std::string_view address = value.substr(0, slash);
  const std::string_view mask = value.substr(slash + 1);
  if (const int bits = PrefixLength(mask); bits >= 0) {
    Warn(number, "network-mask",
         "\"" + Shown(value) +
             "\" gives a prefix length: the mask reads as 0 and covers almost every "
             "address; write it dotted (" +
             Shown(address) + "/" + DottedMask(bits) + ")");
  } else if (!IsDottedAddress(mask)) {
    Warn(number, "network-mask",
         "the mask \"" + Shown(mask) +
             "\" is not a dotted address: it reads as 0 and covers almost every address");
  }
  if (!IsDottedAddress(address)) {
    Warn(number, "network-mask",
         "the address \"" + Shown(address) +
             "\" is not a dotted address: the network starts at 0.0.0.0");
  }
}

// The entry reaches the list as the reader adds it; `atLine` is the line
// that adds it (a td line confirms the entry of `entryLine`).
void RuleLinter::Reach(ListId id, const NetLocationEntry& entry, size_t entryLine, size_t atLine) {
  ListState& list = lists_[id];
  if (list.file.empty()) list.file = path_;
  const char* tag = kEntryTags[std::min<uint32_t>(entry.type, kNetLocationNetwork)];
  std::string key = std::to_string(entry.type) + " ";
  if (entry.type == kNetLocationNetwork) {
    key += std::to_string(entry.rangeStart) + "-" + std::to_string(entry.rangeEnd);
  } else {
    const std::string text = WideToUtf8(LowerWide(entry.value));  // the text the list stores
    const bool tree = entry.type != kNetLocationUrl && entry.type != kNetLocationFullUrl &&
                      text.find('*') != std::string::npos;
    if (tree) {
      AddWildcard(&list, entry, entryLine);
    } else if (text.size() >= kMaxTextLength) {
      Warn(entryLine, "long-text",
           std::string("the ") + tag + " holds " + std::to_string(text.size()) +
               " bytes, at most " + std::to_string(kMaxTextLength - 1) +
               " fit a record: the whole compile fails");
    }
    key += text;
  }
  const auto [first, added] = list.firstLine.emplace(std::move(key), entryLine);
  if (added) return;
  if (first->second == entryLine) {
    Warn(atLine, "duplicate-entry",
         "a second td line confirms the entry of line " + std::to_string(entryLine) + ": " +
             kListNames[id] + " holds it twice");
  } else {
    Warn(entryLine, "duplicate-entry",
         std::string("the same ") + tag + " as line " + std::to_string(first->second) + ": " +
             kListNames[id] + " holds it twice");
  }
}

void RuleLinter::AddWildcard(ListState* list, const NetLocationEntry& entry, size_t line) {
  const bool hostname = entry.type == kNetLocationHostname;
  const NetLocationTree& tree = hostname ? list->trees.hostnameTrees() : list->trees.domainTrees();
  std::vector<size_t>& lines = hostname ? list->hostnameNodeLines : list->domainNodeLines;
  list->trees.AddDomain(entry.value, u"", hostname);
  lines.resize(tree.size(), line);  // the nodes this entry created
}

void RuleLinter::Finish() {
  for (int id = 0; id < kListCount; ++id) FinishTrees(&lists_[id], kListNames[id]);
}

// Flattens the trees as the compile does and looks at the child block of
// every wildcard node that has children.
void RuleLinter::FinishTrees(ListState* list, const char* name) {
  if (list->hostnameNodeLines.empty() && list->domainNodeLines.empty()) return;
  NetLocations& trees = list->trees;
  trees.KeepTreePositions();
  const bool fits = trees.Finalise(-1, nullptr);
  const auto look = [&](const NetLocationTree& tree, const std::vector<size_t>& lines) {
    for (size_t i = 0; i < tree.size(); ++i) {
      const NetLocationTreeNode& n = tree.node(static_cast<uint32_t>(i));
      if (!n.isPattern || n.childCount == 0) continue;
      const uint32_t childPosition = tree.ChildPosition(static_cast<uint32_t>(i));
      const bool unplaced = !fits && childPosition == 0;
      if (!unplaced && childPosition < kWildcardWarnPosition) continue;
      const std::string label =
          n.pattern < trees.patterns().size() ? trees.patterns()[n.pattern] : "";
      WarnAt(list->file, lines[i], "wildcard-node",
             "the wildcard label \"" + Shown(label) + "\" has labels after it: " +
                 (unplaced ? std::string("its child block finds no place")
                           : "its child block stands at " + Hex(childPosition)) +
                 ", and a wildcard node's must stay below " + Hex(kMaxPatternChildPosition) +
                 (unplaced ? std::string(": ") + name + " fails the compile"
                           : std::string(": ") + name + " is close to failing the compile"));
    }
  };
  look(trees.hostnameTrees(), list->hostnameNodeLines);
  look(trees.domainTrees(), list->domainNodeLines);
}

void RuleLinter::OnIdentifierEntry(const NetLocationEntry& entry, size_t number) {
  IdentifierState& s = identifiers_;
  if (s.pending && s.inRecord && !s.confirmed) s.displaced.emplace_back(s.entryLine, number);
  s.pending = true;
  s.entry = entry;
  s.entryLine = number;
  s.confirmed = false;
  s.inRecord = true;
}

void RuleLinter::OnTdLine(std::string_view value, size_t number) {
  IdentifierState& s = identifiers_;
  if (!s.pending) {
    Warn(number, "td-before-entry",
         "a td line before any entry: it confirms nothing and is ignored");
    return;
  }
  if (!s.inRecord) {
    Warn(number, "td-before-entry",
         "a td line before any entry of its record: it confirms the entry of line " +
             std::to_string(s.entryLine) + " instead");
  }
  s.recordHasTd = true;
  Utf8ToWide(value, &s.entry.associatedDomain);
  Reach(kBlockList, s.entry, s.entryLine, number);
  s.confirmed = true;
}

// A record without any td line is left unconfirmed on purpose; in one with
// a td line, every entry that it does not confirm is a mistake.
void RuleLinter::EndRecord() {
  IdentifierState& s = identifiers_;
  if (s.recordHasTd) {
    for (const auto& [line, by] : s.displaced) {
      Warn(line, "unconfirmed-entry",
           "the entry of line " + std::to_string(by) +
               " replaces it before a td line confirms it: it never reaches "
               "the block list (a td line confirms only the entry just before it)");
    }
    if (s.inRecord && !s.confirmed) {
      Warn(s.entryLine, "unconfirmed-entry",
           "no td line after it confirms it: it never reaches the block list");
    }
  }
  s.displaced.clear();
  s.recordHasTd = false;
  s.inRecord = false;
}

void RuleLinter::OnSafeListLine(std::string_view line, std::string_view tag,
                                NetLocationEntry* entry, size_t number) {
  if (tag == kExceptionDomainsOpen) inExceptionDomains_ = true;
  if (tag == kExceptionDomainsClose) inExceptionDomains_ = false;
  if (tag == kFullUrlDomainsOpen) inFullUrlDomains_ = true;
  if (tag == kFullUrlDomainsClose) inFullUrlDomains_ = false;
  if (entry != nullptr) {
    if (inExceptionDomains_) return Reach(kExceptionDomains, *entry, number, number);
    if (inFullUrlDomains_) return Reach(kFullUrlDomains, *entry, number, number);
    entry->associatedDomain = group_;
    return Reach(kSafeList, *entry, number, number);
  }
  std::u16string name = ExtractQuotedValue(line);
  if (name.empty()) return;
  group_ = name;
  NetLocationEntry header;  // the group's own entry
  header.type = kNetLocationDomain;
  header.value = std::move(name);
  Reach(kSafeList, header, number, number);
}

// The sources as the compile finds them: every one there and a file.
bool FindSources(const std::string& directory, std::vector<std::string>* paths,
                 std::string* error) {
  if (!platform::IsDirectory(directory)) {
    *error = "no such directory: " + directory;
    return false;
  }
  for (const char* name : kRuleSources) {
    if (!CheckRuleSourceFile(directory, name, paths)) {
      *error = "missing rule source " + platform::JoinPath(directory, name);
      return false;
    }
    if (const std::string kind = NonFileKind(paths->back()); !kind.empty()) {
      *error = "the rule source " + paths->back() + " is not a file: it is " + kind;
      return false;
    }
  }
  return true;
}

}  // namespace

bool LintRuleSources(const std::string& directory, std::vector<LintWarning>* warnings,
                     std::string* error) {
  std::vector<std::string> paths;
  if (!FindSources(directory, &paths, error)) return false;
  std::vector<LintWarning> found;
  RuleLinter linter(&found);
  std::vector<char> bytes;
  std::string failure;
  for (const std::string& path : paths) {
    if (!ReadWholeFile(path, &bytes, &failure)) {
      *error = "the rule source " + path + " could not be read: " + failure;
      return false;
    }
    linter.LintSource(path, SourceKindOf(path), std::string_view(bytes.data(), bytes.size() - 1));
  }
  linter.Finish();
  // By file in the order of the compile, then by line.
  const auto order = [&](const std::string& file) {
    return std::find(paths.begin(), paths.end(), file) - paths.begin();
  };
  std::stable_sort(found.begin(), found.end(), [&](const LintWarning& a, const LintWarning& b) {
    const auto fa = order(a.file);
    const auto fb = order(b.file);
    return fa != fb ? fa < fb : a.line < b.line;
  });
  warnings->insert(warnings->end(), found.begin(), found.end());
  return true;
}

}  // namespace vela::kovac
