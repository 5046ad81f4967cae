#include "compiler/load_all_rule_sources.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/compiled_lists.h"
#include "compiler/indicators_reader.h"
#include "compiler/list_source_reader.h"
#include "compiler/rule_counters.h"
#include "compiler/rule_source.h"
#include "compiler/trusted_domain_reader.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "text/string_utilities.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

void Fail(std::u16string* errorText, uint16_t number, const std::string& text) {
  trace::Error(trace::ids::kRuleReading, number, text);
  if (errorText != nullptr) *errorText = Utf8ToWide(text);
}

// Reads the file and runs the element reader of the path's kind over its
// bytes; a file that cannot be read or is damaged fails with its reason.
// The bytes go into *source, which the sources share in turn.
bool ReadSource(const std::string& path, SourceBuffer* source, ReaderContext* context,
                Configuration* configuration, IndicatorsData* indicators, int32_t pauseMs,
                int32_t lineBudget, std::u16string* errorText) {
  const SourceKind kind = SourceKindOf(path);
  const SourceBuffer& buffer = *source;
  std::string failure;
  if (!ReadWholeFile(path, source, &failure)) {
    Fail(errorText, kLoadSourceUnreadable,
         "The rule source " + path + " could not be read: " + failure);
    return false;
  }
  const size_t fileSize = buffer.size() - 1;
  if (const size_t zero = FindDamagingZero(buffer.data(), fileSize); zero != fileSize) {
    Fail(errorText, kLoadSourceDamaged,
         "The rule source " + path + " is damaged: the byte 0 at offset " + std::to_string(zero) +
             " (line " + std::to_string(LineNumberAt(buffer.data(), zero)) +
             ") is followed by other bytes than zeros");
    return false;
  }
  bool read = false;
  switch (kind) {
    case SourceKind::kIndicators:
      read = ReadIndicatorsSource(context, buffer.data(), buffer.size(), indicators);
      break;
    case SourceKind::kTrustedDomains:
      read = ReadTrustedDomains(context, buffer.data(), buffer.size(), configuration, pauseMs,
                                lineBudget);
      break;
    default:
      read = ReadListSource(context, buffer.data(), buffer.size(), kind, configuration, pauseMs,
                            lineBudget);
      break;
  }
  if (!read && !context->error.empty()) {
    // The reader stopped at the line that a list or search cannot take.
    const std::string error =
        path + ", line " + std::to_string(context->errorLine) + ": " + context->error;
    trace::Error(trace::ids::kRuleReading, kLoadCapacityExceeded, error);
    if (errorText != nullptr) {
      *errorText = Utf8ToWide("The rule sources exceed a limit of the database format: " + error);
    }
  } else if (!read) {
    Fail(errorText, kLoadSourceUnreadable,
         "The rule source " + path + " could not be read: its reader failed");
  }
  return read;
}

// Where the lists met their first capacity problem while a source was read:
// "<path>, line <n>". Observes every list for the length of the reading.
class ProblemPlaces {
 public:
  ProblemPlaces(Configuration* configuration, const ReaderContext* context)
      : configuration_(configuration), context_(context) {
    ForEachList([this](NetLocations* list) {
      list->SetProblemObserver([this, list] { Note(list); });
    });
  }
  ~ProblemPlaces() {
    ForEachList([](NetLocations* list) { list->SetProblemObserver(nullptr); });
  }
  ProblemPlaces(const ProblemPlaces&) = delete;
  ProblemPlaces& operator=(const ProblemPlaces&) = delete;

  // The source being read; null between sources.
  void Reading(const std::string* path) { path_ = path; }
  // Empty when `object` met no problem while a source was read.
  std::string Of(const void* object) const {
    auto found = places_.find(object);
    return found != places_.end() ? found->second : std::string();
  }

