/*
 * Runs InstallRulesDatabase on a source and a data directory and reports how it ended. RunInstall
 * first checks the data directory and binds the framework, so nothing is compiled if either is
 * missing. It then installs with a progress line on standard error, prints the status, and reads
 * the statistics back from the settings store. The status value alone decides the exit code;
 * trouble in reading the statistics is just printed.
 */
#include "install_command.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "component/framework_client.h"
#include "component/ref_ptr.h"
#include "component/settings_store.h"
#include "datahandler/install_rules_database.h"
#include "datahandler/rule_statistics.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/unicode.h"
#include "progress_line.h"
#include "vela/framework.h"
#include "vela/settings.h"

namespace vela::kovac {

namespace {

// The cast gives %X the unsigned type it expects; "0x", eight digits and the end mark take 11 of
// the 16 bytes.
std::string Hex(Result r) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(r));
  return text;
}

// Two codes mean that nothing was installed. Any other value but kOk counts as installed without
// statistics, and RunInstall's test for the database line must agree with that.
const char* Meaning(Result status) {
  if (status == kOk) return "installed";
  if (status == kEOutOfMemory) return "failed: the compiler could not be created";
  if (status == kEUnexpected) return "failed: the database was not installed";
  return "installed, but the statistics were not stored";
}

// One statistic as the store holds it now.
std::string StoredValue(ISettingsManager* manager, ISettingsKey* key, const char16_t* name) {
  uint32_t value = 0;
  const Result r = manager->GetValue(key, name, &value);
  // Tested before Failed so that a value never stored reads "(none)" and not as an error.
  if (r == kFwValueMissing) return "(none)";
  if (Failed(r)) return "(unreadable: " + Hex(r) + ")";
  return std::to_string(value);
}

void PrintStatistics(std::ostream& out) {
  RefPtr<ISettingsStore> store;
  const Result created = CreateSettingsStore(&store);
  RefPtr<ISettingsManager> manager;
  // The order matters: `store` is tested for null before QueryInterface is called through it.
  if (Failed(created) || !store ||
      Failed(store->QueryInterface(kSettingsManagerInterfaceId, manager.PutVoid())) || !manager) {
    out << "statistics: the settings store is not available (" << Hex(created) << ")\n";
    return;
  }
  RefPtr<ISettingsKey> key;
  const Result opened = manager->OpenKey(kStatisticsKeyPath, key.Put());
  if (Failed(opened)) {
    out << "statistics: none stored (" << Hex(opened) << ")\n";
    return;
  }
  for (const char16_t* name : {kUrlRulesValueName, kHostnameRulesValueName}) {
    out << platform::Utf16ToUtf8(name) << " " << StoredValue(manager.get(), key.get(), name) << "\n";
  }
}

}  // namespace

int RunInstall(const InstallOptions& options, std::ostream& out, std::ostream& err) {
  if (!platform::IsDirectory(options.dataDir)) {
    err << "kovac: no such data directory: " << options.dataDir << "\n";
    return 1;
  }
  // The statistics and the announcement go through the framework's
  // components; without them an install would be only half done.
  if (!BindFramework()) {
    err << "kovac: the framework library " << kFrameworkLibraryName
        << " was not found in ../lib/vela or ../lib beside the program (set VELA_FRAMEWORK_DIR)\n";
    return 1;
  }
  platform::Event stop;  // never signalled: the tool waits for the lock as long as it takes
  std::u16string failure;
  const std::unique_ptr<tools::ProgressLine> line = tools::ProgressLine::ForStandardError();
  tools::CompileProgressLine progress(line.get());
  InstallHooks hooks;
  hooks.progress = &progress;
  const Result status = InstallRulesDatabase(&stop, platform::Utf8ToUtf16(options.sourceDir),
                                             platform::Utf8ToUtf16(options.dataDir), hooks, &failure);
  // Wipes the progress line so that the results do not land on the same terminal line.
  line->Clear();
  out << "status " << Hex(status) << " " << Meaning(status) << "\n";
  if (status != kEOutOfMemory && status != kEUnexpected) {
    out << "database " << platform::JoinPath(options.dataDir, kRulesDatabaseName) << "\n";
  }
  // Printed after a failed install as well; the values are then whatever the store already held.
  PrintStatistics(out);
  if (status != kOk) {
    err << "kovac: install " << Meaning(status) << ": " << platform::Utf16ToUtf8(failure) << "\n";
  }
  return status == kOk ? 0 : 1;
}

}  // namespace vela::kovac
