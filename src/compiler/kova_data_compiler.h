// The rule compiler: turns one directory of the ten XML rule sources into a
// rules database file, loads such a file back, guards the installed database
// with the machine-wide lock "LockKOVAConfig", announces a new database to
// the product's other processes and reports the rule counts of the compile.
//
// One compiler serves one compile (what the sources add goes on top of what
// the objects hold). Use: construct, CreateConfiguration (destroy the object
// when it fails), Compile, LockConfig(true), replace the file,
// LockConfig(false), AnnounceChange, GetRuleCounts, destroy. One thread;
// only `stopEvent` may be signalled from another. Every check of one compile
// goes through one platform::StopLatch: once a check has seen the stop, the
// compile fails, whatever becomes of the event afterwards.
//
// Wide-string arguments may be null; an empty or null text counts as empty.
// Out-of-memory exceptions of Compile, Load and LockConfig pass to the caller.
#ifndef VELA_COMPILER_KOVA_DATA_COMPILER_H_
#define VELA_COMPILER_KOVA_DATA_COMPILER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "compiler/compile_progress.h"
#include "component/component_object.h"
#include "component/ref_ptr.h"
#include "compiler/load_all_rule_sources.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "vela/result.h"

namespace vela {

// The ten rule sources, in the order in which a compile checks and reads
// them.
inline constexpr const char* kRuleSources[] = {
    "Identifiers.xml",  "Indicators.xml",     "PopularSites.xml", "Resources.xml",
    "SafeList.xml",     "SearchServices.xml", "TrustedDomains.xml", "WebHostingSites.xml",
    "Redirectors.xml",  "URLAnalysis.xml",
};

// The slots of the compiler, in this order.
class IKovaDataCompiler {
 public:
  virtual ~IKovaDataCompiler() = default;
  // Compiles the sources of `inputDir` into outputDir/outputName. Every
  // failure is false with its reason in *errorText: a refusal before the
  // sources are read (a source missing, or not a regular file nor a link to
  // one), a source that cannot be read or is damaged (a byte 0 with other
  // bytes after it), `stopEvent` (null: never signalled) signalled, a list
  // beyond a limit of the database format (naming the source file and, where
  // one line met it, the line), or the database not written. The failures
  // of the reading are also traced at error level. A failed compile restores
  // the rule counters; an existing output file is deleted before the
  // sources are read.
  virtual bool Compile(const char16_t* inputDir, const char16_t* outputDir,
                       const char16_t* outputName, std::u16string* errorText,
                       platform::Event* stopEvent, uint32_t pauseMs, int32_t lineBudget) = 0;
  // (pauseMs and lineBudget: the pause rule of LinePause and of the
  // finalisations; kNeverPause for no pauses.)
  // Loads a database file into the compiler's objects; "Could not load file."
  virtual bool Load(const char16_t* path, std::u16string* errorText) = 0;
  // Writes the configuration and the indicators into outputDir/outputName;
  // nothing is written when either write fails.
  virtual bool Save(const char16_t* outputDir, const char16_t* outputName,
                    std::u16string* errorText) = 0;
  // Broadcasts the configuration-changed event through bkGEvt; failures are
  // only traced.
  virtual void AnnounceChange() = 0;
  // lock true: takes "LockKOVAConfig", trying 500 ms at a time and waiting up
  // to 500 ms on `stopEvent` between attempts while another process holds
  // it, without an overall limit; false as soon as a wait finds `stopEvent`
  // signalled. False at once, with an error trace and the system error left
  // for the caller, when this process may not use the lock file at all
  // (platform::IsDenial). lock false: releases it and returns true, held or
  // not.
  virtual bool LockConfig(platform::Event* stopEvent, bool lock) = 0;
  // The counts of the last successful compile of the process; always true.
  virtual bool GetRuleCounts(uint32_t* urlRules, uint32_t* hostnameRules) = 0;
};

// The Configuration in a reference-counted object that answers no interface.
class ConfigurationObject final : public ComponentObject, public IUnknownBase {
 public:
  // Null out: 0x80010203; otherwise null in *out and 0x80010200.
  Result QueryInterface(const Guid& iid, void** out) override;
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  Configuration configuration;
};

class KovaDataCompiler final : public IKovaDataCompiler {
 public:
  // Message numbers of the compiler's traces (module trace::ids::kCompiler).
  static constexpr uint16_t kAnnounceNoDirectory = 1;   // error, status
  static constexpr uint16_t kAnnounceNameTooLong = 2;   // error, status
  static constexpr uint16_t kAnnounceNoProvider = 3;    // error, status
  static constexpr uint16_t kAnnounceNoManager = 4;     // error, status
  static constexpr uint16_t kAnnounceNoEvent = 5;       // error, status
  static constexpr uint16_t kAnnounceNotSent = 6;       // error, status
  static constexpr uint16_t kLockDenied = 7;            // error, lock file path, system error, its text

