// The installed tree: `cmake --install` into a temporary prefix, then the
// installed tools run as a user runs them, without VELA_FRAMEWORK_DIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/run_program.h"
#include "testing/test_util.h"
#include "vela/module_suffix.h"

#ifdef _WIN32
// A string literal, so that it joins its neighbours at compile time: "kovac" VELA_PROGRAM_SUFFIX
// becomes "kovac.exe" here.
#define VELA_PROGRAM_SUFFIX ".exe"
#else
// Empty, but still a literal, so the same joined strings compile on systems without a suffix.
#define VELA_PROGRAM_SUFFIX ""
#endif

#ifndef VELA_CMAKE_COMMAND
// Without a path from the build, the shell looks cmake up by its name.
#define VELA_CMAKE_COMMAND "cmake"
#endif

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

// A set compares without regard to the order of directory_iterator, which is unspecified.
// Subfolders are not entered, and a missing folder throws, which fails the test.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// getline drops the "\n" and adds no empty line after the last one: "a\nb\n" gives two lines, and
// so does "a\nb".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Installs once for the suite and keeps the outcome in static members, since googletest builds a
// new fixture object for each test. scratch_ is an ordinary member for the same reason: one test's
// state, data and trace files do not reach the next.
class InstalledTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made before the environment is looked at, so that both ways through leave a folder for
    // TearDownTestSuite to delete.
    dir_ = new testing::TempDir();
    // A cross build's tree is installed by the build machine's cmake before
    // the test (the test fixture installed_tree_setup), into this prefix.
    if (const char* installed = std::getenv("VELA_INSTALLED_PREFIX"); installed != nullptr && *installed != 0) {
      prefix_ = installed;
      installStatus_ = 0;
      return;
    }
    prefix_ = dir_->Join("usr");
    // The build tree is the parent of the folder that holds the built tools.
    const std::string build = fs::path(testing::ToolDir()).parent_path().string();
    const RunResult run = testing::RunProgram(
        std::string("'") + VELA_CMAKE_COMMAND + "' --install '" + build + "' --prefix '" + Prefix() + "'",
        dir_->path());
    // Kept, not asserted here: SetUp reports it with the installer's output.
    installStatus_ = run.status;
    installOutput_ = run.out + run.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Prefix() { return prefix_; }

  // A fatal failure here keeps googletest from running the test's body, so a failed install shows
  // as itself and not as missing files.
  void SetUp() override { ASSERT_EQ(installStatus_, 0) << installOutput_; }

  // Runs an installed tool from a scratch folder, VELA_FRAMEWORK_DIR unset,
  // with VELA_TRACE set to `trace` when it is given.
  RunResult Installed(const std::string& command, const std::string& trace = "") {
#ifdef _WIN32
    // Windows' shell sets no variables for one command: they are this
    // process's, changed for the call.
    testing::ScopedEnv framework("VELA_FRAMEWORK_DIR", std::nullopt);
    testing::ScopedEnv state("VELA_STATE_DIR", scratch_.Join("state"));
    testing::ScopedEnv lock("VELA_LOCK_DIR", scratch_.Join("state"));
    // Stays empty without a trace, which leaves VELA_TRACE as the process has it. These objects
    // live until the function returns, so they cover the run.
    std::optional<testing::ScopedEnv> traced;
    if (!trace.empty()) traced.emplace("VELA_TRACE", trace);
    // With /d, cd changes the drive too. `command` closes the quote opened before the prefix, as
    // on the other systems.
    return testing::RunProgram("cd /d '" + scratch_.path() + "' && '" + Prefix() + "/bin/" + command,
                               scratch_.path());
#else
    const std::string environment = trace.empty() ? "" : "VELA_TRACE='" + trace + "'";
    // The quote opened before the prefix is closed inside `command`: callers pass the program's
    // name, a closing quote, then the arguments. That keeps a prefix with blanks in one word.
    return testing::RunProgram("cd '" + scratch_.path() + "' && env -u VELA_FRAMEWORK_DIR VELA_STATE_DIR='" +
                                   scratch_.Join("state") + "' VELA_LOCK_DIR='" + scratch_.Join("state") + "' " +
                                   environment + " '" + Prefix() + "/bin/" + command,
                               scratch_.path());
#endif
  }
  // kovac install of the installed examples into a new data folder.
  RunResult InstallExamples(const std::string& trace) {
    fs::create_directories(scratch_.Join("data"));
    return Installed("kovac" VELA_PROGRAM_SUFFIX "' install '" + Examples() + "/defs' '" + scratch_.Join("data") + "'",
                     trace);
  }
  static std::string Examples() { return Prefix() + "/share/vela/examples"; }

  static testing::TempDir* dir_;
  static std::string prefix_;
  static int installStatus_;
  static std::string installOutput_;
  testing::TempDir scratch_;
};