 private:
  template <typename Visit>
  void ForEachList(Visit visit) {
    for (const ConfigurationList& list : ConfigurationLists()) visit(&list.In(*configuration_));
  }
  void Note(const NetLocations* list) {
    if (path_ == nullptr) return;
    const size_t line = context_->lines.CurrentLineNumber();
    places_.emplace(list, line == 0 ? *path_ : *path_ + ", line " + std::to_string(line));
  }

  Configuration* configuration_;
  const ReaderContext* context_;
  const std::string* path_ = nullptr;
  std::map<const void*, std::string> places_;
};

// Follows the walk over the lines of the source being read: tells the
// compile's observer how far the reading is (the sizes of the sources taken
// once at the start, the bytes of the sources read, and the walk over the
// one being read; nothing without an observer), and frees the pages of the
// source behind the walk. The lists keep copies of what they take from a
// line, so those pages serve their next blocks: a source of a hundred
// megabytes and the lists made from it then share their fresh memory.
class ReadingWalk {
 public:
  ReadingWalk(CompileProgress* progress, const std::vector<std::string>& fileList, LineList* lines,
                  SourceBuffer* source)
      : progress_(progress), lines_(lines), source_(source) {
    if (progress_ != nullptr) {
      for (const std::string& path : fileList) {
        uint64_t size = 0;
        if (platform::FileSize(path, &size)) total_ += size;
        sizes_.push_back(size);
      }
    }
    lines_->SetWalkObserver([this](size_t offset) { Walked(offset); }, kCompileProgressStep);
  }
  ~ReadingWalk() { lines_->SetWalkObserver(nullptr, 0); }
  ReadingWalk(const ReadingWalk&) = delete;
  ReadingWalk& operator=(const ReadingWalk&) = delete;

  // The reading of fileList[index] begins.
  void Begin(size_t index, const std::string& path) {
    if (progress_ == nullptr) return;
    path_ = &path;
    size_ = sizes_[index];
    Report(before_);
  }
  // ... and has ended.
  void End() {
    before_ += size_;
    size_ = 0;
  }
  void Finalising() {
    if (progress_ != nullptr) progress_->Finalising();
  }

 private:
  // The walk has reached the line at `offset`.
  void Walked(size_t offset) {
    if (progress_ != nullptr) Report(before_ + std::min<uint64_t>(offset, size_));
    // The line ends are counted while the bytes are still in the cache;
    // whole large pages are freed. Later errors number their lines from the
    // count.
    if (source_->size() >= 2 * platform::kLargeBlockBytes) {
      lines_->ForgetBefore(offset);
      source_->FreeBefore(offset);
    }
  }

  void Report(uint64_t done) {
    done_ = std::min(std::max(done_, done), total_);
    progress_->Reading(*path_, done_, total_);
  }

  CompileProgress* progress_;
  LineList* lines_;
  SourceBuffer* source_;
  std::vector<uint64_t> sizes_;
  uint64_t total_ = 0;
  uint64_t before_ = 0;  // the bytes of the sources read
  uint64_t size_ = 0;    // the size of the one being read
  uint64_t done_ = 0;    // the last count reported
  const std::string* path_ = nullptr;
};

// The lists that `step` of the finalisation finalises, in their order.
template <typename Visit>
void ForEachFinalisedIn(FinaliseStep step, Visit visit) {
  for (const CompiledList& list : CompiledLists()) {
    if (list.step == step) visit(list);
  }
}

void FinaliseList(const CompiledList& list, Configuration* configuration, int32_t pauseMs,
                  platform::StopLatch* wait) {
  list.entry().In(*configuration).Finalise(list.pauses ? pauseMs : ToSignedPause(kNeverPause), wait);
}

