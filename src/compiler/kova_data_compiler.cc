#include "compiler/kova_data_compiler.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "compiler/load_all_rule_sources.h"
#include "compiler/rule_counters.h"
#include "compiler/rule_source.h"
#include "component/component_files.h"
#include "component/framework_client.h"
#include "database/memory_file.h"
#include "dataobjects/configuration_lists.h"
#include "dataobjects/trusted_domains.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "trace/message_ids.h"
#include "trace/trace.h"
#include "vela/events.h"

namespace vela {

namespace {

std::u16string TextOf(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

bool IsEmpty(const char16_t* text) { return text == nullptr || text[0] == 0; }

template <typename String>
void AddSeparator(String* path) {
  const auto separator = static_cast<typename String::value_type>(platform::PathSeparator());
  if (path->empty() || path->back() != separator) path->push_back(separator);
}

void SetError(std::u16string* errorText, std::u16string text) {
  if (errorText != nullptr) *errorText = std::move(text);
}

void TraceAnnounceFailure(uint16_t number, Result status) {
  trace::Error(trace::ids::kCompiler, number, static_cast<uint32_t>(status));
}

// The bytes a list of wide texts takes in the file: its count, then each
// text's byte length and units.
uint64_t WideListSize(const WideStringList& list) {
  return 4 + 4 * uint64_t{list.size()} + 2 * uint64_t{list.units()};
}

// The bytes the trusted-domain records take: their block (length, version,
// the two lists, the flags, the two word searches with their counts and
// reserved words, the letter search with its count) and their locations.
uint64_t TrustedDomainsSize(const TrustedDomainInfoManager& t) {
  return 4 + 1 + WideListSize(t.cnList) + WideListSize(t.domainList) + 4 + t.ntFlags.size() +
         2 * (1 + 4 + 4) + (t.ctSearch.array().size() + t.ttSearch.array().size()) * sizeof(uint64_t) +
         1 + 4 + t.utSearch.array().size() * sizeof(uint16_t) + t.dtLocations.WrittenSize();
}

// The net-location lists and the trusted-domain records make up most of a
// database, and their bytes are counted exactly; the other sections (the
// proxy patterns, the URL analysis data, the copyright strings and the
// indicators) are small beside them: a quarter more and 64 KiB is room for
// them in every shape of rule set, so the buffer is not grown by copying.
size_t DatabaseSizeHint(const Configuration& c) {
  uint64_t counted = TrustedDomainsSize(c.trustedDomainInfoManager);
  for (const ConfigurationList& list : ConfigurationLists()) counted += list.In(c).WrittenSize();
  const uint64_t hint = counted + counted / 4 + 64 * 1024;
  return static_cast<size_t>(std::min<uint64_t>(hint, 0xFFFFFFFFull - 4));
}

}  // namespace

Result ConfigurationObject::QueryInterface(const Guid&, void** out) {
  if (out == nullptr) return kFwInvalidArgument;
  *out = nullptr;
  return kFwNoInterface;
}

KovaDataCompiler::~KovaDataCompiler() = default;

Result KovaDataCompiler::CreateConfiguration() {
  ConfigurationObject* object = nullptr;
  try {
    object = new (std::nothrow) ConfigurationObject();
  } catch (const std::bad_alloc&) {
    object = nullptr;  // the construction of a member ran out of memory
  }
  if (object == nullptr) return kEOutOfMemory;
  configuration_ = RefPtr<ConfigurationObject>(object);
  return kOk;
}

bool KovaDataCompiler::Compile(const char16_t* inputDir, const char16_t* outputDir,
                               const char16_t* outputName, std::u16string* errorText,
                               platform::Event* stopEvent, uint32_t pauseMs,
                               int32_t lineBudget) {
  platform::StopLatch stop(stopEvent);
  return Compile(inputDir, outputDir, outputName, errorText, stop, pauseMs, lineBudget);
}

bool KovaDataCompiler::Compile(const char16_t* inputDir, const char16_t* outputDir,
                               const char16_t* outputName, std::u16string* errorText,
                               platform::StopLatch& stop, uint32_t pauseMs,
                               int32_t lineBudget) {
  // An empty output directory would put the database at the root of the
  // file system, so it is refused like a missing one.
  if (IsEmpty(inputDir)) {
    SetError(errorText, u"Missing or empty input directory");
    return false;
  }
  if (IsEmpty(outputName) || IsEmpty(outputDir)) {
    SetError(errorText, u"Missing or empty output directory");
    return false;
  }
  if (!configuration_) {
    SetError(errorText, u"No configuration to compile into");
    return false;
  }

  // The input directory in the narrow form that every source is read with.
  // A "." becomes the current directory, so that the file list, and every
  // error text that names a source, carries a full path.
  std::string directory = platform::Utf16ToUtf8(inputDir);
  if (directory == ".") directory = platform::CurrentDirectory();
  if (directory.empty() || !platform::IsDirectory(directory)) {
    SetError(errorText, u"Directory does not exist: " + TextOf(inputDir));
    return false;
  }

  // All ten sources must be there before any is read, so that a compile
  // never builds a database from part of the rule set: the first one
  // missing, or there but not a file (a directory, a FIFO, a device, a link
  // that leads nowhere), ends the compile.
  AddSeparator(&directory);
  std::vector<std::string> fileList;
  for (const char* name : kRuleSources) {
    if (!CheckRuleSourceFile(directory, name, &fileList)) {
      SetError(errorText, u"Missing file " + platform::Utf8ToUtf16(name));
      return false;
    }
    if (const std::string kind = NonFileKind(fileList.back()); !kind.empty()) {
      SetError(errorText, platform::Utf8ToUtf16("The rule source " + fileList.back() +
                                                " is not a file: it is " + kind));
      return false;
    }
  }

  // An old file at the output path goes first, whatever happens next: a
  // failed compile must not leave an older database that looks like its
  // result.
  std::u16string outputPath = TextOf(outputDir);
  AddSeparator(&outputPath);
  outputPath += outputName;
  const std::string narrowOutput = platform::Utf16ToUtf8(outputPath);
  if (platform::Exists(narrowOutput)) platform::DeleteFile(narrowOutput);

  // Read, then save. The counters belong to the last successful compile
  // (the rule statistics report them), so a failure restores them.
  const uint32_t urlRules = UrlRuleCount;
  const uint32_t hostnameRules = HostnameRuleCount;
  UrlRuleCount = 0;
  HostnameRuleCount = 0;
  // Every failure of the load says what went wrong, naming the file.
  std::u16string loadError;
  // The blocks that the sources and the lists leave free serve the
  // finalisation's arrays and then the database buffer.
  std::optional<platform::LargeBlockReuse> reuse;
  reuse.emplace();
  bool ok = LoadAllRuleSources(directory, fileList, &configuration_->configuration, &indicators_,
                               &stop, pauseMs, lineBudget, &loadError, progress_);
  if (!ok) SetError(errorText, std::move(loadError));
  if (ok) ok = SaveDatabase(outputDir, outputName, errorText, &reuse);
  if (!ok) {
    UrlRuleCount = urlRules;
    HostnameRuleCount = hostnameRules;
  }
  return ok;
}

bool KovaDataCompiler::Load(const char16_t* path, std::u16string* errorText) {
  if (!configuration_ ||
      !configMgr_.LoadConfigFile(TextOf(path), &configuration_->configuration, &indicators_)) {
    SetError(errorText, u"Could not load file.");
    return false;
  }
  return true;
}

bool KovaDataCompiler::Save(const char16_t* outputDir, const char16_t* outputName,
                            std::u16string* errorText) {
  return SaveDatabase(outputDir, outputName, errorText, nullptr);
}

bool KovaDataCompiler::SaveDatabase(const char16_t* outputDir, const char16_t* outputName,
                                    std::u16string* errorText,
                                    std::optional<platform::LargeBlockReuse>* reuse) {
  if (!configuration_) return false;
  // A list beyond the limits of the format is never written.
  std::u16string capacityError = FindCapacityError(configuration_->configuration, indicators_);
  if (!capacityError.empty()) {
    SetError(errorText, u"The rule sources exceed a limit of the database format: " + capacityError);
    return false;
  }
  MemoryFile file(MemoryFile::Mode::kWrite);
  // Room for the whole database at once: the buffer then never grows by
  // copying, and reserved bytes that stay unused are never touched. Without
  // the room (no memory) the writes grow the buffer, or fail, as before.
  file.Reserve(DatabaseSizeHint(configuration_->configuration));
  std::u16string path = TextOf(outputDir);
  AddSeparator(&path);
  path += TextOf(outputName);
  if (!configuration_->configuration.Write(&file) || !indicators_.Write(&file)) {
    SetError(errorText, u"Could not write file " + path +
                            u": the database could not be built in memory (out of memory)");
    return false;
  }
  // The kept blocks go back before the file's pages are taken.
  if (reuse != nullptr) reuse->reset();
  if (!file.SaveToFile(path)) {
    // The operation and the reason: "write", "No space left on device".
    const platform::Status& status = file.fileStatus();
    SetError(errorText, u"Could not write file " + path + u": " +
                            platform::Utf8ToUtf16(status.operation() + " failed: " + status.reason()));
    return false;
  }
  return true;
}

void KovaDataCompiler::AnnounceChange() {
  // bkGEvt is taken from the framework's installation directory (by the
  // fixed-buffer rule: a directory too long for it is refused, not cut).
  std::u16string path;
  Result r = LocateComponentFileFixed(kGlobalEventsFile, &path);
  if (Failed(r)) {
    TraceAnnounceFailure(r == kFwUntrusted ? kAnnounceNameTooLong : kAnnounceNoDirectory, r);
    return;
  }
  // Provider, event manager, event, broadcast. A failure is only traced:
  // the new database is already in place, and no result of the install
  // depends on the announcement. The holders release the event, the
  // manager and the provider in this order.
  RefPtr<IGlobalEventProvider> provider;
  r = CreateObjectFromFile(AcquireFrameworkModuleLoader(), path.c_str(),
                           kGlobalEventProviderClassId, kGlobalEventProviderInterfaceId, &provider);
  if (Failed(r) || !provider) {
    TraceAnnounceFailure(kAnnounceNoProvider, r);
    return;
  }
  RefPtr<IGlobalEventManager> manager;
  r = provider->GetEventManager(manager.Put());
  if (Failed(r) || !manager) {
    TraceAnnounceFailure(kAnnounceNoManager, r);
    return;
  }
  RefPtr<IGlobalEvent> event;
  r = manager->CreateEvent(kConfigurationChangedEventId, 1, 0, event.Put());
  if (Failed(r) || !event) {
    TraceAnnounceFailure(kAnnounceNoEvent, r);
    return;
  }
  r = manager->Broadcast(event.get());
  if (Failed(r)) TraceAnnounceFailure(kAnnounceNotSent, r);
}

bool KovaDataCompiler::LockConfig(platform::Event* stopEvent, bool lock) {
  platform::StopLatch stop(stopEvent);
  return LockConfig(stop, lock);
}

bool KovaDataCompiler::LockConfig(platform::StopLatch& stop, bool lock) {
  if (lock) return TakeLock(stop);
  if (configLock_) configLock_->Release();
  configLock_.reset();
  return true;
}

// Each wait lasts up to kLockWaitMs, or simply that long without a stop
// event; a stop ends the operation.
bool KovaDataCompiler::TakeLock(platform::StopLatch& stop) {
  lockStatus_ = platform::Status();
  if (configLock_ && configLock_->IsHeld()) return true;
  // Creation: the lock needs a place for its lock file.
  for (;;) {
    auto lock = std::make_unique<platform::NamedLock>(kLockName);
    if (!lock->path().empty()) {
      configLock_ = std::move(lock);
      break;
    }
    if (stop.PauseOrStopped(kLockWaitMs)) return false;
  }
  // Acquisition: as long as another process holds the lock, unless the stop
  // event is signalled. A lock file that this process may not use fails at
  // once: no wait would change that.
  for (;;) {
    lockStatus_ = configLock_->Acquire(kLockAttemptMs);
    if (lockStatus_.ok()) return true;
    const int error = lockStatus_.error();
    if (platform::IsDenial(error)) {
      trace::Error(trace::ids::kCompiler, kLockDenied, configLock_->path(), static_cast<uint32_t>(error),
                   platform::ErrorText(error));
      platform::SetLastError(error);
      return false;
    }
    if (stop.PauseOrStopped(kLockWaitMs)) return false;
  }
}

bool KovaDataCompiler::GetRuleCounts(uint32_t* urlRules, uint32_t* hostnameRules) {
  if (urlRules != nullptr) *urlRules = UrlRuleCount;
  if (hostnameRules != nullptr) *hostnameRules = HostnameRuleCount;
  return true;
}

}  // namespace vela
