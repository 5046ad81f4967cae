// The installed tree: `cmake --install` into a temporary prefix, then the
// installed tools run as a user runs them, without VELA_FRAMEWORK_DIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/run_program.h"
#include "testing/test_util.h"
#include "vela/module_suffix.h"

#ifndef VELA_CMAKE_COMMAND
#define VELA_CMAKE_COMMAND "cmake"
#endif

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class InstalledTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const std::string build = fs::path(testing::ToolDir()).parent_path().string();
    const RunResult run = testing::RunProgram(
        std::string("'") + VELA_CMAKE_COMMAND + "' --install '" + build + "' --prefix '" + Prefix() + "'",
        dir_->path());
    installStatus_ = run.status;
    installOutput_ = run.out + run.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Prefix() { return dir_->Join("usr"); }

  void SetUp() override { ASSERT_EQ(installStatus_, 0) << installOutput_; }

  // Runs an installed tool from a scratch folder, VELA_FRAMEWORK_DIR unset.
  RunResult Installed(const std::string& command, const std::string& environment = "") {
    return testing::RunProgram("cd '" + scratch_.path() + "' && env -u VELA_FRAMEWORK_DIR VELA_STATE_DIR='" +
                                   scratch_.Join("state") + "' VELA_LOCK_DIR='" + scratch_.Join("state") + "' " +
                                   environment + " '" + Prefix() + "/bin/" + command,
                               scratch_.path());
  }
  // kovac install of the installed examples into a new data folder.
  RunResult InstallExamples(const std::string& environment) {
    fs::create_directories(scratch_.Join("data"));
    return Installed("kovac' install '" + Examples() + "/defs' '" + scratch_.Join("data") + "'", environment);
  }
  static std::string Examples() { return Prefix() + "/share/vela/examples"; }

  static testing::TempDir* dir_;
  static int installStatus_;
  static std::string installOutput_;
  testing::TempDir scratch_;
};

testing::TempDir* InstalledTreeTest::dir_ = nullptr;
int InstalledTreeTest::installStatus_ = -1;
std::string InstalledTreeTest::installOutput_;

TEST_F(InstalledTreeTest, HoldsTheToolsTheModulesAndTheExamplesOnly) {
  EXPECT_EQ(Names(Prefix() + "/bin"), (std::set<std::string>{"kovac", "kupe-session"}));
  EXPECT_EQ(Names(Prefix() + "/lib/vela"),
            (std::set<std::string>{"VelaKupe" VELA_MODULE_SUFFIX, "bkLib" VELA_MODULE_SUFFIX, "bkSet" VELA_MODULE_SUFFIX, "bkGEvt" VELA_MODULE_SUFFIX, "bkGLog" VELA_MODULE_SUFFIX, "bkVrTrst" VELA_MODULE_SUFFIX,
                                   "SignaDCD" VELA_MODULE_SUFFIX, "SgKpCbk" VELA_MODULE_SUFFIX}));
  EXPECT_EQ(Names(Prefix()), (std::set<std::string>{"bin", "lib", "share"}));
  EXPECT_EQ(Names(Prefix() + "/lib"), (std::set<std::string>{"vela"}));
  EXPECT_TRUE(fs::is_regular_file(Examples() + "/defs/Identifiers.xml"));
  EXPECT_TRUE(fs::is_regular_file(Examples() + "/defs-update/Identifiers.xml"));
}

TEST_F(InstalledTreeTest, KovacInstallsAndTracesTheInstallAsReadableLines) {
  const RunResult run = InstallExamples("VELA_TRACE='4:" + scratch_.Join("trace.txt") + "'");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("status 0x00000000 installed"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::is_regular_file(scratch_.Join("data/qtrw.dat")));

  const std::regex start(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+:\d+ info WAXDataHandler #40 install of the rules database starts: ".*/defs" ".*/data")");
  const std::regex end(R"(.*Z \d+:\d+ info WAXDataHandler #58 install of the rules database ends: 0\(0x0\))");
  const std::vector<std::string> lines = Lines(testing::ReadFile(scratch_.Join("trace.txt")));
  EXPECT_TRUE(
      std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, start); }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, end); }));
}

TEST_F(InstalledTreeTest, KovacTracesTheInstallAsJsonLines) {
  const RunResult run = InstallExamples("VELA_TRACE='4:json:" + scratch_.Join("trace.jsonl") + "'");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = Lines(testing::ReadFile(scratch_.Join("trace.jsonl")));
  ASSERT_FALSE(lines.empty());
  bool started = false;
  for (const std::string& line : lines) {
    const nlohmann::json j = nlohmann::json::parse(line);  // every line is one object
    if (j["module"] != "WAXDataHandler" || j["number"] != 40) continue;
    started = true;
    EXPECT_EQ(j["level"], "info");
    EXPECT_EQ(j["messageId"], "{5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E01}");
    EXPECT_EQ(j["text"], "install of the rules database starts");
    EXPECT_EQ(j["arguments"], (nlohmann::json{Examples() + "/defs", scratch_.Join("data")}));
    EXPECT_TRUE(
        std::regex_match(j["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  }
  EXPECT_TRUE(started) << lines.size() << " lines";
}

TEST_F(InstalledTreeTest, KupeSessionPlaysASessionFromTheInstalledModules) {
  const RunResult run = Installed("kupe-session' --root '" + scratch_.Join("product") + "' --json");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const nlohmann::json summary = nlohmann::json::parse(run.out);
  EXPECT_EQ(summary["laidOut"], true);
  EXPECT_EQ(summary["missingModules"], nlohmann::json::array());
  EXPECT_EQ(summary["outcome"]["success"], true);
  EXPECT_TRUE(fs::is_regular_file(scratch_.Join("product/framework/VelaKupe" VELA_MODULE_SUFFIX)));
}

}  // namespace
}  // namespace vela