testing::TempDir* InstalledTreeTest::dir_ = nullptr;
std::string InstalledTreeTest::prefix_;
// Not 0 until an install has been recorded, so SetUp cannot pass on the initial value.
int InstalledTreeTest::installStatus_ = -1;
std::string InstalledTreeTest::installOutput_;

TEST_F(InstalledTreeTest, HoldsTheToolsTheModulesAndTheExamplesOnly) {
  // Whole sets are compared, so an extra file fails as a missing one does. A new tool or module
  // must be added to these lists.
  EXPECT_EQ(Names(Prefix() + "/bin"),
            (std::set<std::string>{"kovac" VELA_PROGRAM_SUFFIX, "kupe-session" VELA_PROGRAM_SUFFIX}));
  EXPECT_EQ(Names(Prefix() + "/lib/vela"),
            (std::set<std::string>{"VelaKupe" VELA_MODULE_SUFFIX, "bkLib" VELA_MODULE_SUFFIX, "bkSet" VELA_MODULE_SUFFIX, "bkGEvt" VELA_MODULE_SUFFIX, "bkGLog" VELA_MODULE_SUFFIX, "bkVrTrst" VELA_MODULE_SUFFIX,
                                   "SignaDCD" VELA_MODULE_SUFFIX, "SgKpCbk" VELA_MODULE_SUFFIX}));
  // A further top folder, such as one for headers, fails here.
  EXPECT_EQ(Names(Prefix()), (std::set<std::string>{"bin", "lib", "share"}));
  EXPECT_EQ(Names(Prefix() + "/lib"), (std::set<std::string>{"vela"}));
  EXPECT_TRUE(fs::is_regular_file(Examples() + "/defs/Identifiers.xml"));
  EXPECT_TRUE(fs::is_regular_file(Examples() + "/defs-update/Identifiers.xml"));
}

TEST_F(InstalledTreeTest, KovacInstallsAndTracesTheInstallAsReadableLines) {
  const RunResult run = InstallExamples("4:" + scratch_.Join("trace.txt"));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("status 0x00000000 installed"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::is_regular_file(scratch_.Join("data/qtrw.dat")));

  // regex_match needs the whole line to fit, so the pattern spells out the time, the two numbers,
  // the level and both quoted paths. [/\\] takes the separator of either system.
  const std::regex start(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+:\d+ info WAXDataHandler #40 install of the rules database starts: ".*[/\\]defs" ".*[/\\]data")");
  // The time is left loose, its form being checked by the start pattern. The escaped parentheses
  // are literal: a successful install ends in 0(0x0).
  const std::regex end(R"(.*Z \d+:\d+ info WAXDataHandler #58 install of the rules database ends: 0\(0x0\))");
  const std::vector<std::string> lines = Lines(testing::ReadFile(scratch_.Join("trace.txt")));
  EXPECT_TRUE(
      std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, start); }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, end); }));
}

TEST_F(InstalledTreeTest, KovacTracesTheInstallAsJsonLines) {
  const RunResult run = InstallExamples("4:json:" + scratch_.Join("trace.jsonl"));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = Lines(testing::ReadFile(scratch_.Join("trace.jsonl")));
  ASSERT_FALSE(lines.empty());
  // The loop skips other records, so without this flag a trace that lacks the start record would
  // pass unchecked.
  bool started = false;
  for (const std::string& line : lines) {
    // parse throws on malformed text, which fails the test.
    const nlohmann::json j = nlohmann::json::parse(line);  // every line is one object
    if (j["module"] != "WAXDataHandler" || j["number"] != 40) continue;
    started = true;
    EXPECT_EQ(j["level"], "info");
    EXPECT_EQ(j["messageId"], "{5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E01}");
    EXPECT_EQ(j["text"], "install of the rules database starts");
    // Two plain strings in braces make a JSON array, not an object. They must equal the paths
    // InstallExamples passed, character for character.
    EXPECT_EQ(j["arguments"], (nlohmann::json{Examples() + "/defs", scratch_.Join("data")}));
    EXPECT_TRUE(
        std::regex_match(j["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  }
  EXPECT_TRUE(started) << lines.size() << " lines";
}

TEST_F(InstalledTreeTest, KupeSessionPlaysASessionFromTheInstalledModules) {
  const RunResult run = Installed("kupe-session" VELA_PROGRAM_SUFFIX "' --root '" + scratch_.Join("product") + "' --json");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The whole of standard output is parsed, so with --json the tool may print nothing there
  // besides the summary.
  const nlohmann::json summary = nlohmann::json::parse(run.out);
  EXPECT_EQ(summary["laidOut"], true);
  // Empty although VELA_FRAMEWORK_DIR is unset: the tool has to find the modules from its own
  // place in the prefix.
  EXPECT_EQ(summary["missingModules"], nlohmann::json::array());
  EXPECT_EQ(summary["outcome"]["success"], true);
  EXPECT_TRUE(fs::is_regular_file(scratch_.Join("product/framework/VelaKupe" VELA_MODULE_SUFFIX)));
}

}  // namespace
}  // namespace vela