// Prepares every list for searching. A stop seen by one finalisation makes
// the later ones return at once; the load then fails.
void FinaliseLists(Configuration* configuration, int32_t pauseMs, platform::StopLatch* wait) {
  const auto finalise = [&](const CompiledList& list) { FinaliseList(list, configuration, pauseMs, wait); };
  ForEachFinalisedIn(FinaliseStep::kLists, finalise);
  configuration->urlAnalysisData.Finalise(pauseMs, wait);
  TrustedDomainInfoManager& manager = configuration->trustedDomainInfoManager;
  // The results are not needed: a search without phrases has nothing to
  // build, and a limit met stays in the object's error text.
  manager.utSearch.Build(wait);
  manager.ctSearch.Build(wait);
  ForEachFinalisedIn(FinaliseStep::kTrustedDomainParts, finalise);
  manager.ttSearch.Build(wait);
  configuration->proxyPatterns.Finalise(wait);
}

// Duplicates only produce traces.
void ReportDuplicates(const Configuration& configuration) {
  for (const CompiledList& list : CompiledLists()) {
    if (list.checkDuplicates && list.entry().In(configuration).HasDuplicates()) {
      trace::Error(trace::ids::kRuleReading, kLoadListDuplicates, list.entry().name);
    }
  }
  const std::vector<uint64_t>& hashes = configuration.urlAnalysisData.keyHashes;
  uint32_t duplicates = 0;
  for (size_t i = 1; i < hashes.size(); ++i) {
    if (hashes[i] == hashes[i - 1]) {
      ++duplicates;
      trace::Error(trace::ids::kRuleReading, kLoadDuplicateKeyHash, static_cast<uint32_t>(i),
                   hashes[i]);
    }
  }
  if (duplicates != 0) trace::Error(trace::ids::kRuleReading, kLoadDuplicateKeys, duplicates);
}

std::u16string IndicatorsCapacityError(const IndicatorsData& indicators) {
  const auto& all = indicators.indicators();
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& expressions = all[i]->rule.expressions;
    for (size_t e = 0; e < expressions.size(); ++e) {
      std::u16string error = expressions[e]->value.CapacityError();
      if (error.empty()) continue;
      return Utf8ToWide("indicators (indicator " + std::to_string(i + 1) + ", expression " +
                        std::to_string(e + 1) + "): ") +
             error;
    }
  }
  return std::u16string();
}

// The first limit exceeded, the rule source whose lines fill the object
// that exceeds it, and that object.
struct CapacityProblem {
  std::u16string text;
  SourceKind source = SourceKind::kOther;
  const void* object = nullptr;
};

// The first problem met, in the order of the finalisation. Every list's
// error() already begins with the list's name; a list that belongs to
// trustedDomainInfoManager, and the manager's own limits, are named with it.
CapacityProblem FirstCapacityProblem(const Configuration& configuration,
                                     const IndicatorsData& indicators) {
  CapacityProblem problem;
  const auto listProblem = [&](const CompiledList& list, const std::u16string& owner) {
    const NetLocations& locations = list.entry().In(configuration);
    if (problem.text.empty() && !locations.error().empty()) {
      problem = {owner + Utf8ToWide(locations.error()), list.source, &locations};
    }
  };
  ForEachFinalisedIn(FinaliseStep::kLists, [&](const CompiledList& list) { listProblem(list, u""); });
  if (!problem.text.empty()) return problem;
  const ProxyPatternMgr& patterns = configuration.proxyPatterns;
  if (!patterns.finaliseError().empty() || !patterns.addError().empty()) {
    return {u"proxyPatterns: " +
                (patterns.finaliseError().empty() ? patterns.addError() : patterns.finaliseError()),
            SourceKind::kRedirectors, &configuration.proxyPatterns};
  }
  constexpr char16_t kManager[] = u"trustedDomainInfoManager: ";
  ForEachFinalisedIn(FinaliseStep::kTrustedDomainParts,
                     [&](const CompiledList& list) { listProblem(list, kManager); });
  if (!problem.text.empty()) return problem;
  const TrustedDomainInfoManager& manager = configuration.trustedDomainInfoManager;
  std::u16string error = manager.CapacityError();
  if (!error.empty()) return {kManager + error, SourceKind::kTrustedDomains, &manager};
  return {IndicatorsCapacityError(indicators), SourceKind::kIndicators, &indicators};
}

