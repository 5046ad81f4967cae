#include "datahandler/install_rules_database.h"

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "compiler/kova_data_compiler.h"
#include "datahandler/remove_file.h"
#include "datahandler/rule_statistics.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

const Guid& kId = trace::ids::kDataHandler;

// Message numbers of the install's traces (module kDataHandler; 16 to 22
// are RemoveFileIfPresent's).
constexpr uint16_t kStart = 40;               // information (sourceDir, dataDir)
constexpr uint16_t kNoCompiler = 41;          // error
constexpr uint16_t kMakingTempName = 43;      // information
constexpr uint16_t kNoTempName = 44;          // error (system error)
constexpr uint16_t kTempPath = 45;            // information (temporary path)
constexpr uint16_t kCompileFailed = 46;       // error (error text)
constexpr uint16_t kCompiled = 47;            // information (temporary path)
constexpr uint16_t kNoDestination = 48;       // error (system error)
constexpr uint16_t kNoLock = 49;              // error (system error)
constexpr uint16_t kNotReplaced = 50;         // error (temporary path, destination, system error)
constexpr uint16_t kReplaced = 51;            // information (destination)
constexpr uint16_t kNotUnlocked = 52;         // error (system error)
constexpr uint16_t kDoesNotLoad = 53;         // error (temporary path)
constexpr uint16_t kNotFlushed = 54;          // error (data directory, system error)
constexpr uint16_t kStaleRemoved = 55;        // information (path)
constexpr uint16_t kStaleKept = 56;           // warning (path)
constexpr uint16_t kTempLeft = 57;            // error (temporary path)
constexpr uint16_t kEnd = 58;                 // information (status)

constexpr uint32_t kPauseMs = 0;
constexpr int32_t kLineBudget = 20;
// The unique part of a name that platform::CreateTempFile makes.
constexpr size_t kUniqueNameLength = 6;

std::u16string Wide(const std::string& narrow) { return platform::Utf8ToUtf16(narrow); }

// "KVD*.zip", or the name reserved for it ("KVD" and the six characters of
// the system's unique part), which an install killed before giving it up
// leaves behind.
bool IsStaleTempName(const std::string& name) {
  const std::string prefix = kTempFilePrefix;
  const std::string suffix = kTempFileSuffix;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.size() == prefix.size() + kUniqueNameLength && name.find('.') == std::string::npos) return true;
  return name.size() > prefix.size() + suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes the temporary files of earlier installs that ended before putting
// theirs in place (a crash, a kill), last changed before `start`.
void RemoveStaleTempFiles(const std::string& dataDir, int64_t start) {
  std::vector<std::string> names;
  if (!platform::ListDirectory(dataDir, &names).ok()) return;
  for (const std::string& name : names) {
    if (!IsStaleTempName(name)) continue;
    const std::string path = platform::JoinPath(dataDir, name);
    int64_t changed = 0;
    if (!platform::IsRegularFile(path) || !platform::ModificationTime(path, &changed) || changed >= start) {
      continue;
    }
    if (RemoveFileIfPresent(Wide(path))) {
      trace::Info(kId, kStaleRemoved, path);
    } else {
      trace::Warning(kId, kStaleKept, path);
    }
  }
}

