// The start-up step seen from a real process: a host (vela_framework_probe)
// loads a copy of VelaKupe.so from a product's program folder, which holds
// the ordinary framework beside it, while an isolated installation's
// framework lies in a silo directory that only the registry names. The
// host reports which bkLib.so was bound and what it was told.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "platform/registry.h"
#include "platform/unicode.h"
#include "testing/run_program.h"
#include "testing/test_util.h"
#include "vela/module_suffix.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

constexpr char kSilo[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
constexpr char kCoreKey[] =
    "Software\\Morvane\\Isolation\\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\\Brisk Core";

class IsolatedStartTest : public ::testing::Test {
 protected:
  IsolatedStartTest() {
    for (const std::string& dir : {program_, siloRoot_}) {
      fs::create_directories(dir);
      fs::copy_file(testing::ModuleDir() + "/bkLib" VELA_MODULE_SUFFIX, dir + "/bkLib" VELA_MODULE_SUFFIX);
    }
    fs::copy_file(testing::ModuleDir() + "/VelaKupe" VELA_MODULE_SUFFIX, program_ + "/VelaKupe" VELA_MODULE_SUFFIX);
  }

  void Register(platform::RegistryView view, const std::string& root) {
    ASSERT_EQ(platform::WriteRegistryString(view, platform::Utf8ToUtf16(kCoreKey), u"BKRootX64",
                                            platform::Utf8ToUtf16(root)),
              platform::RegistryStatus::kOk);
  }

  // The host's report; empty when it failed. Its environment is this
  // process's, changed for the call.
  std::map<std::string, std::string> Start() {
    testing::ScopedEnv framework("VELA_FRAMEWORK_DIR", std::nullopt);
    testing::ScopedEnv state("VELA_STATE_DIR", root_.Join("state"));
    testing::ScopedEnv trace("VELA_TRACE", "4:" + root_.Join("trace.txt"));
    const std::string command = "'" + testing::ToolDir() + "/vela_framework_probe' '" + program_ +
                                "/VelaKupe" VELA_MODULE_SUFFIX "'";
    const testing::RunResult run = testing::RunProgram(command, root_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::string> report;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return report;
  }

  testing::TempDir root_;
  const std::string program_ = root_.Join("product/program");
  const std::string siloRoot_ = root_.Join("silo/framework");
  const std::string ini_ = root_.Join("product/isolate.ini");
  const std::string registryDir_ = root_.Join("registry");
  testing::ScopedRegistry registry_{registryDir_, {"Software\\Morvane"}};
};

TEST_F(IsolatedStartTest, TheSilosFrameworkIsBoundInsteadOfTheOrdinaryOneAndToldItsSilo) {
  WriteFile(ini_, std::string("[isolation]\r\nsilo=") + kSilo + "\r\n");
  Register(platform::RegistryView::k32Bit, siloRoot_);
  auto report = Start();
  EXPECT_EQ(fs::path(report["bound"]), fs::path(siloRoot_ + "/bkLib" VELA_MODULE_SUFFIX));
  EXPECT_EQ(report["copies"], "1") << "a load by name found the bound copy";
  EXPECT_EQ(testing::NativePath(report["installation"]), testing::NativePath(siloRoot_));
  EXPECT_EQ(report["silo"], kSilo);
  EXPECT_EQ(report["hive"], "Software\\Morvane\\Isolation");
  EXPECT_EQ(report["view"], "512");
  EXPECT_EQ(testing::NativePath(report["state"]), testing::NativePath(root_.Join("state/silos/") + kSilo));
  // The framework traced what it was told; the lookup itself traced nothing.
  const std::string trace = testing::ReadFile(root_.Join("trace.txt"));
  EXPECT_NE(trace.find(std::string("#1 \"") + kSilo + "\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("#3 512(0x200)"), std::string::npos) << trace;
}

TEST_F(IsolatedStartTest, EachOutcomeOfTheLookupAsTheHostSeesIt) {
  const std::string silo = std::string("silo=") + kSilo + "\r\n";
  struct Case {
    const char* what;
    std::string ini;   // empty: no isolation file
    bool nativeEntry;  // the silo's root in the native view, else in the 32-bit view
    bool isolated;     // the silo's framework bound, else the ordinary one
    std::string silo, hive, view;
  } cases[] = {
      {"no isolation file anywhere above", "", false, false, "<none>", "<none>", "<none>"},
      {"Native64=1 reads the native view", "[isolation]\r\n" + silo + "Native64=1\r\n", true, true, kSilo,
       "Software\\Morvane\\Isolation", "0"},
      {"Native64=yes reads the 32-bit view", "[isolation]\r\n" + silo + "Native64=yes\r\n", true, false,
       kSilo, "Software\\Morvane\\Isolation", "512"},
      {"a hive missing from the registry is still passed on",
       "[isolation]\r\n" + silo + "reghive=Software\\Nowhere\r\n", false, false, kSilo, "Software\\Nowhere",
       "512"},
      {"a silo with a character that is no digit",
       "[isolation]\r\nsilo={0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FX}\r\n", false, false, "<none>", "<none>",
       "<none>"},
      {"a line siloX= matches silo", std::string("[isolation]\r\nsiloX=") + kSilo + "\r\n", false, true,
       kSilo, "Software\\Morvane\\Isolation", "512"},
  };
  for (const Case& c : cases) {
    fs::remove(ini_);
    registry_.Clear();
    if (!c.ini.empty()) WriteFile(ini_, c.ini);
    Register(c.nativeEntry ? platform::RegistryView::kNative : platform::RegistryView::k32Bit, siloRoot_);
    auto report = Start();
    EXPECT_EQ(fs::path(report["bound"]), fs::path((c.isolated ? siloRoot_ : program_) + "/bkLib" VELA_MODULE_SUFFIX))
        << c.what;
    EXPECT_EQ(report["copies"], "1") << c.what;
    EXPECT_EQ(report["silo"], c.silo) << c.what;
    EXPECT_EQ(report["hive"], c.hive) << c.what;
    EXPECT_EQ(report["view"], c.view) << c.what;
  }
}

}  // namespace
}  // namespace vela