  static constexpr char kLockName[] = "LockKOVAConfig";
  static constexpr uint32_t kLockAttemptMs = 500;
  static constexpr uint32_t kLockWaitMs = 500;

  KovaDataCompiler() = default;
  ~KovaDataCompiler() override;

  // Makes the Configuration and holds one reference: 0, or 0x8007000E when
  // memory runs out.
  Result CreateConfiguration();

  // Both forms compile as IKovaDataCompiler::Compile says; the first with a
  // stop latch of its own over `stopEvent`, the second with the caller's
  // (an install's, which its LockConfig then goes on using).
  bool Compile(const char16_t* inputDir, const char16_t* outputDir, const char16_t* outputName,
               std::u16string* errorText, platform::Event* stopEvent, uint32_t pauseMs,
               int32_t lineBudget) override;
  bool Compile(const char16_t* inputDir, const char16_t* outputDir, const char16_t* outputName,
               std::u16string* errorText, platform::StopLatch& stop, uint32_t pauseMs,
               int32_t lineBudget);
  bool Load(const char16_t* path, std::u16string* errorText) override;
  bool Save(const char16_t* outputDir, const char16_t* outputName,
            std::u16string* errorText) override;
  void AnnounceChange() override;
  bool LockConfig(platform::Event* stopEvent, bool lock) override;
  // As LockConfig, waiting on the caller's latch: false at once when it has
  // already seen a stop and the first attempt fails.
  bool LockConfig(platform::StopLatch& stop, bool lock);
  // Why the latest LockConfig(true) did not take the lock: the step that
  // failed last, the lock file's path and the system's reason (the number
  // is also in LastError()). Ok when it took the lock.
  const platform::Status& lockStatus() const { return lockStatus_; }
  bool GetRuleCounts(uint32_t* urlRules, uint32_t* hostnameRules) override;

  // The observer of the compiles that follow (compile_progress.h); null, the
  // default, for none. Not owned: it must outlive them.
  void SetProgress(CompileProgress* progress) { progress_ = progress; }

  // Null until CreateConfiguration succeeded.
  Configuration* configuration() { return configuration_ ? &configuration_->configuration : nullptr; }
  IndicatorsData& indicators() { return indicators_; }
  const ConfigurationMgr& configMgr() const { return configMgr_; }

 private:
  bool TakeLock(platform::StopLatch& stop);
  // Save; `reuse`, when given, is ended once the database is built in
  // memory, before the file is written.
  bool SaveDatabase(const char16_t* outputDir, const char16_t* outputName, std::u16string* errorText,
                    std::optional<platform::LargeBlockReuse>* reuse);

  ConfigurationMgr configMgr_;
  RefPtr<ConfigurationObject> configuration_;
  IndicatorsData indicators_;
  std::unique_ptr<platform::NamedLock> configLock_;  // open only while taken
  platform::Status lockStatus_;
  CompileProgress* progress_ = nullptr;
};

}  // namespace vela

#endif  // VELA_COMPILER_KOVA_DATA_COMPILER_H_