// The temporary file of this install: removed when the install does not
// put it in place.
class TempFile {
 public:
  ~TempFile() {
    if (path_.empty() || !platform::Exists(path_)) return;
    if (!RemoveFileIfPresent(Wide(path_))) trace::Error(kId, kTempLeft, path_);
  }
  void Set(std::string path) { path_ = std::move(path); }
  void Forget() { path_.clear(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Holds "LockKOVAConfig" through the compiler, waiting on the install's
// stop latch; released on every way out.
class ConfigLock {
 public:
  ConfigLock(KovaDataCompiler* compiler, platform::StopLatch* stop) : compiler_(compiler), stop_(stop) {}
  ~ConfigLock() { Release(); }
  // The system error is cleared first: a lock not had because of a stop
  // leaves none, and an older one must not be traced as its reason.
  bool Acquire() {
    platform::SetLastError(0);
    held_ = compiler_->LockConfig(*stop_, true);
    return held_;
  }
  void Release() {
    if (!held_) return;
    held_ = false;
    platform::SetLastError(0);
    if (!compiler_->LockConfig(*stop_, false)) trace::Error(kId, kNotUnlocked, platform::LastError());
  }

 private:
  KovaDataCompiler* compiler_;
  platform::StopLatch* stop_;
  bool held_ = false;
};

// The new database must load as the product's readers load it.
bool LoadsAsDatabase(const std::string& path) {
  Configuration configuration;
  IndicatorsData indicators;
  ConfigurationMgr loader;
  return loader.LoadConfigFile(Wide(path), &configuration, &indicators);
}

// Renames the new database over the old one and makes the rename durable.
// The rename's failure, when it fails.
platform::Status ReplaceDatabase(const std::string& tempPath, const std::string& destination,
                                 const std::string& dataDir) {
  if (platform::Status s = platform::ReplaceFile(tempPath, destination); !s.ok()) {
    trace::Error(kId, kNotReplaced, tempPath, destination, s.error());
    return s;
  }
  trace::Info(kId, kReplaced, destination);
  // The new database is in place either way; a failed flush only leaves the
  // rename to the system's own write-back.
  if (platform::Status s = platform::SyncDirectory(dataDir); !s.ok()) {
    trace::Error(kId, kNotFlushed, dataDir, s.error());
  }
  return platform::Status();
}

struct Install {
  // One latch for the whole install: the compile's checks and the lock's
  // waits.
  platform::StopLatch* stop;
  std::u16string sourceDir;
  std::u16string dataDirWide;
  std::string dataDir;
  const InstallHooks& hooks;
  std::u16string failure;  // the reason of a failure, for a person

  Result Run(KovaDataCompiler* compiler);
  Result Fail(const std::string& reason) {
    failure = Wide(reason);
    return kEUnexpected;
  }
};

Result Install::Run(KovaDataCompiler* compiler) {
  // A name of this install's own in the data directory, so that the final
  // rename stays within one directory. The system makes a name unique by
  // creating it, an empty "KVDxxxxxx"; that file only served to reserve the
  // name and is removed at once, and the database is written beside it as
  // "KVDxxxxxx.zip", the name the product gives a compile's temporary file
  // (the sweep of leftovers, IsStaleTempName, knows both forms: an install
  // killed between the two steps leaves the bare one).
  trace::Info(kId, kMakingTempName);
  std::string reserved;
  const platform::Status reservation =
      dataDir.empty() ? platform::Status::Failure("create a temporary file in", dataDir, ENOENT)
                      : platform::CreateTempFile(dataDir, kTempFilePrefix, "", &reserved);
  if (!reservation.ok()) {
    trace::Error(kId, kNoTempName, platform::LastError());
    return Fail("no temporary file could be made in the data directory " + dataDir + " (" +
                reservation.reason() + ")");
  }
  RemoveFileIfPresent(Wide(reserved));
  TempFile temp;
  temp.Set(reserved + kTempFileSuffix);
  const std::u16string outputName = Wide(platform::BaseName(temp.path()));
  trace::Info(kId, kTempPath, temp.path());

  // The installed database is not touched until a new one has been written
  // in full and loads.
  std::u16string errorText;
  compiler->SetProgress(hooks.progress);
  if (!compiler->Compile(sourceDir.c_str(), dataDirWide.c_str(), outputName.c_str(), &errorText, *stop,
                         kPauseMs, kLineBudget)) {
    trace::Error(kId, kCompileFailed, errorText);
    failure = u"the compile failed: " + errorText;
    return kEUnexpected;
  }
  if (hooks.afterSave) hooks.afterSave(temp.path());
  if (!LoadsAsDatabase(temp.path())) {
    trace::Error(kId, kDoesNotLoad, temp.path());
    return Fail("the compiled database " + temp.path() + " does not load");
  }

  // The destination, "qtrw.dat" beside the temporary file.
  trace::Info(kId, kCompiled, temp.path());
  const std::string destination = platform::JoinPath(dataDir, kRulesDatabaseName);
  if (destination.empty()) {
    trace::Error(kId, kNoDestination, 0);  // the join made no system call
    return Fail("no destination path could be formed in " + dataDir);
  }

  // Replace under the machine-wide lock, which the product's readers take
  // before they load qtrw.dat: no load overlaps the replacement.
  ConfigLock lock(compiler, stop);
  if (!lock.Acquire()) {
    const int error = platform::LastError();
    trace::Error(kId, kNoLock, error);
    // Not had: either this process may not use the lock file, or the
    // install was stopped while another process held the lock.
    if (platform::IsDenial(error)) {
      return Fail(std::string("the lock file of ") + KovaDataCompiler::kLockName +
                  " cannot be opened by this process (" + compiler->lockStatus().ToString() + ")");
    }
    return Fail(std::string("the lock ") + KovaDataCompiler::kLockName +
                " was not obtained (the install was stopped)");
  }
  const platform::Status replace = ReplaceDatabase(temp.path(), destination, dataDir);
  const bool replaced = replace.ok();
  if (replaced) temp.Forget();
  lock.Release();

  // Only a database in place is announced. The rule statistics are stored
  // even when the replacement failed: they count the rules of the compile,
  // which succeeded.
  if (replaced) compiler->AnnounceChange();
  const Result statistics = UpdateRuleStatistics(compiler);
  if (!replaced) {
    return Fail(temp.path() + " could not be put in place as " + destination + " (" +
                replace.reason() + ")");
  }
  if (Failed(statistics)) failure = u"the database is installed, but the rule statistics were not stored";
  return statistics;
}

}  // namespace

Result InstallRulesDatabase(platform::Event* stopEvent, const std::u16string& sourceDir,
                            const std::u16string& dataDir) {
  return InstallRulesDatabase(stopEvent, sourceDir, dataDir, InstallHooks{});
}

Result InstallRulesDatabase(platform::Event* stopEvent, const std::u16string& sourceDir,
                            const std::u16string& dataDir, const InstallHooks& hooks) {
  return InstallRulesDatabase(stopEvent, sourceDir, dataDir, hooks, nullptr);
}

Result InstallRulesDatabase(platform::Event* stopEvent, const std::u16string& sourceDir,
                            const std::u16string& dataDir, const InstallHooks& hooks,
                            std::u16string* failure) {
  const int64_t start = platform::WallClockSeconds();
  trace::Info(kId, kStart, sourceDir, dataDir);
  platform::StopLatch stop(stopEvent);
  Install install{&stop, sourceDir, dataDir, platform::Utf16ToUtf8(dataDir), hooks, {}};

  // One compiler for this install: a compiler's Configuration serves one
  // compile only.
  std::unique_ptr<KovaDataCompiler> compiler(new (std::nothrow) KovaDataCompiler());
  if (!compiler || Failed(compiler->CreateConfiguration())) {
    compiler.reset();
    trace::Error(kId, kNoCompiler);
    trace::Info(kId, kEnd, kEOutOfMemory);
    if (failure != nullptr) *failure = u"the compiler could not be created (out of memory)";
    return kEOutOfMemory;
  }
  if (!install.dataDir.empty()) RemoveStaleTempFiles(install.dataDir, start);

  const Result status = install.Run(compiler.get());
  compiler.reset();
  trace::Info(kId, kEnd, status);
  if (status != kOk && failure != nullptr) *failure = std::move(install.failure);
  return status;
}

}  // namespace vela
