#include "compiler/list_source_reader.h"

#include <string>
#include <string_view>

#include "compiler/netlocation_entry_parser.h"
#include "compiler/proxy_pattern_reader.h"
#include "compiler/resources_reader.h"
#include "compiler/rule_counters.h"
#include "compiler/url_analysis_reader.h"
#include "text/string_utilities.h"

namespace vela {

namespace {

// The kinds whose lines go through the net-location entry parser.
constexpr bool ReadsEntries(SourceKind kind) {
  return kind == SourceKind::kIdentifiers || kind == SourceKind::kPopularSites ||
         kind == SourceKind::kSafeList || kind == SourceKind::kSearchServices ||
         kind == SourceKind::kWebHostingSites;
}

void CountIdentifier(const NetLocationEntry& entry) {
  if (entry.type == kNetLocationUrl) {
    ++UrlRuleCount;
  } else if (entry.type == kNetLocationHostname) {
    ++HostnameRuleCount;
  }
}

// The list when it refuses the entry (its error() says why), else null.
NetLocations* Refusing(NetLocations* list, const NetLocationEntry& entry) {
  return list->Add(entry) ? nullptr : list;
}

// The same for the entry of the line just read, whose normalised text the
// line may have given.
NetLocations* Refusing(NetLocations* list, const NetLocationEntry& entry,
                       const NormalisedValue& normalised) {
  const bool added = normalised.valid ? list->AddNormalised(entry, normalised.view()) : list->Add(entry);
  return added ? nullptr : list;
}

// Identifiers.xml: entries wait in pendingIdentifiers until a td line names
// their target; only then do they reach the block list. A td line with
// nothing pending has nothing to confirm and is ignored. Returns the block
// list when it refuses the entry. `normalised` is that of the latest entry
// line of the source, the pending one when valid.
NetLocations* ReadIdentifierLine(const NetLocationEntry* entry, std::string_view tag,
                                 std::string_view value, const NormalisedValue& normalised,
                                 Configuration* configuration) {
  if (entry != nullptr) {
    configuration->pendingIdentifiers.push_back(*entry);
    return nullptr;
  }
  if (!IsTargetTag(tag) || configuration->pendingIdentifiers.empty()) return nullptr;
  NetLocationEntry& pending = configuration->pendingIdentifiers.back();
  Utf8ToWide(value, &pending.associatedDomain);
  NetLocations* refusing = Refusing(&configuration->blockList, pending, normalised);
  // The block list has packed the entry last: the pending list keeps a
  // reference to those bytes without comparing them again.
  if (refusing == nullptr) configuration->pendingIdentifiers.LastIsRecent();
  return refusing;
}

// The state of one SafeList.xml: which section a line is in and the group
// that entries outside the sections belong to.
struct SafeListState {
  bool inExceptionDomains = false;
  bool inFullUrlDomains = false;
  std::u16string group;
  // Whether the working entry's associatedDomain is the group already: only
  // these lines set it, so it is copied once per group, not per entry.
  bool groupInEntry = false;
};

bool ReadSafeListSectionTag(std::string_view tag, SafeListState* state) {
  if (tag == "<exception.domains>") {
    state->inExceptionDomains = true;
  } else if (tag == "</exception.domains>") {
    state->inExceptionDomains = false;
  } else if (tag == "<fullurl.domains>") {
    state->inFullUrlDomains = true;
  } else if (tag == "</fullurl.domains>") {
    state->inFullUrlDomains = false;
  } else {
    return false;
  }
  return true;
}

// Returns the list that refuses the line's entry, if one does.
NetLocations* ReadSafeListLine(std::string_view line, std::string_view tag,
                               NetLocationEntry* entry, const NormalisedValue& normalised,
                               SafeListState* state, Configuration* configuration) {
  ReadSafeListSectionTag(tag, state);
  if (entry != nullptr) {
    if (state->inExceptionDomains) {
      return Refusing(&configuration->exceptionDomains, *entry, normalised);
    }
    if (state->inFullUrlDomains) return Refusing(&configuration->fullURLDomains, *entry, normalised);
    if (!state->groupInEntry) {
      entry->associatedDomain = state->group;
      state->groupInEntry = true;
    }
    return Refusing(&configuration->safeList, *entry, normalised);
  }
  // A quoted value starts a group, inside a section or not.
  std::u16string name = ExtractQuotedValue(line);
  if (name.empty()) return nullptr;
  state->group = name;
  state->groupInEntry = false;
  NetLocationEntry header;
  header.type = kNetLocationDomain;
  header.value = name;
  header.associatedDomain = std::move(name);
  header.isGroupHeader = 1;
  return Refusing(&configuration->safeList, header);
}

// Deferred target lookups on one list for the length of a reader. Complete
// ends them; leaving on an exception abandons them (the compile has failed).
class DeferredTargets {
 public:
  explicit DeferredTargets(NetLocations* list) : list_(list) {
    if (list_ != nullptr) list_->BeginDeferredTargets();
  }
  ~DeferredTargets() {
    if (list_ != nullptr) list_->AbandonDeferredTargets();
  }
  DeferredTargets(const DeferredTargets&) = delete;
  DeferredTargets& operator=(const DeferredTargets&) = delete;

