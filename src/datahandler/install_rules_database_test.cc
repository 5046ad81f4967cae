// InstallRulesDatabase with real rule sources, the real compiler, the real
// lock file and the real settings store, and real child processes for the
// product's other readers.
#include "datahandler/install_rules_database.h"

#ifndef _WIN32
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>

#include "compiler/compile_test_util.h"
#include "datahandler/datahandler_test_util.h"
#include "datahandler/rule_statistics.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "gtest/gtest.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "testing/child_process.h"
#include "testing/trace_capture.h"
#include "trace/message_ids.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using datahandler_test::ProductRoot;
using datahandler_test::StoredStatistic;
using Clock = std::chrono::steady_clock;

constexpr char kLockName[] = "LockKOVAConfig";

bool Loads(const std::string& path) {
  Configuration configuration;
  IndicatorsData indicators;
  ConfigurationMgr loader;
  return loader.LoadConfigFile(platform::Utf8ToUtf16(path), &configuration, &indicators);
}

// Waits up to `seconds` for `path` to appear.
bool WaitForFile(const std::string& path, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Another process of the product: takes the lock, makes the file args[0]
// and keeps the lock until the file args[1] appears.
int HoldLockUntilFile(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  platform::NamedLock lock(kLockName);
  if (!lock.Acquire(5000).ok()) return 3;
  testing::WriteFile(args[0], "");
  return WaitForFile(args[1], 60) ? 0 : 4;
}
VELA_CHILD_ROLE("hold-lock-until-file", HoldLockUntilFile);

// Another reader of the database args[0], which must always be the one in
// args[1] or the one in args[2], until the file args[3] appears; it makes
// the file args[5] after its first read and writes the count of its reads
// to args[4]. The status says what it found: 0 only whole databases.
int ReadDatabases(const std::vector<std::string>& args) {
  if (args.size() != 6) return 6;
  const std::string& database = args[0];
  const std::string databaseA = testing::ReadFile(args[1]);
  const std::string databaseB = testing::ReadFile(args[2]);
  int reads = 0;
  int verdict = 0;
  while (verdict == 0 && !platform::Exists(args[3])) {
#ifndef _WIN32
    // A reader that does not take the lock finds a whole database too:
    // the new one replaces the old in one step. (Windows does not replace
    // a file that another process has open, whatever its sharing: there
    // the product's readers always take the lock.)
    for (int i = 0; i < 20 && verdict == 0; ++i) {
      std::string contents;
      if (!platform::ReadWholeFile(database, &contents).ok()) {
        verdict = 4;
      } else if (contents != databaseA && contents != databaseB) {
        verdict = 5;
      }
    }
#endif
    platform::NamedLock lock(kLockName);
    if (!lock.Acquire(10000).ok()) {
      verdict = 3;
      break;
    }
    std::string contents;
    if (!platform::ReadWholeFile(database, &contents).ok()) {
      verdict = 1;  // missing
    } else if (contents != databaseA && contents != databaseB) {
      verdict = 2;  // partial or foreign
    }
    if (++reads == 1) testing::WriteFile(args[5], "");
    lock.Release();
  }
  testing::WriteFile(args[4], std::to_string(reads));
  return verdict;
}
VELA_CHILD_ROLE("read-databases", ReadDatabases);

#ifndef _WIN32  // Windows tells of no file being opened
// Signals an event from a thread of its own as soon as a file is opened (the
// compile starting to read that source), seen through inotify.
class SignalWhenOpened {
 public:
  SignalWhenOpened(platform::Event* event, const std::string& path)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    watching_ = fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
    if (watching_) thread_ = std::thread([this, event] { Watch(event); });
  }
  ~SignalWhenOpened() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool watching() const { return watching_; }
  bool signalled() const { return signalled_; }

 private:
  void Watch(platform::Event* event) {
    while (!done_) {
      pollfd ready{fd_, POLLIN, 0};
      char buffer[4096];
      if (poll(&ready, 1, 20) > 0 && read(fd_, buffer, sizeof buffer) > 0) {
        event->Signal();
        signalled_ = true;
        return;
      }
    }
  }

  int fd_;
  bool watching_ = false;
  std::atomic<bool> done_{false};
  std::atomic<bool> signalled_{false};
  std::thread thread_;
};
#endif  // _WIN32

