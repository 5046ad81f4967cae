// Rule statistics: how many URL and hostname rules the last successful
// compile of the process read, stored as "AntiPhishingConfigNumURLRules" and
// "AntiPhishingConfigNumHostnameRules" under the settings key
// "Dynamic\Vela\Settings\Statistics", where the product's other parts read
// them.
//
// One RuleStatistics instance at most is live in the process: a
// process-wide pointer (holding no reference) designates it from its
// creation until its last Release. AcquireRuleStatistics, AddRef and Release
// serialise on one process-wide lock, so threads that acquire at once share
// the instance. SetStatistic itself is not locked. Traces: message
// identifier trace::ids::kRuleStatistics.
#ifndef VELA_DATAHANDLER_RULE_STATISTICS_H_
#define VELA_DATAHANDLER_RULE_STATISTICS_H_

#include <cstdint>

#include "component/component_object.h"
#include "component/ref_ptr.h"
#include "vela/component.h"
#include "vela/settings.h"

namespace vela {

class IKovaDataCompiler;

inline constexpr char16_t kStatisticsKeyPath[] = u"Dynamic\\Vela\\Settings\\Statistics";
inline constexpr char16_t kUrlRulesValueName[] = u"AntiPhishingConfigNumURLRules";
inline constexpr char16_t kHostnameRulesValueName[] = u"AntiPhishingConfigNumHostnameRules";

class RuleStatistics final : public ComponentObject, public IUnknownBase {
 public:
  // Message numbers of the traces (module trace::ids::kRuleStatistics).
  static constexpr uint16_t kUpdateStart = 1;          // information
  static constexpr uint16_t kNoCompiler = 2;           // error
  static constexpr uint16_t kNoCounts = 3;             // error
  static constexpr uint16_t kNoInstance = 4;           // error
  static constexpr uint16_t kValueNotStored = 5;       // error (name, status)
  static constexpr uint16_t kValueStored = 6;          // information (key path, name, value)
  static constexpr uint16_t kUpdateDone = 7;           // information
  static constexpr uint16_t kCreatingInstance = 10;    // information
  static constexpr uint16_t kInitializeFailed = 11;    // error (status)
  static constexpr uint16_t kInstanceNotCreated = 12;  // error (status)
  static constexpr uint16_t kInstanceReady = 13;       // information
  static constexpr uint16_t kOutOfMemory = 14;         // error
  static constexpr uint16_t kInstanceGone = 15;        // information
  static constexpr uint16_t kInitializing = 20;        // information
  static constexpr uint16_t kNoStore = 21;             // error (status)
  static constexpr uint16_t kNoManager = 22;           // error (status)
  static constexpr uint16_t kUninitializing = 23;      // information
  static constexpr uint16_t kKeyNotOpened = 30;        // error (status)
  static constexpr uint16_t kValueNotSet = 31;         // error (value, status)
  static constexpr uint16_t kNotCommitted = 32;        // error (status)

  RuleStatistics() = default;  // no settings manager yet

  // Creates a settings store object (CreateSettingsStore) and keeps its
  // settings-manager interface; the store object itself is released. A
  // failed creation gives its status, or 1 when it reported success without
  // an object; an object without the manager interface gives 1. 1 counts as
  // success: such an instance fails every SetStatistic.
  Result Initialize() override;
  // Releases the settings manager.
  void Uninitialize() override;

  // Answers no interface: 0x80010203 for a null out, else 0x80010200 with
  // the out pointer cleared.
  Result QueryInterface(const Guid& iid, void** out) override;
  // Both under the process-wide lock. The last Release clears the
  // process-wide pointer under the lock, then (outside it) uninitialises and
  // deletes the object and unlocks the owner's module.
  uint64_t AddRef() override;
  uint64_t Release() override;

  // Stores `value` under `name` in "Dynamic\Vela\Settings\Statistics",
  // creating the key when missing, committed at once. 0; 0x80070057 for no
  // name; 0x80004005 without a settings manager or when a step fails.
  Result SetStatistic(const char16_t* name, uint32_t value);

  bool hasSettings() const { return static_cast<bool>(settings_); }

 private:
  RefPtr<ISettingsManager> settings_;
};

// The live instance with one more reference, or a new one, initialised, with
// `owner` attached (its module lock taken), with one reference for the
// caller. Null when the instance could not be created or initialised.
RuleStatistics* AcquireRuleStatistics(IComponentOwner* owner);

// Stores the compiler's rule counts (GetRuleCounts) as the two statistics,
// through an instance acquired with the FrameworkModuleLoader as owner.
// 0; 0x80070057 for no compiler; 0x80004005 when the counts, the instance or
// either value cannot be had or stored (the second is not tried after the
// first fails).
Result UpdateRuleStatistics(IKovaDataCompiler* compiler);

}  // namespace vela

#endif  // VELA_DATAHANDLER_RULE_STATISTICS_H_
