// The installed database under load, with real processes: one installer
// process installs two different rule sets in turn, as update sessions do,
// while four reader processes, as the product's other processes do, each
// take "LockKOVAConfig", load qtrw.dat with ConfigurationMgr::LoadConfigFile,
// check that it is one of the two databases, let the lock go and start
// again. In the second form the installer is killed at random moments and a
// new one started. Loads, installs and failures are counted; there must be
// no failure.
//
// VELA_LOAD_SECONDS: how long each form runs (default 2; the reliability
// sweep runs them longer). Each form also runs until a few installs are done.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datahandler/datahandler_test_util.h"
#include "datahandler/install_rules_database.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/unicode.h"
#include "testing/child_process.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using datahandler_test::ProductRoot;
using testing::ChildProcess;

constexpr char kLockName[] = "LockKOVAConfig";
constexpr int kReaders = 4;
// Installs each form waits for, however long the duration: enough for the
// readers to meet both databases.
constexpr int kLeastInstalls = 4;
constexpr auto kLongestRun = std::chrono::minutes(10);

std::chrono::milliseconds Duration() {
  const char* text = std::getenv("VELA_LOAD_SECONDS");
  const double seconds = text != nullptr && *text != '\0' ? std::atof(text) : 2.0;
  return std::chrono::milliseconds(static_cast<int64_t>(std::max(seconds, 0.1) * 1000));
}

// One byte appended to `path` per event, so that a count survives a kill.
void Tally(const std::string& path, char mark) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, &mark, 1) != 1) {
    // A lost mark shows as a count too low; the test then says so.
  }
  close(fd);
}

size_t CountOf(const std::string& path, char mark) {
  const std::string text = testing::ReadFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), mark));
}

// What one reader did, as it reports it on leaving.
struct ReaderReport {
  uint64_t loads = 0, first = 0, second = 0, failures = 0;
  std::string firstFailure;
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(testing::SourceDir() + "/examples/defs-update", second_);
    ASSERT_EQ(Install(second_), kOk);
    databaseB_ = testing::ReadFile(root_.Database());
    ASSERT_EQ(Install(root_.sources), kOk);
    databaseA_ = testing::ReadFile(root_.Database());
    ASSERT_NE(databaseA_, databaseB_) << "the two rule sets give different databases";
  }

  Result Install(const std::string& sources) {
    return InstallRulesDatabase(nullptr, root_.Wide(sources), root_.Wide(root_.data));
  }

  // Installs the two rule sets in turn, the first installed last, until the
  // process is killed or the stop file appears; one mark per install in the
  // tally ('o' installed, 'x' failed), so that the turns go on from one
  // installer process to the next.
  std::unique_ptr<ChildProcess> StartInstaller() {
    return std::make_unique<ChildProcess>([this] {
      while (!platform::Exists(stopFile_)) {
        const bool second = CountOf(installs_, 'o') % 2 == 0;
        Tally(installs_, Install(second ? second_ : root_.sources) == kOk ? 'o' : 'x');
      }
      return 0;
    });
  }

  // Reads until the stop file appears, then writes its report.
  std::unique_ptr<ChildProcess> StartReader(int index) {
    return std::make_unique<ChildProcess>([this, index] {
      ReaderReport report;
      while (!platform::Exists(stopFile_)) ReadOnce(&report);
      std::ostringstream out;
      out << report.loads << " " << report.first << " " << report.second << " " << report.failures << " "
          << report.firstFailure;
      testing::WriteFile(ReportPath(index), out.str());
      return report.failures == 0 ? 0 : 1;
    });
  }

  // One read as the product's other processes read: under the lock, the
  // whole file loaded.
  void ReadOnce(ReaderReport* report) {
    auto fail = [report](const std::string& why) {
      if (report->failures++ == 0) report->firstFailure = why;
    };
    platform::NamedLock lock(kLockName);
    if (!lock.Acquire(30000)) return fail("the lock was not had in 30 s");
    std::string contents;
    Configuration configuration;
    IndicatorsData indicators;
    ConfigurationMgr loader;
    const bool read = platform::ReadWholeFile(root_.Database(), &contents);
    const bool loaded = loader.LoadConfigFile(root_.Wide(root_.Database()), &configuration, &indicators);
    lock.Release();
    ++report->loads;
    if (!read) return fail("no database");
    if (!loaded) return fail("the database does not load");
    if (contents == databaseA_) {
      ++report->first;
    } else if (contents == databaseB_) {
      ++report->second;
    } else {
      fail("a database that is neither of the two");
    }
  }

  std::string ReportPath(int index) const { return root_.Join("reader-" + std::to_string(index)); }

  // Stops the readers and sums their reports.
  ReaderReport StopReaders(std::vector<std::unique_ptr<ChildProcess>>* readers) {
    testing::WriteFile(stopFile_, "");
    ReaderReport sum;
    for (size_t i = 0; i < readers->size(); ++i) {
      EXPECT_EQ((*readers)[i]->Wait(60000), 0) << "reader " << i;
      ReaderReport r;
      std::istringstream in(testing::ReadFile(ReportPath(static_cast<int>(i))));
      in >> r.loads >> r.first >> r.second >> r.failures;
      std::getline(in, r.firstFailure);
      EXPECT_GT(r.loads, 0u) << "reader " << i << " never loaded";
      EXPECT_EQ(r.failures, 0u) << "reader " << i << ":" << r.firstFailure;
      sum.loads += r.loads;
      sum.first += r.first;
      sum.second += r.second;
      sum.failures += r.failures;
    }
    return sum;
  }

  std::vector<std::unique_ptr<ChildProcess>> StartReaders() {
    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (int i = 0; i < kReaders; ++i) readers.push_back(StartReader(i));
    return readers;
  }

  // Until the duration is over and the installs are enough.
  bool Running(Clock::time_point start) const {
    const auto elapsed = Clock::now() - start;
    if (elapsed > kLongestRun) return false;
    return elapsed < Duration() || CountOf(installs_, 'o') < kLeastInstalls;
  }

  ProductRoot root_;
  std::string second_ = root_.Join("defs-update");
  std::string databaseA_, databaseB_;
  std::string stopFile_ = root_.Join("stop");
  std::string installs_ = root_.Join("installs");
};

