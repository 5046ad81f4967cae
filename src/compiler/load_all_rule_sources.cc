#include "compiler/load_all_rule_sources.h"

#include <string>
#include <utility>

#include "compiler/indicators_reader.h"
#include "compiler/list_source_reader.h"
#include "compiler/rule_counters.h"
#include "compiler/rule_source.h"
#include "compiler/trusted_domain_reader.h"
#include "text/string_utilities.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

using NetLocationsMember = NetLocations Configuration::*;

struct NamedList {
  const char* name;
  NetLocationsMember member;
};

// The lists in the order of their finalisation.
constexpr NamedList kFinaliseOrder[] = {
    {"safeList", &Configuration::safeList},
    {"exceptionDomains", &Configuration::exceptionDomains},
    {"fullURLDomains", &Configuration::fullURLDomains},
    {"searchServices", &Configuration::searchServices},
    {"blockList", &Configuration::blockList},
    {"popularSites", &Configuration::popularSites},
    {"webHostingSites", &Configuration::webHostingSites},
    {"trustedDomainSites", &Configuration::trustedDomainSites},
};

// The lists whose duplicates are looked for, in this order (search services
// take no part).
constexpr NamedList kDuplicateOrder[] = {
    {"safeList", &Configuration::safeList},
    {"exceptionDomains", &Configuration::exceptionDomains},
    {"fullURLDomains", &Configuration::fullURLDomains},
    {"blockList", &Configuration::blockList},
    {"popularSites", &Configuration::popularSites},
    {"webHostingSites", &Configuration::webHostingSites},
    {"trustedDomainSites", &Configuration::trustedDomainSites},
};

constexpr char kDtLocationsName[] = "dtLocations";

void NameLists(Configuration* configuration) {
  for (const NamedList& list : kFinaliseOrder) (configuration->*list.member).SetName(list.name);
  configuration->trustedDomainInfoManager.dtLocations.SetName(kDtLocationsName);
}

// Runs the element reader of the path's kind over its bytes.
bool ReadSource(const std::string& path, ReaderContext* context, Configuration* configuration,
                IndicatorsData* indicators, int32_t pauseMs, int32_t lineBudget) {
  const SourceKind kind = SourceKindOf(path);
  SourceBuffer buffer;
  if (!ReadWholeFile(path, &buffer)) return false;
  switch (kind) {
    case SourceKind::kIndicators:
      return ReadIndicatorsSource(context, buffer.data(), buffer.size(), indicators);
    case SourceKind::kTrustedDomains:
      return ReadTrustedDomains(context, buffer.data(), buffer.size(), configuration, pauseMs,
                                lineBudget);
    default:
      return ReadListSource(context, buffer.data(), buffer.size(), kind, configuration, pauseMs,
                            lineBudget);
  }
}

// Prepares every list for searching, in the order of the database.
void FinaliseLists(Configuration* configuration, int32_t pauseMs, platform::StopLatch* wait) {
  for (const NamedList& list : kFinaliseOrder) {
    (configuration->*list.member).Finalise(pauseMs, wait);
  }
  configuration->urlAnalysisData.Finalise(pauseMs, wait);
  TrustedDomainInfoManager& manager = configuration->trustedDomainInfoManager;
  // The results are not needed: a search without phrases has nothing to
  // build, and a limit met stays in the object's error text.
  manager.utSearch.Build(wait);
  manager.ctSearch.Build(wait);
  manager.dtLocations.Finalise(-1, wait);
  manager.ttSearch.Build(wait);
  configuration->proxyPatterns.Finalise(wait);
}

// Duplicates only produce traces.
void ReportDuplicates(const Configuration& configuration) {
  for (const NamedList& list : kDuplicateOrder) {
    if ((configuration.*list.member).HasDuplicates()) {
      trace::Error(trace::ids::kRuleReading, kLoadListDuplicates, list.name);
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

}  // namespace

std::u16string FindCapacityError(const Configuration& configuration,
                                 const IndicatorsData& indicators) {
  // Every list error() already begins with the list's name.
  for (const NamedList& list : kFinaliseOrder) {
    const std::string& error = (configuration.*list.member).error();
    if (!error.empty()) return Utf8ToWide(error);
  }
  if (!configuration.proxyPatterns.finaliseError().empty()) {
    return u"proxyPatterns: " + configuration.proxyPatterns.finaliseError();
  }
  std::u16string error = configuration.trustedDomainInfoManager.CapacityError();
  if (!error.empty()) return u"trustedDomainInfoManager: " + error;
  return IndicatorsCapacityError(indicators);
}

bool LoadAllRuleSources(const std::string& inputDir, const std::vector<std::string>& fileList,
                        Configuration* configuration, IndicatorsData* indicators,
                        platform::StopLatch* stop, uint32_t pauseMs, int32_t lineBudget,
                        std::u16string* capacityError) {
  // The file list holds complete paths: the directory is not needed to read.
  (void)inputDir;
  if (configuration == nullptr || indicators == nullptr) return false;
  // Without a stop request the load pauses on an event that is never
  // signalled.
  platform::StopLatch neverStopped(nullptr);
  platform::StopLatch* wait = stop != nullptr ? stop : &neverStopped;
  const int32_t pause = static_cast<int32_t>(pauseMs);

  ReaderContext context;
  UrlRuleCount = 0;
  HostnameRuleCount = 0;
  NameLists(configuration);

  for (const std::string& path : fileList) {
    if (wait->Check()) {
      trace::Error(trace::ids::kRuleReading, kLoadStoppedBeforeFile, path);
      return false;
    }
    if (!ReadSource(path, &context, configuration, indicators, pause, lineBudget)) return false;
  }

  FinaliseLists(configuration, pause, wait);
  ReportDuplicates(*configuration);
  if (wait->Check()) {
    trace::Error(trace::ids::kRuleReading, kLoadStopped);
    return false;
  }

  // A list beyond the limits of the format must never reach a database.
  std::u16string error = FindCapacityError(*configuration, *indicators);
  if (!error.empty()) {
    trace::Error(trace::ids::kRuleReading, kLoadCapacityExceeded, error);
    if (capacityError != nullptr) *capacityError = std::move(error);
    return false;
  }

  configuration->copyrightStr.Fill();
  if (wait->Check()) {
    trace::Error(trace::ids::kRuleReading, kLoadStopped);
    return false;
  }
  return true;
}

}  // namespace vela
