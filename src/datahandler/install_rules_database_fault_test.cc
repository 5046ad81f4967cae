// InstallRulesDatabase with one file operation of the process failed at a
// time: every open, read, write, flush, rename, delete, directory flush and
// lock of one install, the compiler's, SQLite's (the statistics) and the
// event journal's alike (testing/fault_injection.h). After each failure the
// install must have said so unless it completed anyway, "qtrw.dat" must be
// the old or the new database and load, no temporary file may be left, and
// the next install without a fault must succeed.
//
// CTest runs a sample of the calls; VELA_FAULT_SAMPLE=all walks every one.
#include <filesystem>
#include <string>
#include <vector>

#include "datahandler/datahandler_test_util.h"
#include "datahandler/install_rules_database.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "gtest/gtest.h"
#include "platform/unicode.h"
#include "testing/fault_injection.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::Counting;
using testing::FaultInjector;
using testing::FileOp;

constexpr size_t kDefaultSample = 60;

bool Loads(const std::string& path) {
  Configuration configuration;
  IndicatorsData indicators;
  ConfigurationMgr loader;
  return loader.LoadConfigFile(platform::Utf8ToUtf16(path), &configuration, &indicators);
}

class InstallRulesDatabaseFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FaultInjector::Available());
    update_ = root_.Join("update");
    fs::copy(fs::path(testing::SourceDir()) / "examples" / "defs-update", update_);
    ASSERT_EQ(Install(root_.sources), kOk);
    old_ = testing::ReadFile(root_.Database());
  }

  Result Install(const std::string& sources) {
    return InstallRulesDatabase(nullptr, root_.Wide(sources), root_.Wide(root_.data));
  }

  // The old database back in place, nothing else in the data directory.
  void Restore() {
    for (const auto& entry : fs::directory_iterator(root_.data)) fs::remove_all(entry.path());
    testing::WriteFile(root_.Database(), old_);
  }

  // The update installed with the injector counting: its result.
  Result FaultedInstall(uint64_t failAt) {
    injector_.Reset(failAt);
    Counting counting(&injector_);
    return Install(update_);
  }

  datahandler_test::ProductRoot root_;
  std::string update_;
  std::string old_;
  FaultInjector injector_;
};

TEST_F(InstallRulesDatabaseFaultTest, NoFailedFileOperationLosesTheDatabaseOrPassesForSuccess) {
  // The calls of one install, and the database it installs.
  Restore();
  ASSERT_EQ(FaultedInstall(0), kOk);
  const std::vector<int> points = injector_.points();
  const std::string updated = testing::ReadFile(root_.Database());
  ASSERT_NE(updated, old_);
  for (FileOp op : {FileOp::kOpen, FileOp::kRead, FileOp::kWrite, FileOp::kFlush, FileOp::kRename,
                    FileOp::kDelete, FileOp::kDirectoryFlush, FileOp::kLock}) {
    EXPECT_GT(injector_.callsOf(op), 0u) << "an install makes " << testing::FileOpName(op) << " calls";
  }

  uint64_t injected = 0;
  uint64_t reported = 0;
  uint64_t failedSteps = 0;
  for (uint64_t failAt : testing::WalkCalls(points, kDefaultSample)) {
    if (testing::WalkOutOfTime()) break;
    Restore();
    const Result r = FaultedInstall(failAt);
    const auto fault = injector_.injected();
    if (!fault) continue;  // this install took another way, with fewer calls
    if (testing::WalkVerbose()) std::printf("%s; result %08X\n", fault->ToString().c_str(), static_cast<uint32_t>(r));
    ++injected;
    const int failuresBefore = testing::FailuresSoFar();
    if (Failed(r)) ++reported;
    SCOPED_TRACE(fault->ToString() + ", install returned " + std::to_string(static_cast<uint32_t>(r)));

    const std::string installed = testing::ReadFile(root_.Database());
    EXPECT_TRUE(installed == old_ || installed == updated) << "the old database or the new one";
    EXPECT_TRUE(Loads(root_.Database()));
    if (Succeeded(r)) {
      EXPECT_EQ(installed, updated) << "a success installed the update";
    }
    if (fault->op == FileOp::kFlush) {
      EXPECT_TRUE(Failed(r)) << "an unflushed database is no success";
    }
    EXPECT_TRUE(root_.TempFiles().empty());

    // The next install without a fault.
    EXPECT_EQ(Install(update_), kOk);
    EXPECT_EQ(testing::ReadFile(root_.Database()), updated);
    EXPECT_TRUE(root_.TempFiles().empty());
    if (testing::FailuresSoFar() == failuresBefore) continue;
    std::printf("the failed call of %s came from:\n%s", fault->ToString().c_str(), fault->Callers().c_str());
    ++failedSteps;
    if (!testing::WalkKeepsGoing()) break;
  }
  std::printf("%llu calls of one install, %llu failed one at a time, %llu reported as failures\n",
              static_cast<unsigned long long>(points.size()), static_cast<unsigned long long>(injected),
              static_cast<unsigned long long>(reported));
  EXPECT_TRUE(injected > 0 || testing::WalkOutOfTime());
  testing::RecordFigure("fault_calls", points.size());
  testing::RecordFigure("faults_injected", injected);
  testing::RecordFigure("fault_steps_failed", failedSteps);
}

}  // namespace
}  // namespace vela
