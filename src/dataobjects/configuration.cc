#include "dataobjects/configuration.h"

#include <new>
#include <source_location>

#include "database/memory_file.h"
#include "dataobjects/indicators.h"
#include "trace/exception.h"
#include "trace/execution_timer.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

constexpr char16_t kSourceModule[] = u"DataObjects\\Configuration";
constexpr char16_t kWriteName[] = u"Configuration::Write";
constexpr char16_t kReadName[] = u"Configuration::Read";

// Reports the failing step (its source line identifies it) and gives false.
bool Fail(const char16_t* function, int line) {
  MemoryFile::ReportError(function, static_cast<uint32_t>(line), kReadWriteError);
  return false;
}

std::unique_ptr<platform::Event> MakeEvent() {
  std::unique_ptr<platform::Event> event;
  try {
    event.reset(new (std::nothrow) platform::Event(/*manualReset=*/true, false));
  } catch (...) {
    event.reset();
  }
  if (!event) trace::Error(trace::ids::kConfiguration, Configuration::kEventNotCreated);
  return event;
}

void Signal(const std::unique_ptr<platform::Event>& event) {
  if (event) event->Signal();
}

void Reset(const std::unique_ptr<platform::Event>& event) {
  if (event) event->Reset();
}

// Runs a Write or Read body under the catch convention: out of memory and
// the result-code exception are reported with the exception record (and the
// message, when the record has one) and give false.
template <typename Body>
bool Guarded(Body&& body, std::source_location where) {
  trace::ExceptionRecord record;
  bool ok = false;
  const bool completed = trace::CatchExceptions(
      &record, kSourceModule, trace::CatchSet::kBasic, [&] { ok = body(); }, where);
  if (completed) return ok;
  if (record.HasMessage()) {
    trace::Error(trace::ids::kConfiguration, Configuration::kExceptionMessage,
                 record.MessageText());
  }
  return false;
}

}  // namespace

#define VELA_STEP(function, expression)                  \
  do {                                                   \
    if (!(expression)) return Fail(function, __LINE__);  \
  } while (0)

Configuration::Configuration() {
  safeList.SetName("safeList");
  blockList.SetName("blockList");
  searchServices.SetName("searchServices");
  popularSites.SetName("popularSites");
  webHostingSites.SetName("webHostingSites");
  exceptionDomains.SetName("exceptionDomains");
  fullURLDomains.SetName("fullURLDomains");
  trustedDomainSites.SetName("trustedDomainSites");
  trustedDomainInfoManager.dtLocations.SetName("trustedDomainInfoManager.dtLocations");

  blockListLoaded = MakeEvent();
  popularSitesLoaded = MakeEvent();
  allLoaded = MakeEvent();
  resourcesLoaded = MakeEvent();
  proxyPatternsLoaded = MakeEvent();
  Clear();
}

Configuration::~Configuration() {
  Clear();
  proxyPatternsLoaded.reset();
  resourcesLoaded.reset();
  allLoaded.reset();
  popularSitesLoaded.reset();
  blockListLoaded.reset();
}

void Configuration::Clear() {
  Reset(blockListLoaded);
  Reset(popularSitesLoaded);
  Reset(allLoaded);
  Reset(resourcesLoaded);
  Reset(proxyPatternsLoaded);

  proxyPatterns.Clear();
  webHostingSites.Clear();
  popularSites.Clear();
  searchServices.Clear();
  exceptionDomains.Clear();
  fullURLDomains.Clear();
  trustedDomainSites.Clear();
  safeList.Clear();
  blockList.Clear();
  trustedDomainInfoManager.dtLocations.Clear();
  pendingIdentifiers.clear();
  trustedDomainInfoManager.Clear();
  // resources, urlAnalysisData, copyrightStr and reservedStrings stay.
}

bool Configuration::Write(MemoryFile* file) const {
  if (file == nullptr) return Fail(kWriteName, __LINE__);
  return Guarded([&] { return WriteSection(file); }, std::source_location::current());
}

bool Configuration::Read(MemoryFile* file) {
  ExecutionTimer timer(u"Loading Configuration");
  if (file == nullptr) return Fail(kReadName, __LINE__);
  return Guarded([&] { return ReadSection(file); }, std::source_location::current());
}

