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
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
#ifdef _WIN32
  std::ofstream(path, std::ios::binary | std::ios::app).put(mark);
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, &mark, 1) != 1) {
    // A lost mark shows as a count too low; the test then says so.
  }
  close(fd);
#endif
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

Result Install(const std::string& sources, const std::string& data) {
  return InstallRulesDatabase(nullptr, platform::Utf8ToUtf16(sources), platform::Utf8ToUtf16(data));
}

// The installer: installs the rule sets args[0] and args[1] in turn, the
// first installed last, into the data directory args[2], until the process
// is killed or the file args[3] appears; one mark per install in the tally
// args[4] ('o' installed, 'x' failed), so that the turns go on from one
// installer process to the next.
int InstallInTurn(const std::vector<std::string>& args) {
  if (args.size() != 5) return 2;
  const std::string& installs = args[4];
  while (!platform::Exists(args[3])) {
    const bool second = CountOf(installs, 'o') % 2 == 0;
    Tally(installs, Install(second ? args[1] : args[0], args[2]) == kOk ? 'o' : 'x');
  }
  return 0;
}
VELA_CHILD_ROLE("install-in-turn", InstallInTurn);

// One read as the product's other processes read: under the lock, the
// whole file `database` loaded; it must be `first` or `second`.
void ReadOnce(const std::string& database, const std::string& first, const std::string& second,
              ReaderReport* report) {
  auto fail = [report](const std::string& why) {
    if (report->failures++ == 0) report->firstFailure = why;
  };
  platform::NamedLock lock(kLockName);
  if (!lock.Acquire(30000).ok()) return fail("the lock was not had in 30 s");
  std::string contents;
  Configuration configuration;
  IndicatorsData indicators;
  ConfigurationMgr loader;
  const bool read = platform::ReadWholeFile(database, &contents).ok();
  const bool loaded = loader.LoadConfigFile(platform::Utf8ToUtf16(database), &configuration, &indicators);
  lock.Release();
  ++report->loads;
  if (!read) return fail("no database");
  if (!loaded) return fail("the database does not load");
  if (contents == first) {
    ++report->first;
  } else if (contents == second) {
    ++report->second;
  } else {
    fail("a database that is neither of the two");
  }
}