  void Complete() {
    if (list_ != nullptr) list_->EndDeferredTargets();
    list_ = nullptr;
  }

 private:
  NetLocations* list_;
};

// The lines of one source of kind kKind: a loop of its own per kind, so
// that each line of a list of millions asks only what its kind needs.
// Returns false when a line is refused (context->StopAt has said why).
template <SourceKind kKind>
bool ReadLines(ReaderContext* context, Configuration* configuration, LinePause pause) {
  constexpr bool kReadsEntries = ReadsEntries(kKind);
  SafeListState safeList;
  // The entry lines' values lowered as they are widened, for the lists.
  NormalisedValue normalised;
  TagLineWalk walk(context->lines);
  while (walk.Next()) {
    const std::string_view tag = walk.tag();
    const std::string_view value = walk.value();
    pause.CountLine();

    NetLocationEntry* entry =
        kReadsEntries ? ParseNetLocationEntry(tag, value, &context->workingEntry, &normalised)
                      : nullptr;
    NetLocations* refusing = nullptr;
    if constexpr (kKind == SourceKind::kResources) {
      ReadResourcesTag(tag, value, &configuration->resources);
    } else if constexpr (kKind == SourceKind::kRedirectors) {
      ReadProxyPatternTag(tag, value, &configuration->proxyPatterns);
      // A pattern tree that stopped growing ends the reading at its line.
      if (!configuration->proxyPatterns.addError().empty()) {
        context->StopAt("proxyPatterns: " + WideToUtf8(configuration->proxyPatterns.addError()));
        return false;
      }
    } else if constexpr (kKind == SourceKind::kUrlAnalysis) {
      ReadUrlAnalysisTag(tag, value, &configuration->urlAnalysisData);
    } else if constexpr (kKind == SourceKind::kIdentifiers) {
      if (entry != nullptr) CountIdentifier(*entry);
      refusing = ReadIdentifierLine(entry, tag, value, normalised, configuration);
    } else if constexpr (kKind == SourceKind::kPopularSites) {
      if (entry != nullptr) refusing = Refusing(&configuration->popularSites, *entry, normalised);
    } else if constexpr (kKind == SourceKind::kSearchServices) {
      if (entry != nullptr) refusing = Refusing(&configuration->searchServices, *entry, normalised);
    } else if constexpr (kKind == SourceKind::kWebHostingSites) {
      if (entry != nullptr) {
        refusing = Refusing(&configuration->webHostingSites, *entry, normalised);
      }
    } else if constexpr (kKind == SourceKind::kSafeList) {
      refusing = ReadSafeListLine(walk.line(), tag, entry, normalised, &safeList, configuration);
    }
    // A list that cannot take the line's entry ends the reading there.
    if (refusing != nullptr) {
      context->StopAt(refusing->error());
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadListSource(ReaderContext* context, const char* text, size_t size, SourceKind kind,
                    Configuration* configuration, int32_t pauseMs, int32_t lineBudget) {
  if (text == nullptr || context == nullptr || configuration == nullptr) return false;
  SplitLines(&context->lines, text, size);

  // Identifiers.xml confirms a million entries against tens of thousands of
  // targets: their lookups are deferred so that each index slot can be
  // fetched ahead (see NetLocations::BeginDeferredTargets).
  DeferredTargets deferred(kind == SourceKind::kIdentifiers ? &configuration->blockList : nullptr);
  const LinePause pause(pauseMs, lineBudget);
  bool read = false;
  switch (kind) {
    case SourceKind::kResources:
      read = ReadLines<SourceKind::kResources>(context, configuration, pause);
      break;
    case SourceKind::kRedirectors:
      read = ReadLines<SourceKind::kRedirectors>(context, configuration, pause);
      break;
    case SourceKind::kUrlAnalysis:
      read = ReadLines<SourceKind::kUrlAnalysis>(context, configuration, pause);
      break;
    case SourceKind::kIdentifiers:
      read = ReadLines<SourceKind::kIdentifiers>(context, configuration, pause);
      break;
    case SourceKind::kPopularSites:
      read = ReadLines<SourceKind::kPopularSites>(context, configuration, pause);
      break;
    case SourceKind::kSearchServices:
      read = ReadLines<SourceKind::kSearchServices>(context, configuration, pause);
      break;
    case SourceKind::kWebHostingSites:
      read = ReadLines<SourceKind::kWebHostingSites>(context, configuration, pause);
      break;
    case SourceKind::kSafeList:
      read = ReadLines<SourceKind::kSafeList>(context, configuration, pause);
      break;
    default:
      // Lines of other files are passed over, but walked and paused on.
      read = ReadLines<SourceKind::kOther>(context, configuration, pause);
      break;
  }
  if (!read) return false;
  deferred.Complete();
  return true;
}

}  // namespace vela
