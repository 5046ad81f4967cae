// Shared by the data handler's tests: a product root in a temporary
// directory (state, lock, data and rule-source folders), the sample rule
// sources, and reading the stored statistics back from the real store.
#ifndef VELA_DATAHANDLER_DATAHANDLER_TEST_UTIL_H_
#define VELA_DATAHANDLER_DATAHANDLER_TEST_UTIL_H_

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "component/ref_ptr.h"
#include "component/settings_store.h"
#include "datahandler/rule_statistics.h"
#include "gtest/gtest.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "testing/test_util.h"
#include "testing/trace_capture.h"
#include "vela/settings.h"

namespace vela::datahandler_test {

namespace fs = std::filesystem;

// The sample definitions of the source tree: 5 "<url>" and 5 "<hostname>"
// entries in Identifiers.xml.
inline constexpr uint32_t kSampleUrlRules = 5;
inline constexpr uint32_t kSampleHostnameRules = 5;

class ProductRoot {
 public:
  ProductRoot() {
    state = root_.Join("state");
    locks = root_.Join("locks");
    data = root_.Join("data");
    sources = root_.Join("defs");
    for (const std::string& dir : {state, locks, data}) fs::create_directories(dir);
    fs::copy(fs::path(testing::SourceDir()) / "examples" / "defs", sources, fs::copy_options::recursive);
    platform::SetEnv("VELA_STATE_DIR", state);
    platform::SetEnv("VELA_LOCK_DIR", locks);
  }

  std::u16string Wide(const std::string& path) const { return platform::Utf8ToUtf16(path); }
  std::string Database() const { return platform::JoinPath(data, "qtrw.dat"); }
  std::string Join(const std::string& name) const { return root_.Join(name); }

  // Files of the data directory whose names begin with "KVD".
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(data)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("KVD", 0) == 0) found.push_back(name);
    }
    return found;
  }

  std::string state, locks, data, sources;

 private:
  testing::TempDir root_;
};

// A statistic as stored, read through a store object of its own; nullopt
// when the key or the value is missing.
inline std::optional<uint32_t> StoredStatistic(const char16_t* name) {
  RefPtr<ISettingsStore> store;
  if (Failed(CreateSettingsStore(&store)) || !store) return std::nullopt;
  RefPtr<ISettingsManager> manager;
  if (Failed(store->QueryInterface(kSettingsManagerInterfaceId, manager.PutVoid()))) return std::nullopt;
  RefPtr<ISettingsKey> key;
  if (manager->OpenKey(kStatisticsKeyPath, key.Put()) != kFwSuccess) return std::nullopt;
  uint32_t value = 0;
  if (manager->GetValue(key.get(), name, &value) != kFwSuccess) return std::nullopt;
  return value;
}

// Collects the messages sent while it lives, every level enabled.
using testing::TraceCapture;

}  // namespace vela::datahandler_test

#endif  // VELA_DATAHANDLER_DATAHANDLER_TEST_UTIL_H_