// A reader: reads the database args[0], which must be the one in the file
// args[1] or the one in args[2], until the file args[3] appears, then
// writes its report to args[4].
int ReadUntilStopped(const std::vector<std::string>& args) {
  if (args.size() != 5) return 2;
  const std::string first = testing::ReadFile(args[1]);
  const std::string second = testing::ReadFile(args[2]);
  ReaderReport report;
  while (!platform::Exists(args[3])) ReadOnce(args[0], first, second, &report);
  std::ostringstream out;
  out << report.loads << " " << report.first << " " << report.second << " " << report.failures << " "
      << report.firstFailure;
  testing::WriteFile(args[4], out.str());
  return report.failures == 0 ? 0 : 1;
}
VELA_CHILD_ROLE("read-until-stopped", ReadUntilStopped);

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(testing::SourceDir() + "/examples/defs-update", second_);
    ASSERT_EQ(Install(second_), kOk);
    databaseB_ = testing::ReadFile(root_.Database());
    ASSERT_EQ(Install(root_.sources), kOk);
    databaseA_ = testing::ReadFile(root_.Database());
    ASSERT_NE(databaseA_, databaseB_) << "the two rule sets give different databases";
    testing::WriteFile(fileA_, databaseA_);
    testing::WriteFile(fileB_, databaseB_);
  }

  Result Install(const std::string& sources) { return vela::Install(sources, root_.data); }

  std::unique_ptr<ChildProcess> StartInstaller() {
    return std::make_unique<ChildProcess>(
        "install-in-turn", std::vector<std::string>{root_.sources, second_, root_.data, stopFile_, installs_});
  }

  std::unique_ptr<ChildProcess> StartReader(int index) {
    return std::make_unique<ChildProcess>(
        "read-until-stopped", std::vector<std::string>{root_.Database(), fileA_, fileB_, stopFile_, ReportPath(index)});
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
  std::string fileA_ = root_.Join("database-a");
  std::string fileB_ = root_.Join("database-b");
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

#ifdef _WIN32
// Tells, through ReadDirectoryChangesW on the data directory, when an
// install has written its temporary database (a write to a file "KVD*.zip":
// Windows reports no close) and when a database has been put in place as
// "qtrw.dat".
class InstallWatch {
 public:
  enum Step : unsigned { kSaved = 1, kReplaced = 2 };

  explicit InstallWatch(const std::string& dir) {
    const std::u16string wide = platform::Utf8ToUtf16(dir);
    dir_ = ::CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    overlapped_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    watching_ = dir_ != INVALID_HANDLE_VALUE && overlapped_.hEvent != nullptr && Ask();
  }
  ~InstallWatch() {
    if (dir_ != INVALID_HANDLE_VALUE) {
      ::CancelIo(dir_);
      DWORD ignored = 0;
      ::GetOverlappedResult(dir_, &overlapped_, &ignored, TRUE);
      ::CloseHandle(dir_);
    }
    if (overlapped_.hEvent != nullptr) ::CloseHandle(overlapped_.hEvent);
  }
  bool watching() const { return watching_; }
  // Forgets what was seen so far.
  void Drain() {
    while (Poll(0) != 0) {
    }
  }
  // The steps seen, as soon as any is seen within `timeoutMs`; 0 when none.
  unsigned Poll(int timeoutMs) {
    if (!watching_) return 0;
    if (::WaitForSingleObject(overlapped_.hEvent, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return 0;
    DWORD got = 0;
    const bool read = ::GetOverlappedResult(dir_, &overlapped_, &got, FALSE) != 0;
    unsigned steps = 0;
    for (DWORD at = 0; read && got > 0;) {
      const auto* event = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
      steps |= StepOf(*event);
      if (event->NextEntryOffset == 0) break;
      at += event->NextEntryOffset;
    }
    watching_ = Ask();
    return steps;
  }

 private:
  bool Ask() {
    ::ResetEvent(overlapped_.hEvent);
    return ::ReadDirectoryChangesW(dir_, buffer_, sizeof buffer_, FALSE,
                                   FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                       FILE_NOTIFY_CHANGE_SIZE,
                                   nullptr, &overlapped_, nullptr) != 0;
  }

  static unsigned StepOf(const FILE_NOTIFY_INFORMATION& event) {
    const std::u16string wide(reinterpret_cast<const char16_t*>(event.FileName), event.FileNameLength / 2);
    const std::string name = platform::Utf16ToUtf8(wide);
    const bool added = event.Action == FILE_ACTION_ADDED || event.Action == FILE_ACTION_RENAMED_NEW_NAME;
    if (added && name == kRulesDatabaseName) return kReplaced;
    const bool temp = name.rfind(kTempFilePrefix, 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".zip";
    if (event.Action == FILE_ACTION_MODIFIED && temp) return kSaved;
    return 0;
  }

  HANDLE dir_ = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped_{};
  alignas(DWORD) char buffer_[16384];
  bool watching_ = false;
};
#else
// Tells, through inotify on the data directory, when an install has written
// its temporary database (the file "KVD*.zip" closed after writing) and
// when a database has been put in place as "qtrw.dat".
class InstallWatch {
 public:
  enum Step : unsigned { kSaved = 1, kReplaced = 2 };

  explicit InstallWatch(const std::string& dir) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    watching_ = fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) >= 0;
  }
  ~InstallWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool watching() const { return watching_; }
  // Forgets what was seen so far.
  void Drain() {
    while (Poll(0) != 0) {
    }
  }
  // The steps seen, as soon as any is seen within `timeoutMs`; 0 when none.
  unsigned Poll(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      alignas(inotify_event) char buffer[4096];
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      unsigned steps = 0;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        steps |= StepOf(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (steps != 0 || Clock::now() >= end) return steps;
      if (got <= 0) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 1);
      }
    }
  }

 private:
  static unsigned StepOf(const inotify_event& event) {
    const std::string name = event.len > 0 ? event.name : "";
    if ((event.mask & (IN_MOVED_TO | IN_CREATE)) != 0 && name == kRulesDatabaseName) return kReplaced;
    const bool temp = name.rfind(kTempFilePrefix, 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".zip";
    if ((event.mask & IN_CLOSE_WRITE) != 0 && temp) return kSaved;
    return 0;
  }

  int fd_;
  bool watching_ = false;
};
#endif  // _WIN32

// Whether an install's save is seen within `timeoutMs`.
bool SawSave(InstallWatch* watch, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    if ((watch->Poll(1) & InstallWatch::kSaved) != 0) return true;
  } while (Clock::now() < end);
  return false;
}

