// The update engine killed in the middle of a transfer: kupe-session, the
// engine's side, is killed with SIGKILL while it unpacks and while it packs
// the definitions, and a new session on the same root must recover with no
// definition file lost.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/run_program.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

constexpr char kPackageName[] = "VelaDefs.vlz";

std::set<std::string> PackageEntries(const std::string& path) {
  std::set<std::string> names;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (z == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.insert(zip_get_name(z, i, 0));
  zip_discard(z);
  return names;
}

std::set<std::string> FileNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The definition sources among `names` (what a pack takes).
std::set<std::string> Definitions(const std::set<std::string>& names) {
  std::set<std::string> found;
  for (const std::string& name : names) {
    const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
    if (ext == ".xml" || ext == ".ccs") found.insert(name);
  }
  return found;
}

class KupeSessionCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteLargeUpdate(large_, 250000, 50);
    testing::WriteLargeUpdate(larger_, 250000, 51);
    expected_ = Definitions(FileNames(large_));
  }

  std::string Command(const std::string& arguments) const {
    return "'" + testing::ToolDir() + "/kupe-session' --root '" + root_ + "' " + arguments;
  }
  RunResult Session(const std::string& arguments) { return testing::RunProgram(Command(arguments), dir_.path()); }

  // Starts a session and kills it with SIGKILL as soon as `phase` holds for
  // the definitions directory; true when the kill landed in that phase.
  bool KillWhen(const std::string& updateFrom, const std::function<bool()>& phase) {
    const std::string tool = testing::ToolDir() + "/kupe-session";
    std::vector<std::string> args = {tool, "--root", root_};
    if (!updateFrom.empty()) args.insert(args.end(), {"--update-from", updateFrom});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(tool.c_str(), argv.data());
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool landed = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (phase()) {
        landed = true;
        break;
      }
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) return false;  // ended first
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return landed;
  }

  std::string Defs() const { return root_ + "/definitions"; }
  std::string Package() const { return Defs() + "/" + kPackageName; }

  // The state a session left: the package holds every definition, none is
  // loose, and the installed database loads.
  void ExpectWhole(const std::set<std::string>& definitions) {
    EXPECT_EQ(PackageEntries(Package()), definitions);
    EXPECT_TRUE(Definitions(FileNames(Defs())).empty()) << "nothing loose";
    const RunResult verify = testing::RunProgram(
        "'" + testing::ToolDir() + "/kovac' verify '" + root_ + "/data/qtrw.dat'", dir_.path());
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  }

  testing::TempDir dir_;
  std::string root_ = dir_.Join("root");
  std::string large_ = dir_.Join("large");
  std::string larger_ = dir_.Join("larger");
  std::set<std::string> expected_;
};

TEST_F(KupeSessionCrashTest, AKillDuringUnpackOrPackLosesNoDefinition) {
  // A product whose package holds the large set.
  RunResult run = Session("--update-from '" + large_ + "'");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ExpectWhole(expected_);

  // Killed while files come out of the package: the package is whole still.
  ASSERT_TRUE(KillWhen("", [&] {
    return fs::exists(Package()) && !Definitions(FileNames(Defs())).empty();
  })) << "the kill landed in the unpack";
  EXPECT_EQ(PackageEntries(Package()), expected_) << "the package is whole";
  run = Session("--update-from '" + large_ + "'");
  EXPECT_EQ(run.status, 0) << "recovered through a full download\n" << run.out << run.err;
  ExpectWhole(expected_);

  // Killed while the archive is written: every definition is still loose.
  ASSERT_TRUE(KillWhen(larger_, [&] {
    for (const std::string& name : FileNames(Defs())) {
      if (name.rfind(std::string(kPackageName) + ".", 0) == 0) return true;  // the archive being written
    }
    return false;
  })) << "the kill landed in the pack";
  EXPECT_EQ(Definitions(FileNames(Defs())), expected_) << "every definition is loose";
  run = Session("--update-from '" + larger_ + "'");
  EXPECT_EQ(run.status, 0) << "recovered through a full download\n" << run.out << run.err;
  ExpectWhole(expected_);
}

}  // namespace
}  // namespace vela