bool Configuration::WriteSection(MemoryFile* file) const {
  VELA_STEP(kWriteName, file->PutByte(kVersion));
  VELA_STEP(kWriteName, resources.Write(file));
  VELA_STEP(kWriteName, proxyPatterns.Write(file));
  VELA_STEP(kWriteName, blockList.Write(file));
  VELA_STEP(kWriteName, safeList.Write(file));
  VELA_STEP(kWriteName, exceptionDomains.Write(file));
  VELA_STEP(kWriteName, fullURLDomains.Write(file));
  VELA_STEP(kWriteName, searchServices.Write(file));
  VELA_STEP(kWriteName, popularSites.Write(file));
  VELA_STEP(kWriteName, webHostingSites.Write(file));
  VELA_STEP(kWriteName, trustedDomainSites.Write(file));
  VELA_STEP(kWriteName, urlAnalysisData.Write(file));
  if (!WriteReservedStrings(file)) return false;
  VELA_STEP(kWriteName, trustedDomainInfoManager.Write(file));
  VELA_STEP(kWriteName, copyrightStr.Write(file));
  return true;
}

// One block of seven wide strings; an empty string is its u32 zero alone.
bool Configuration::WriteReservedStrings(MemoryFile* file) const {
  VELA_STEP(kWriteName, file->StartWriteBlock());
  for (const std::u16string& text : reservedStrings) {
    VELA_STEP(kWriteName, file->Write(std::u16string_view(text)));
  }
  VELA_STEP(kWriteName, file->EndWriteBlock());
  return true;
}

bool Configuration::ReadSection(MemoryFile* file) {
  uint8_t version = 0;
  VELA_STEP(kReadName, file->GetByte(&version));
  if (version != kVersion) {
    trace::Error(trace::ids::kConfiguration, kWrongVersion);
    return false;
  }

  VELA_STEP(kReadName, resources.Read(file));  // times itself
  Signal(resourcesLoaded);
  {
    ExecutionTimer timer(u"Loading proxy patterns");
    VELA_STEP(kReadName, proxyPatterns.Read(file));
  }
  Signal(proxyPatternsLoaded);
  {
    ExecutionTimer timer(u"Loading Block List");
    VELA_STEP(kReadName, blockList.Read(file));
  }
  Signal(blockListLoaded);
  {
    ExecutionTimer timer(u"Loading Safe List");
    VELA_STEP(kReadName, safeList.Read(file));
  }
  {
    ExecutionTimer timer(u"Loading exception domains");
    VELA_STEP(kReadName, exceptionDomains.Read(file));
  }
  {
    ExecutionTimer timer(u"Loading fullURLDomains");
    VELA_STEP(kReadName, fullURLDomains.Read(file));
  }
  {
    ExecutionTimer timer(u"Loading search services");
    VELA_STEP(kReadName, searchServices.Read(file));
  }
  {
    ExecutionTimer timer(u"Loading popular sites");
    VELA_STEP(kReadName, popularSites.Read(file));
  }
  Signal(popularSitesLoaded);
  {
    ExecutionTimer timer(u"Loading web hosting sites");
    VELA_STEP(kReadName, webHostingSites.Read(file));
  }
  {
    ExecutionTimer timer(u"Loading trusted Domain sites");
    VELA_STEP(kReadName, trustedDomainSites.Read(file));
  }
  {
    ExecutionTimer timer(u"Loading URL Analysis Data");
    VELA_STEP(kReadName, urlAnalysisData.Read(file));
  }
  if (!ReadReservedStrings(file)) return false;
  {
    ExecutionTimer timer(u"Loading trustedDomainInfoManager");
    VELA_STEP(kReadName, trustedDomainInfoManager.Read(file));
  }
  {
    ExecutionTimer timer(u"Loading Copyright Strings");
    VELA_STEP(kReadName, copyrightStr.Read(file));
  }
  Signal(allLoaded);
  return true;
}

// The block is not checked for bytes left unread after the seven strings.
bool Configuration::ReadReservedStrings(MemoryFile* file) {
  VELA_STEP(kReadName, file->StartReadBlock());
  for (std::u16string& text : reservedStrings) {
    VELA_STEP(kReadName, file->Read(&text));
  }
  file->EndReadBlock();
  return true;
}

#undef VELA_STEP

bool ConfigurationMgr::LoadConfigFile(const std::u16string& path, Configuration* configuration,
                                      IndicatorsData* indicators) {
  ExecutionTimer timer(u"ConfigurationMgr::LoadConfigFile");
  bool result = false;
  if (configuration != nullptr && indicators != nullptr) {
    MemoryFile file(MemoryFile::Mode::kRead);
    if (!file.LoadFile(path)) {
      trace::Error(trace::ids::kConfiguration, kLoadFileFailed, path);
    } else if (!configuration->Read(&file)) {
      trace::Error(trace::ids::kConfiguration, kConfigurationReadFailed);
    } else if (!indicators->Read(&file)) {
      trace::Error(trace::ids::kConfiguration, kIndicatorsReadFailed);
    } else {
      result = true;
      trace::Info(trace::ids::kConfiguration, kLoaded, path);
    }
  }
  loaded = result;
  return result;
}

}  // namespace vela
