#include "dataobjects/configuration.h"

#include <new>
#include <source_location>

#include "database/memory_file.h"
#include "dataobjects/configuration_lists.h"
#include "dataobjects/indicators.h"
#include "platform/memory.h"
#include "trace/exception.h"
#include "trace/execution_timer.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

constexpr char16_t kSourceModule[] = u"DataObjects\\Configuration";
constexpr char16_t kWriteName[] = u"Configuration::Write";
constexpr char16_t kReadName[] = u"Configuration::Read";

// Walks the items of the section in their order, numbered as the table of
// the section numbers them (1 the version byte, 2 resources, ... 15
// copyrightStr): a failing item is reported under the operation's name with
// its number, which tells the items apart however many lists come between.
class Items {
 public:
  explicit Items(const char16_t* function) : function_(function) {}
  // The next item's outcome: false, after the report, when `done` is false.
  bool Next(bool done) {
    ++number_;
    return done || FailedStep(function_, number_);
  }

 private:
  const char16_t* function_;
  uint32_t number_ = 0;
};

// Reads one item within a scoped timer labelled `label`, so that the trace
// gives the time of that item alone; its report, if it fails, falls within.
template <typename Read>
bool TimedItem(Items* items, const char16_t* label, Read read) {
  ExecutionTimer timer(label);
  return items->Next(read());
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

bool IsSectionItem(const ConfigurationList& list) { return list.storage == ListStorage::kSectionItem; }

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

Configuration::Configuration() {
  for (const ConfigurationList& list : ConfigurationLists()) list.In(*this).SetName(list.name);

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
  for (const ConfigurationList& list : ConfigurationLists()) list.In(*this).Clear();
  pendingIdentifiers.clear();
  trustedDomainInfoManager.Clear();
  // resources, urlAnalysisData, copyrightStr and reservedStrings stay.
}

bool Configuration::Write(MemoryFile* file) const {
  if (file == nullptr) return FailedStep(kWriteName);
  return Guarded([&] { return WriteSection(file); }, std::source_location::current());
}

bool Configuration::Read(MemoryFile* file) {
  ExecutionTimer timer(u"Loading Configuration");
  if (file == nullptr) return FailedStep(kReadName);
  return Guarded([&] { return ReadSection(file); }, std::source_location::current());
}

bool Configuration::WriteSection(MemoryFile* file) const {
  Items items(kWriteName);
  if (!items.Next(file->PutByte(kVersion)) || !items.Next(resources.Write(file)) ||
      !items.Next(proxyPatterns.Write(file))) {
    return false;
  }
  for (const ConfigurationList& list : ConfigurationLists()) {
    if (IsSectionItem(list) && !items.Next(list.In(*this).Write(file))) return false;
  }
  return items.Next(urlAnalysisData.Write(file)) && items.Next(WriteReservedStrings(file)) &&
         items.Next(trustedDomainInfoManager.Write(file)) && items.Next(copyrightStr.Write(file));
}

// One block of seven wide strings; an empty string is its u32 zero alone.
bool Configuration::WriteReservedStrings(MemoryFile* file) const {
  if (!file->StartWriteBlock()) return false;
  for (const std::u16string& text : reservedStrings) {
    if (!file->Write(std::u16string_view(text))) return false;
  }
  return file->EndWriteBlock();
}

bool Configuration::ReadSection(MemoryFile* file) {
  Items items(kReadName);
  uint8_t version = 0;
  if (!items.Next(file->GetByte(&version))) return false;
  if (version != kVersion) {
    trace::Error(trace::ids::kConfiguration, kWrongVersion);
    return false;
  }

  if (!items.Next(resources.Read(file))) return false;  // times itself
  Signal(resourcesLoaded);
  if (!TimedItem(&items, u"Loading proxy patterns", [&] { return proxyPatterns.Read(file); })) {
    return false;
  }
  Signal(proxyPatternsLoaded);
  for (const ConfigurationList& list : ConfigurationLists()) {
    if (!IsSectionItem(list)) continue;
    if (!TimedItem(&items, list.readTimer, [&] { return list.In(*this).Read(file); })) return false;
    if (list.readyEvent != nullptr) Signal(this->*list.readyEvent);
  }
  if (!TimedItem(&items, u"Loading URL Analysis Data", [&] { return urlAnalysisData.Read(file); }) ||
      !items.Next(ReadReservedStrings(file)) ||
      !TimedItem(&items, u"Loading trustedDomainInfoManager",
                 [&] { return trustedDomainInfoManager.Read(file); }) ||
      !TimedItem(&items, u"Loading Copyright Strings", [&] { return copyrightStr.Read(file); })) {
    return false;
  }
  Signal(allLoaded);
  return true;
}

// The block is not checked for bytes left unread after the seven strings.
bool Configuration::ReadReservedStrings(MemoryFile* file) {
  if (!file->StartReadBlock()) return false;
  for (std::u16string& text : reservedStrings) {
    if (!file->Read(&text)) return false;
  }
  file->EndReadBlock();
  return true;
}

bool ConfigurationMgr::LoadConfigFile(const std::u16string& path, Configuration* configuration,
                                      IndicatorsData* indicators) {
  ExecutionTimer timer(u"ConfigurationMgr::LoadConfigFile");
  bool result = false;
  if (configuration != nullptr && indicators != nullptr) {
    // The arrays that the load keeps live until the objects are released
    // or loaded again: placed together in huge pages, they take a fault per
    // 2 MiB instead of one per 4 KiB.
    platform::LargePagePacking packing;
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