class InstallRulesDatabaseTest : public ::testing::Test {
 protected:
  Result Install(const InstallHooks& hooks = {}) { return InstallFrom(root_.sources, hooks); }
  Result InstallFrom(const std::string& sources, const InstallHooks& hooks = {}) {
    return InstallRulesDatabase(nullptr, root_.Wide(sources), root_.Wide(root_.data), hooks);
  }

  ProductRoot root_;
};

TEST_F(InstallRulesDatabaseTest, WithNoEarlierDatabaseInstallsAndStoresTheStatistics) {
  ASSERT_EQ(StoredStatistic(kUrlRulesValueName), std::nullopt);  // no statistics key yet
  ASSERT_EQ(Install(), kOk);
  EXPECT_TRUE(Loads(root_.Database()));
  EXPECT_TRUE(root_.TempFiles().empty());
  EXPECT_EQ(StoredStatistic(kUrlRulesValueName), datahandler_test::kSampleUrlRules);
  EXPECT_EQ(StoredStatistic(kHostnameRulesValueName), datahandler_test::kSampleHostnameRules);

  // A second install replaces the first.
  ASSERT_EQ(Install(), kOk);
  EXPECT_TRUE(Loads(root_.Database()));
  EXPECT_TRUE(root_.TempFiles().empty());
}