// The installer dies at random moments: in the compile, under the lock,
// between the rename and the statistics. Every other kill lands anywhere in
// an install; the others land in the short part after the new database is
// written, around the replacement of the old one. Every reader still finds
// one of the two databases, and the next install clears what a killed one
// left.
TEST_F(LoadTest, AnInstallerKilledAtRandomMomentsNeverDisturbsAReader) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  InstallWatch watch(root_.data);
  ASSERT_TRUE(watch.watching());
  auto readers = StartReaders();

  // Among the readers: how long an installer process takes from its start
  // to its first install, and from the save to the replacement.
  using std::chrono::microseconds;
  const auto before = Clock::now();
  Clock::time_point saved = before;
  Clock::time_point replaced{};
  {
    auto installer = StartInstaller();
    while (CountOf(installs_, 'o') == 0 && Clock::now() - before < kLongestRun) {
      const unsigned steps = watch.Poll(1);
      if ((steps & InstallWatch::kSaved) != 0) saved = Clock::now();
      if ((steps & InstallWatch::kReplaced) != 0) replaced = Clock::now();
    }
    installer->Kill();
  }
  ASSERT_GT(CountOf(installs_, 'o'), 0u);
  const auto done = Clock::now();
  if (replaced < saved) replaced = done;
  const int64_t install = std::chrono::duration_cast<microseconds>(done - before).count();
  const int64_t replace = std::chrono::duration_cast<microseconds>(replaced - saved).count();
  std::uniform_int_distribution<int64_t> anywhere(0, std::max<int64_t>(2 * install, 1000));
  std::uniform_int_distribution<int64_t> afterSave(0, std::max<int64_t>(2 * replace, 100));

  size_t kills = 0;
  size_t afterSaveKills = 0;
  const auto start = Clock::now();
  while (Running(start)) {
    watch.Drain();
    auto installer = StartInstaller();
    if (kills % 2 == 0) {
      std::this_thread::sleep_for(microseconds(anywhere(random)));
    } else if (SawSave(&watch, static_cast<int>(2 * install / 1000) + 1000)) {
      std::this_thread::sleep_for(microseconds(afterSave(random)));
      ++afterSaveKills;
    }
    if (installer->Kill()) ++kills;
  }
  const ReaderReport sum = StopReaders(&readers);

  const size_t installs = CountOf(installs_, 'o');
  const size_t failedInstalls = CountOf(installs_, 'x');
  std::printf("load with kills: %llu loads (%llu of the first database, %llu of the second), %zu installs, "
              "%zu installers killed (%zu after the save), %llu failed loads, %zu failed installs\n",
              static_cast<unsigned long long>(sum.loads), static_cast<unsigned long long>(sum.first),
              static_cast<unsigned long long>(sum.second), installs, kills, afterSaveKills,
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