// "<path>, line <n>: " or "<path>: " for the problem, or nothing when the
// file list holds no source of its kind.
std::string PlaceOf(const CapacityProblem& problem, const std::vector<std::string>& fileList,
                    const ProblemPlaces& places) {
  std::string place = places.Of(problem.object);
  if (place.empty()) {
    for (const std::string& path : fileList) {
      if (SourceKindOf(path) == problem.source) {
        place = path;
        break;
      }
    }
  }
  return place.empty() ? place : place + ": ";
}

}  // namespace

std::u16string FindCapacityError(const Configuration& configuration,
                                 const IndicatorsData& indicators) {
  return FirstCapacityProblem(configuration, indicators).text;
}

bool LoadAllRuleSources(const std::string& inputDir, const std::vector<std::string>& fileList,
                        Configuration* configuration, IndicatorsData* indicators,
                        platform::StopLatch* stop, uint32_t pauseMs, int32_t lineBudget,
                        std::u16string* errorText, CompileProgress* progress) {
  // The file list holds complete paths: the directory is not needed to read.
  (void)inputDir;
  if (configuration == nullptr || indicators == nullptr) return false;
  // Without a stop request the load pauses on an event that is never
  // signalled.
  platform::StopLatch neverStopped(nullptr);
  platform::StopLatch* wait = stop != nullptr ? stop : &neverStopped;
  const int32_t pause = ToSignedPause(pauseMs);

  ReaderContext context;
  SourceBuffer source;
  UrlRuleCount = 0;
  HostnameRuleCount = 0;
  ProblemPlaces places(configuration, &context);
  ReadingWalk reading(progress, fileList, &context.lines, &source);

  // The lists' arrays and indexes grow by moving to larger blocks while
  // the sources are read, and the finalisation replaces them by others:
  // the blocks they leave are kept and handed out again, until the
  // finalisation ends.
  std::optional<platform::LargeBlockReuse> reuse;
  reuse.emplace();
  for (size_t i = 0; i < fileList.size(); ++i) {
    const std::string& path = fileList[i];
    if (wait->Check()) {
      trace::Error(trace::ids::kRuleReading, kLoadStoppedBeforeFile, path);
      if (errorText != nullptr) *errorText = Utf8ToWide("The compile was stopped before " + path + " was read");
      return false;
    }
    places.Reading(&path);
    reading.Begin(i, path);
    if (!ReadSource(path, &source, &context, configuration, indicators, pause, lineBudget, errorText)) {
      return false;
    }
    reading.End();
    places.Reading(nullptr);
    // The lists keep copies of what they took from the source: what is left
    // of its block serves the next source, the lists' next blocks and the
    // arrays of the finalisation.
    source = SourceBuffer();
  }

  reading.Finalising();
  FinaliseLists(configuration, pause, wait);
  reuse.reset();
  ReportDuplicates(*configuration);
  if (wait->Check()) {
    trace::Error(trace::ids::kRuleReading, kLoadStopped);
    if (errorText != nullptr) *errorText = u"The compile was stopped";
    return false;
  }

  // A list beyond the limits of the format must never reach a database.
  const CapacityProblem problem = FirstCapacityProblem(*configuration, *indicators);
  if (!problem.text.empty()) {
    const std::u16string error = Utf8ToWide(PlaceOf(problem, fileList, places)) + problem.text;
    trace::Error(trace::ids::kRuleReading, kLoadCapacityExceeded, error);
    if (errorText != nullptr) {
      *errorText = u"The rule sources exceed a limit of the database format: " + error;
    }
    return false;
  }

  configuration->copyrightStr.Fill();
  if (wait->Check()) {
    trace::Error(trace::ids::kRuleReading, kLoadStopped);
    if (errorText != nullptr) *errorText = u"The compile was stopped";
    return false;
  }
  return true;
}

}  // namespace vela