TEST(InstallRulesDatabaseFailureTest, FailuresKeepTheInstalledDatabaseAndLeaveNoTemporaryFile) {
  struct Case {
    const char* what;
    std::function<void(const ProductRoot&)> prepare;
    InstallHooks hooks;
  };
  const Case cases[] = {
      {"a missing rule source",
       [](const ProductRoot& root) { fs::remove(fs::path(root.sources) / "Indicators.xml"); },
       {}},
      {"a compiled file damaged after the save", nullptr,
       {[](const std::string& temp) { fs::resize_file(temp, fs::file_size(temp) / 2); }}},
      {"a compiled file that is not a database at all", nullptr,
       {[](const std::string& temp) { testing::WriteFile(temp, "PK\3\4 not a rules database"); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProductRoot root;
    const std::u16string sources = root.Wide(root.sources);
    const std::u16string data = root.Wide(root.data);
    ASSERT_EQ(InstallRulesDatabase(nullptr, sources, data), kOk);
    const std::string installed = testing::ReadFile(root.Database());
    if (c.prepare) c.prepare(root);
    EXPECT_EQ(InstallRulesDatabase(nullptr, sources, data, c.hooks), kEUnexpected);
    EXPECT_EQ(testing::ReadFile(root.Database()), installed);
    EXPECT_TRUE(root.TempFiles().empty());
  }
}

// A byte 0 in front of the first <url> line once compiled to a database
// without URL and host-name rules, which the install put in place of the
// good one. Now the compile fails and the error trace (46) and the reason
// say which file is damaged and where.
TEST_F(InstallRulesDatabaseTest, ADamagedSourceIsNotInstalledAndTheReasonIsTraced) {
  ASSERT_EQ(Install(), kOk);
  const std::string installed = testing::ReadFile(root_.Database());
  const std::string path = platform::JoinPath(root_.sources, "Identifiers.xml");
  std::string identifiers = testing::ReadFile(path);
  const size_t url = identifiers.find("<url>");
  ASSERT_NE(url, std::string::npos);
  identifiers.insert(url, 1, '\0');
  testing::WriteFile(path, identifiers);

  testing::TraceCapture traces;
  std::u16string failure;
  EXPECT_EQ(InstallRulesDatabase(nullptr, root_.Wide(root_.sources), root_.Wide(root_.data), {}, &failure),
            kEUnexpected);
  EXPECT_EQ(testing::ReadFile(root_.Database()), installed);
  EXPECT_TRUE(root_.TempFiles().empty());
  const std::string reason = "The rule source " + path + " is damaged: the byte 0 at offset " +
                             std::to_string(url) + " (line " +
                             std::to_string(1 + std::count(identifiers.begin(), identifiers.begin() + url, '\n')) +
                             ") is followed by other bytes than zeros";
  const auto compileFailed = traces.Find(trace::ids::kDataHandler, 46, trace::Level::kError);
  ASSERT_EQ(compileFailed.size(), 1u);
  EXPECT_EQ(std::get<std::u16string>(compileFailed[0].arguments.at(0)), root_.Wide(reason));
  EXPECT_EQ(failure, root_.Wide("the compile failed: " + reason));
}

// A lock file that this process may not open (here a link in its place,
// which is never followed) fails the install at once, saying why; the old
// database stays.
#ifndef _WIN32  // the lock is a file on POSIX alone (a named mutex on Windows)
TEST_F(InstallRulesDatabaseTest, ALockFileThatCannotBeOpenedFailsAtOnceAndSaysWhy) {
  ASSERT_EQ(Install(), kOk);
  const std::string installed = testing::ReadFile(root_.Database());
  const std::string lockFile = root_.locks + "/" + kLockName + ".lock";
  fs::remove(lockFile);
  fs::create_symlink(root_.Join("elsewhere"), lockFile);

  std::u16string failure;
  const auto start = Clock::now();
  EXPECT_EQ(InstallRulesDatabase(nullptr, root_.Wide(root_.sources), root_.Wide(root_.data), {}, &failure),
            kEUnexpected);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "no wait for a holder";
  EXPECT_EQ(failure, root_.Wide(std::string("the lock file of ") + kLockName + " cannot be opened by this process (open " +
                                lockFile + ": " + platform::ErrorText(ELOOP) + ")"));
  EXPECT_EQ(testing::ReadFile(root_.Database()), installed);
  EXPECT_TRUE(root_.TempFiles().empty());
  EXPECT_FALSE(fs::exists(root_.Join("elsewhere")));
}
#endif  // _WIN32

TEST_F(InstallRulesDatabaseTest, ADestinationThatIsADirectoryFails) {
  fs::create_directory(root_.Database());
  EXPECT_EQ(Install(), kEUnexpected);
  EXPECT_TRUE(fs::is_directory(root_.Database()));
  EXPECT_TRUE(root_.TempFiles().empty());
}

TEST_F(InstallRulesDatabaseTest, NoUrlOrHostnameEntriesStoreZeroAndZero) {
  testing::WriteFile(root_.sources + "/Identifiers.xml",
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<identifiers>\n"
                     "  <identifier>\n"
                     "    <domain>example-only-domain.invalid</domain>\n"
                     "    <td>example-bank.test</td>\n"
                     "  </identifier>\n"
                     "</identifiers>\n");
  ASSERT_EQ(Install(), kOk);
  EXPECT_EQ(StoredStatistic(kUrlRulesValueName), 0u);
  EXPECT_EQ(StoredStatistic(kHostnameRulesValueName), 0u);
}

TEST_F(InstallRulesDatabaseTest, AFailedCompileLeavesTheLastGoodCountsStored) {
  ASSERT_EQ(Install(), kOk);
  fs::remove(fs::path(root_.sources) / "URLAnalysis.xml");
  EXPECT_EQ(Install(), kEUnexpected);
  EXPECT_EQ(StoredStatistic(kUrlRulesValueName), datahandler_test::kSampleUrlRules);
  EXPECT_EQ(StoredStatistic(kHostnameRulesValueName), datahandler_test::kSampleHostnameRules);
}

TEST_F(InstallRulesDatabaseTest, AStoreThatCannotBeHadFailsTheStatisticsNotTheInstall) {
  const std::string blocker = root_.Join("not-a-directory");
  testing::WriteFile(blocker, "x");
  platform::SetEnv("VELA_STATE_DIR", blocker + "/state");
  EXPECT_EQ(Install(), kEFail);
  EXPECT_TRUE(Loads(root_.Database()));
  EXPECT_TRUE(root_.TempFiles().empty());
}

TEST_F(InstallRulesDatabaseTest, LeftoversOfEarlierInstallsAreRemovedAtTheStart) {
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const std::string& name, fs::file_time_type when) {
    const std::string path = root_.data + "/" + name;
    testing::WriteFile(path, "left behind");
    fs::last_write_time(path, when);
    return path;
  };
  const std::string crashed = make("KVDa1b2c3.zip", now - std::chrono::hours(1));
  // The name reserved for the temporary file, left by an install killed
  // before it gave the name up.
  const std::string reserved = make("KVDq1w2e3", now - std::chrono::hours(1));
  const std::string current = make("KVDz9y8x7.zip", now + std::chrono::hours(1));
  const std::string otherName = make("KVDa1b2c3.tmp", now - std::chrono::hours(1));
  const std::string longerName = make("KVDa1b2c3d4", now - std::chrono::hours(1));
  const std::string notOurs = make("backup.zip", now - std::chrono::hours(1));

  ASSERT_EQ(Install(), kOk);
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_FALSE(fs::exists(reserved));
  EXPECT_TRUE(fs::exists(longerName));
  EXPECT_TRUE(fs::exists(current));  // not older than this install
  EXPECT_TRUE(fs::exists(otherName));
  EXPECT_TRUE(fs::exists(notOurs));
}

// A stopped install saves and installs nothing, with either kind of event,
// signalled before the install or from another thread while the compile
// reads a rule set of some megabytes (when it opens SafeList.xml).
TEST_F(InstallRulesDatabaseTest, AStoppedCompileInstallsNothing) {
  ASSERT_EQ(Install(), kOk);
  const std::string installed = testing::ReadFile(root_.Database());
  const std::string large = root_.Join("defs-large");
  fs::create_directories(large);
  compile_test::WriteLargeSources(large, 40000);

  struct Case {
    const char* what;
    bool manualReset;
    bool signalledBefore;
  };
  const Case cases[] = {
      {"manual reset, signalled before", true, true},
      {"auto reset, signalled before", false, true},
#ifndef _WIN32
      {"manual reset, signalled while reading", true, false},
      {"auto reset, signalled while reading", false, false},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Event stop(c.manualReset, c.signalledBefore);
    Result r = kOk;
    {
#ifndef _WIN32
      std::unique_ptr<SignalWhenOpened> signaller;
      if (!c.signalledBefore) {
        signaller = std::make_unique<SignalWhenOpened>(&stop, large + "/SafeList.xml");
        ASSERT_TRUE(signaller->watching());
      }
#endif
      r = InstallRulesDatabase(&stop, root_.Wide(large), root_.Wide(root_.data));
#ifndef _WIN32
      if (signaller) {
        EXPECT_TRUE(signaller->signalled());
      }
#endif
    }
    EXPECT_EQ(r, kEUnexpected);
    EXPECT_EQ(testing::ReadFile(root_.Database()), installed);
    EXPECT_TRUE(root_.TempFiles().empty());
    EXPECT_EQ(StoredStatistic(kUrlRulesValueName), datahandler_test::kSampleUrlRules);
  }

  // Without a stop the same sources install.
  ASSERT_EQ(InstallFrom(large), kOk);
  EXPECT_EQ(StoredStatistic(kUrlRulesValueName), 20000u);
}

TEST_F(InstallRulesDatabaseTest, AStopWhileAnotherProcessHoldsTheLockFailsWithinASecond) {
  ASSERT_EQ(Install(), kOk);
  const std::string installed = testing::ReadFile(root_.Database());
  const std::string held = root_.Join("held");
  const std::string letGo = root_.Join("let-go");

  testing::ChildProcess holder("hold-lock-until-file", {held, letGo});
  ASSERT_TRUE(WaitForFile(held, 30));

  platform::Event stop;
  Clock::time_point signalled{};
  std::thread stopper;
  InstallHooks hooks;
  // The compile is done: the install goes on to wait for the lock.
  hooks.afterSave = [&](const std::string&) {
    stopper = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      signalled = Clock::now();
      stop.Signal();
    });
  };
  const Result r = InstallRulesDatabase(&stop, root_.Wide(root_.sources), root_.Wide(root_.data), hooks);
  const auto returned = Clock::now();
  if (stopper.joinable()) stopper.join();
  testing::WriteFile(letGo, "");
  EXPECT_EQ(holder.Wait(120000), 0);

  EXPECT_EQ(r, kEUnexpected);
  EXPECT_LT(returned - signalled, std::chrono::milliseconds(2000));
  EXPECT_EQ(testing::ReadFile(root_.Database()), installed);
  EXPECT_TRUE(root_.TempFiles().empty());
}