TEST_F(LoadTest, ReadersUnderTheLockAlwaysLoadOneOfTheTwoDatabases) {
  auto readers = StartReaders();
  auto installer = StartInstaller();
  const auto start = Clock::now();
  while (Running(start)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const ReaderReport sum = StopReaders(&readers);
  EXPECT_EQ(installer->Wait(120000), 0);

  const size_t installs = CountOf(installs_, 'o');
  const size_t failedInstalls = CountOf(installs_, 'x');
  std::printf("load: %llu loads (%llu of the first database, %llu of the second), %zu installs, "
              "%llu failed loads, %zu failed installs\n",
              static_cast<unsigned long long>(sum.loads), static_cast<unsigned long long>(sum.first),
              static_cast<unsigned long long>(sum.second), installs,
              static_cast<unsigned long long>(sum.failures), failedInstalls);
  EXPECT_EQ(failedInstalls, 0u);
  EXPECT_GE(installs, static_cast<size_t>(kLeastInstalls));
  EXPECT_GT(sum.first, 0u);
  EXPECT_GT(sum.second, 0u) << "the readers met both databases";
  EXPECT_TRUE(root_.TempFiles().empty());
}

// The installer dies at random moments: in the compile, under the lock,
// between the rename and the statistics. Every reader still finds one of
// the two databases, and the next install clears what a killed one left.
TEST_F(LoadTest, AnInstallerKilledAtRandomMomentsNeverDisturbsAReader) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Up to about two installs' time, so that a kill lands in every phase.
  const auto before = Clock::now();
  ASSERT_EQ(Install(root_.sources), kOk);
  const auto installTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before);
  std::uniform_int_distribution<int64_t> delay(0, std::max<int64_t>(2 * installTime.count(), 1000));

  auto readers = StartReaders();
  size_t kills = 0;
  const auto start = Clock::now();
  while (Running(start)) {
    auto installer = StartInstaller();
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    if (installer->Kill()) ++kills;
  }
  const ReaderReport sum = StopReaders(&readers);

  const size_t installs = CountOf(installs_, 'o');
  const size_t failedInstalls = CountOf(installs_, 'x');
  std::printf("load with kills: %llu loads (%llu of the first database, %llu of the second), %zu installs, "
              "%zu installers killed, %llu failed loads, %zu failed installs\n",
              static_cast<unsigned long long>(sum.loads), static_cast<unsigned long long>(sum.first),
              static_cast<unsigned long long>(sum.second), installs, kills,
              static_cast<unsigned long long>(sum.failures), failedInstalls);
  EXPECT_EQ(failedInstalls, 0u) << "an install that was not killed failed";
  EXPECT_GT(kills, 0u);

  // A clean install after the last kill: it installs, and no temporary file
  // of the killed ones is left. The sweep spares the files changed in the
  // second in which it began (they may be a running install's): the install
  // starts a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(Install(root_.sources), kOk);
  EXPECT_EQ(testing::ReadFile(root_.Database()), databaseA_);
  EXPECT_EQ(root_.TempFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vela
