// Feeds one input, as the bytes of a rule-source file, to every element
// reader in turn (one reading context, as a load shares it from file to
// file), finalises everything as a compile does and writes the database.
// A database that the compile accepts must also load back to the same bytes.
//
// With FUZZ_LIST_SOURCES_SPLIT (the fuzz_list_sources_split target) the input
// is cut at each byte 0 into the files of one compile instead, in the order
// in which the compiler reads them (Identifiers.xml, Indicators.xml, ...),
// so that every source has contents of its own.
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/indicators_reader.h"
#include "compiler/list_source_reader.h"
#include "compiler/load_all_rule_sources.h"
#include "compiler/rule_counters.h"
#include "compiler/rule_source.h"
#include "compiler/trusted_domain_reader.h"
#include "database/memory_file.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "fuzz_util.h"

#ifndef FUZZ_LIST_SOURCES_SPLIT
#define FUZZ_LIST_SOURCES_SPLIT 0
#endif

namespace {

using vela::SourceKind;

// Every kind, one input read as each: the list kinds, then the indicators and
// the trusted domains.
constexpr SourceKind kEveryKind[] = {
    SourceKind::kResources,       SourceKind::kIdentifiers,    SourceKind::kPopularSites,
    SourceKind::kSafeList,        SourceKind::kSearchServices, SourceKind::kWebHostingSites,
    SourceKind::kRedirectors,     SourceKind::kUrlAnalysis,    SourceKind::kOther,
    SourceKind::kIndicators,      SourceKind::kTrustedDomains,
};

// The sources of a compile in the order in which the compiler reads them.
constexpr SourceKind kCompileOrder[] = {
    SourceKind::kIdentifiers,    SourceKind::kIndicators,      SourceKind::kPopularSites,
    SourceKind::kResources,      SourceKind::kSafeList,        SourceKind::kSearchServices,
    SourceKind::kTrustedDomains, SourceKind::kWebHostingSites, SourceKind::kRedirectors,
    SourceKind::kUrlAnalysis,
};

constexpr int32_t kNoPause = -1;
constexpr int32_t kLineBudget = 20;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_list_sources: %s\n", what);
  std::abort();
}

// Runs the element reader of `kind` over text[0, size) as one file, given to
// the reader as ReadWholeFile delivers it: the bytes and a 0.
void ReadSource(SourceKind kind, const uint8_t* text, size_t size, vela::ReaderContext* context,
                vela::Configuration* configuration, vela::IndicatorsData* indicators) {
  std::vector<char> buffer(text, text + size);
  buffer.push_back('\0');
  bool ok = false;
  switch (kind) {
    case SourceKind::kIndicators:
      ok = vela::ReadIndicatorsSource(context, buffer.data(), buffer.size(), indicators);
      break;
    case SourceKind::kTrustedDomains:
      ok = vela::ReadTrustedDomains(context, buffer.data(), buffer.size(), configuration,
                                    kNoPause, kLineBudget);
      break;
    default:
      ok = vela::ReadListSource(context, buffer.data(), buffer.size(), kind, configuration,
                                kNoPause, kLineBudget);
      break;
  }
  if (!ok) Fail("an element reader refused a buffer");
}

// The database as SaveToFile writes it must load, and write to the same
// bytes again.
void CheckLoadsBack(const vela::MemoryFile& written) {
  static const std::string path = vela::fuzz::ScratchDir() + "/qtrw.dat";
  const uint8_t code[4] = {0xFD, 0xFF, 0xFF, 0xFF};
  vela::fuzz::WriteScratchFile(path, code, sizeof(code), written.data().data(),
                               written.data().size());
  vela::Configuration configuration;
  vela::IndicatorsData indicators;
  vela::ConfigurationMgr manager;
  if (!manager.LoadConfigFile(vela::fuzz::WidePath(path), &configuration, &indicators)) {
    Fail("a database the compile accepted does not load");
  }
  vela::MemoryFile again(vela::MemoryFile::Mode::kWrite);
  if (!configuration.Write(&again) || !indicators.Write(&again)) {
    Fail("a loaded database does not write again");
  }
  if (again.data() != written.data()) Fail("a database loads back to different bytes");
}

}  // namespace

// The finalisations poll their stop event with timed waits of 0 ms; without
// timer slack those return at once instead of some 50 microseconds later,
// which would otherwise dominate a run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vela::UrlRuleCount = 0;
  vela::HostnameRuleCount = 0;
  vela::Configuration configuration;
  vela::IndicatorsData indicators;
  vela::ReaderContext context;
  if (FUZZ_LIST_SOURCES_SPLIT) {
    size_t start = 0;
    for (SourceKind kind : kCompileOrder) {
      if (start > size) break;
      const void* zero = size > start ? std::memchr(data + start, 0, size - start) : nullptr;
      const size_t end =
          zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
      ReadSource(kind, data + start, end - start, &context, &configuration, &indicators);
      start = end + 1;
    }
  } else {
    for (SourceKind kind : kEveryKind) {
      ReadSource(kind, data, size, &context, &configuration, &indicators);
    }
  }

  // An empty file list: only the finalisations, the duplicate and capacity
  // checks and the copyright strings of a load.
  std::u16string capacityError;
  if (!vela::LoadAllRuleSources(std::string(), {}, &configuration, &indicators, nullptr,
                                0xFFFFFFFFu, kLineBudget, &capacityError)) {
    if (capacityError.empty()) Fail("the finalisation failed without a capacity error");
    return 0;  // refused before writing, as a compile does
  }

  vela::MemoryFile file(vela::MemoryFile::Mode::kWrite);
  if (!configuration.Write(&file) || !indicators.Write(&file)) {
    Fail("a finalised load passed the capacity checks but does not write");
  }
  CheckLoadsBack(file);
  return 0;
}