// The product's other processes read the database under the lock. However
// the installs fall, such a reader finds either the old or the new
// database, complete; so does one that reads without the lock.
TEST_F(InstallRulesDatabaseTest, AReaderUnderTheLockNeverSeesTheDatabaseMissingOrPartial) {
  // Two different source sets and their compiled databases.
  const std::string second = root_.Join("defs-second");
  fs::copy(root_.sources, second, fs::copy_options::recursive);
  std::string identifiers = testing::ReadFile(second + "/Identifiers.xml");
  identifiers.insert(identifiers.rfind("</identifiers>"),
                     "  <identifier>\n    <url>example.net/extra/rule.html</url>\n"
                     "    <td>example-bank.test</td>\n  </identifier>\n");
  testing::WriteFile(second + "/Identifiers.xml", identifiers);
  ASSERT_EQ(InstallFrom(second), kOk);
  const std::string databaseB = testing::ReadFile(root_.Database());
  ASSERT_EQ(Install(), kOk);
  const std::string databaseA = testing::ReadFile(root_.Database());
  ASSERT_NE(databaseA, databaseB);
  ASSERT_EQ(StoredStatistic(kUrlRulesValueName), datahandler_test::kSampleUrlRules);

  const std::string stopFile = root_.Join("stop-reading");
  const std::string readsFile = root_.Join("reads");
  const std::string startedFile = root_.Join("reading");
  const std::string database = root_.Database();
  const std::string fileA = root_.Join("database-a");
  const std::string fileB = root_.Join("database-b");
  testing::WriteFile(fileA, databaseA);
  testing::WriteFile(fileB, databaseB);
  testing::ChildProcess reader("read-databases", {database, fileA, fileB, stopFile, readsFile, startedFile});

  EXPECT_TRUE(WaitForFile(startedFile, 30));
  constexpr int kInstalls = 20;
  for (int i = 0; i < kInstalls; ++i) {
    std::u16string failure;
    const Result r =
        InstallRulesDatabase(nullptr, root_.Wide(i % 2 == 0 ? second : root_.sources), root_.Wide(root_.data), {},
                             &failure);
    EXPECT_EQ(r, kOk) << "install " << i << ": " << platform::Utf16ToUtf8(failure);
    if (r != kOk) break;  // the reader is stopped below either way
  }
  testing::WriteFile(stopFile, "");
  EXPECT_EQ(reader.Wait(120000), 0)
      << "under the lock 1: missing, 2: partial; 3: no lock; without it 4: missing, 5: partial";
  EXPECT_GT(std::stoi(testing::ReadFile(readsFile)), 0);
  EXPECT_EQ(testing::ReadFile(root_.Database()), databaseA);
  EXPECT_EQ(StoredStatistic(kUrlRulesValueName), datahandler_test::kSampleUrlRules);
  EXPECT_TRUE(root_.TempFiles().empty());
}

}  // namespace
}  // namespace vela
