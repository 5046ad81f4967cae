// kovac install run as a program: a product root in a temporary directory,
// the framework's components from the build, the real settings store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/system.h"
#ifndef _WIN32
#include "testing/pseudo_terminal.h"
#endif
#include "testing/run_program.h"
#include "testing/test_util.h"
#include "vela/module_suffix.h"

namespace vela {
namespace {

namespace fs = std::filesystem;

using testing::RunResult;

class KovacInstallTest : public ::testing::Test {
 protected:
  KovacInstallTest() {
    fs::create_directories(data_);
    fs::copy(fs::path(testing::SourceDir()) / "examples" / "defs", sources_, fs::copy_options::recursive);
    platform::SetEnv("VELA_STATE_DIR", dir_.Join("state"));
    platform::SetEnv("VELA_LOCK_DIR", dir_.Join("state"));
  }

  RunResult Kovac(const std::string& arguments, const std::string& environment = "") {
    return testing::RunProgram(environment + " '" + testing::ToolDir() + "/kovac' " + arguments, dir_.path());
  }
  std::string InstallArguments() const { return "install '" + sources_ + "' '" + data_ + "'"; }
  std::string Database() const { return data_ + "/qtrw.dat"; }

  testing::TempDir dir_;
  std::string sources_ = dir_.Join("defs");
  std::string data_ = dir_.Join("data");
};

TEST_F(KovacInstallTest, InstallsTheSamplesAndPrintsTheStoredStatistics) {
  const RunResult run = Kovac(InstallArguments());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("status 0x00000000 installed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("AntiPhishingConfigNumURLRules 5\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("AntiPhishingConfigNumHostnameRules 5\n"), std::string::npos) << run.out;
  const RunResult verify = Kovac("verify '" + Database() + "'");
  EXPECT_EQ(verify.status, 0) << verify.err;
  for (const auto& entry : fs::directory_iterator(data_)) {
    EXPECT_EQ(entry.path().filename(), "qtrw.dat");  // no temporary file left
  }
}

#ifndef _WIN32  // pseudo-terminals: POSIX alone
// On a terminal the install's compile draws its progress line on stderr
// and wipes it before the results, which go to stdout; without a terminal
// stderr stays empty. The line's delay is set to none: the samples compile
// in far less than the usual second.
TEST_F(KovacInstallTest, ShowsTheCompileProgressOnlyOnATerminal) {
  const std::string kovac = "'" + testing::ToolDir() + "/kovac' " + InstallArguments();
  const std::string command = "env VELA_PROGRESS_DELAY_MS=0 " + kovac;
  const RunResult terminal = testing::RunWithTerminal(command, dir_.path());
  ASSERT_EQ(terminal.status, 0) << terminal.out << terminal.err;
  EXPECT_EQ(terminal.out.rfind("status 0x00000000 installed\n", 0), 0u) << terminal.out;
  EXPECT_EQ(terminal.err.rfind("\rcompiling: reading Identifiers.xml, 0% of the rule sources read", 0), 0u)
      << terminal.err;
  EXPECT_EQ(terminal.err.find('\n'), std::string::npos) << terminal.err;
  ASSERT_FALSE(terminal.err.empty());
  EXPECT_EQ(terminal.err.back(), '\r') << "the line is wiped";

  // Nor while the traces go to the terminal: the two would run into each other.
  const RunResult traced = testing::RunWithTerminal("env VELA_PROGRESS_DELAY_MS=0 VELA_TRACE=4 " + kovac, dir_.path());
  ASSERT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(traced.err.find("compiling: "), std::string::npos) << traced.err;
  EXPECT_NE(traced.err.find(" info WAXDataHandler #40 "), std::string::npos) << traced.err;

  const RunResult plain = testing::RunProgram(command, dir_.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out.rfind("status 0x00000000 installed\n", 0), 0u) << plain.out;
}
#endif  // _WIN32

TEST_F(KovacInstallTest, AFailedInstallSaysSoAndKeepsTheDatabase) {
  ASSERT_EQ(Kovac(InstallArguments()).status, 0);
  const std::string installed = testing::ReadFile(Database());
  fs::remove(fs::path(sources_) / "Resources.xml");
  const RunResult run = Kovac(InstallArguments());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("status 0x8000FFFF failed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("AntiPhishingConfigNumURLRules 5\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "kovac: install failed: the database was not installed: the compile failed: "
                     "Missing file Resources.xml\n");
  EXPECT_EQ(testing::ReadFile(Database()), installed);
}

TEST_F(KovacInstallTest, RefusesWithoutADataDirectoryOrTheFramework) {
  RunResult run = Kovac("install '" + sources_ + "' '" + dir_.Join("nowhere") + "'");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no such data directory"), std::string::npos) << run.err;

  // A copy of the tool with no framework library beside it, in ../lib/vela
  // or ../lib.
  fs::create_directories(dir_.Join("lonely/bin"));
#ifdef _WIN32
  fs::copy_file(testing::ToolDir() + "/kovac.exe", dir_.Join("lonely/bin/kovac.exe"));
  {
    testing::ScopedEnv noFramework("VELA_FRAMEWORK_DIR", "");
    run = testing::RunProgram("'" + dir_.Join("lonely/bin/kovac") + "' " + InstallArguments(), dir_.path());
  }
#else
  fs::copy_file(testing::ToolDir() + "/kovac", dir_.Join("lonely/bin/kovac"));
  run = testing::RunProgram("env -u VELA_FRAMEWORK_DIR '" + dir_.Join("lonely/bin/kovac") + "' " + InstallArguments(),
                            dir_.path());
#endif
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("bkLib" VELA_MODULE_SUFFIX), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(Database()));

  EXPECT_EQ(Kovac("install '" + sources_ + "'").status, 2);  // DATA_DIR missing
}

}  // namespace
}  // namespace vela
