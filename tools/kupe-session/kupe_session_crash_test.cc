// The update engine killed in the middle of a session: kupe-session, the
// engine's side, is killed with SIGKILL while it unpacks, installs the
// form-data file, compiles, installs the rules database and packs, on a rule
// set large enough that a session takes about a second, and a new session
// on the same root must recover with nothing lost and no temporary file
// left behind.
//
// CTest kills once in each phase and once in the middle of a session;
// VELA_CRASH_KILLS=n spreads n kills, VELA_CRASH_SECONDS=s goes on with
// more for s seconds.
#include <gtest/gtest.h>
#include <zip.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unicode.h"
#include "testing/run_program.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

constexpr char kPackageName[] = "VelaDefs.vlz";
// Sessions tried for a kill aimed at one phase.
constexpr int kKillAttempts = 5;

// Host names added to each of four rule sources: enough that a session
// takes about a second. The sanitizers slow it several times over.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kLargeHosts = 50000;
#else
constexpr int kLargeHosts = 250000;
#endif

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

enum class KillOutcome { kKilled, kEndedFirst, kTimedOut };

// kupe-session started with `arguments`, its output thrown away; killed
// without warning (SIGKILL, TerminateProcess) when asked, or on destruction.
class SessionProcess {
 public:
  explicit SessionProcess(const std::vector<std::string>& arguments);
  ~SessionProcess() { Kill(); }
  SessionProcess(const SessionProcess&) = delete;
  SessionProcess& operator=(const SessionProcess&) = delete;
  // Whether it has ended (it is reaped then).
  bool Ended();
  void Kill();

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t child_ = -1;
#endif
};

#ifdef _WIN32
std::wstring WideOf(const std::string& text) {
  const std::u16string wide = platform::Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

// The arguments are paths and options, without quotes of their own.
SessionProcess::SessionProcess(const std::vector<std::string>& arguments) {
  const std::wstring tool = WideOf(testing::ToolDir() + "/kupe-session.exe");
  std::wstring line = L"\"" + tool + L"\"";
  for (const std::string& arg : arguments) line += L" \"" + WideOf(arg) + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null;
  startup.hStdOutput = null;
  startup.hStdError = null;
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(tool.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
  }
  if (null != INVALID_HANDLE_VALUE) ::CloseHandle(null);
}

bool SessionProcess::Ended() {
  if (process_ == nullptr) return true;
  if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
  ::CloseHandle(process_);
  process_ = nullptr;
  return true;
}

void SessionProcess::Kill() {
  if (process_ == nullptr) return;
  ::TerminateProcess(process_, 1);
  ::WaitForSingleObject(process_, INFINITE);
  ::CloseHandle(process_);
  process_ = nullptr;
}
#else
SessionProcess::SessionProcess(const std::vector<std::string>& arguments) {
  const std::string tool = testing::ToolDir() + "/kupe-session";
  std::vector<std::string> args = {tool};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  child_ = fork();
  if (child_ == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
}

bool SessionProcess::Ended() {
  if (child_ <= 0) return true;
  int status = 0;
  if (waitpid(child_, &status, WNOHANG) != child_) return false;
  child_ = -1;
  return true;
}

void SessionProcess::Kill() {
  if (child_ <= 0) return;
  kill(child_, SIGKILL);
  int status = 0;
  waitpid(child_, &status, 0);
  child_ = -1;
}
#endif

// Starts kupe-session with `arguments` and kills it `after` the moment
// `when` first holds, unless it ends before.
KillOutcome KillSession(const std::vector<std::string>& arguments, const std::function<bool()>& when,
                        std::chrono::microseconds after) {
  SessionProcess session(arguments);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  KillOutcome outcome = KillOutcome::kTimedOut;
  while (std::chrono::steady_clock::now() < deadline) {
    if (when()) {
      outcome = KillOutcome::kKilled;
      break;
    }
    if (session.Ended()) return KillOutcome::kEndedFirst;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (outcome == KillOutcome::kKilled && after.count() > 0) {
    const auto due = std::chrono::steady_clock::now() + after;
    while (std::chrono::steady_clock::now() < due) {
      if (session.Ended()) return KillOutcome::kEndedFirst;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  session.Kill();
  return outcome;
}

class KupeSessionCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteLargeUpdate(large_, kLargeHosts, 50);
    testing::WriteLargeUpdate(larger_, kLargeHosts, 51);
    expected_ = Definitions(FileNames(large_));
  }

  std::string Command(const std::string& arguments) const {
    return "'" + testing::ToolDir() + "/kupe-session' --root '" + root_ + "' " + arguments;
  }
  RunResult Session(const std::string& arguments) { return testing::RunProgram(Command(arguments), dir_.path()); }

  // Starts a session and kills it with SIGKILL as soon as `phase` holds for
  // the definitions directory; true when the kill landed in that phase. The
  // directory is watched by polling, so on a busy machine a short phase can
  // pass unseen and the session end whole: then another session is tried,
  // up to kKillAttempts in all.
  bool KillWhen(const std::string& updateFrom, const std::function<bool()>& phase) {
    std::vector<std::string> args = {"--root", root_};
    if (!updateFrom.empty()) args.insert(args.end(), {"--update-from", updateFrom});
    for (int attempt = 0; attempt < kKillAttempts; ++attempt) {
      if (KillSession(args, phase, std::chrono::microseconds(0)) == KillOutcome::kKilled) return true;
    }
    return false;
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

// --- Kills at many points of a session ---

// The phases of a session, as the state a killed one left tells them.
enum class Phase { kBefore, kUnpack, kFormData, kCompile, kInstall, kPack, kAfter };
constexpr Phase kPhases[] = {Phase::kBefore,  Phase::kUnpack, Phase::kFormData, Phase::kCompile,
                             Phase::kInstall, Phase::kPack,   Phase::kAfter};

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kBefore: return "before the unpack";
    case Phase::kUnpack: return "in the unpack";
    case Phase::kFormData: return "in the form-data install";
    case Phase::kCompile: return "in the compile";
    case Phase::kInstall: return "in the database install";
    case Phase::kPack: return "in the pack";
    case Phase::kAfter: return "after the pack";
  }
  return "?";
}

bool StartsWith(const std::string& name, const std::string& prefix) { return name.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& name, const std::string& suffix) {
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A temporary file of the library: the extraction's, libzip's close, the
// form-data install's, the database install's.
bool IsTempName(const std::string& name) {
  return (StartsWith(name, "~VelaDefs") && EndsWith(name, ".tmp")) || StartsWith(name, "VelaDefs.vlz.") ||
         (StartsWith(name, "FormData") && EndsWith(name, ".tmp")) || StartsWith(name, "KVD");
}

class KupeSessionKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteLargeUpdate(update_, kLargeHosts, revision_);
    expected_ = Definitions(FileNames(update_));
    for (const char* name : {"a", "b"}) {
      formData_.push_back(dir_.Join(std::string("FormData.") + name));
      testing::WriteFile(formData_.back(), std::string(20, name[0]) + std::string(2u << 20, name[0]));
    }
    const auto start = std::chrono::steady_clock::now();
    const RunResult laid = Session();
    ASSERT_EQ(laid.status, 0) << laid.out << laid.err;
    // A session with something to compile, timed.
    NextUpdate();
    const auto timed = std::chrono::steady_clock::now();
    const RunResult run = Session();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    session_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timed);
    std::printf("a session takes %lld ms (laying out the product %lld ms)\n",
                static_cast<long long>(session_.count() / 1000),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(timed - start).count()));
  }

  std::string Defs() const { return root_ + "/definitions"; }
  std::string Package() const { return Defs() + "/" + kPackageName; }
  std::string Data() const { return root_ + "/data"; }
  std::string FormDataDir() const { return root_ + "/appdata/Vela"; }
  std::string FormData() const { return FormDataDir() + "/FormData.dat"; }

  // The next session's update: a later catalog, and the other form-data file.
  void NextUpdate() {
    std::ofstream(update_ + "/defs.ccs", std::ios::trunc) << "date=20240401\nrevision=" << ++revision_ << "\n";
    delivered_ = 1 - delivered_;
  }
  std::vector<std::string> Arguments() const {
    return {"--root", root_, "--update-from", update_, "--form-data", formData_[delivered_], "--json"};
  }
  RunResult Session() {
    std::string command = "'" + testing::ToolDir() + "/kupe-session'";
    for (const std::string& argument : Arguments()) command += " '" + argument + "'";
    return testing::RunProgram(command, dir_.path());
  }

  bool AnyFile(const std::string& dir, const std::function<bool(const std::string&)>& match) const {
    if (!fs::is_directory(dir)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (match(entry.path().filename().string())) return true;
    }
    return false;
  }

  std::vector<std::string> TempFiles() const {
    std::vector<std::string> found;
    for (const std::string& dir : {Defs(), Data(), FormDataDir()}) {
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (IsTempName(entry.path().filename().string())) found.push_back(entry.path().string());
      }
    }
    return found;
  }

  // Which phase a killed session was in, from what it left.
  Phase PhaseOf(fs::file_time_type sessionStart) const {
    const bool package = fs::exists(Package());
    const bool loose = !Definitions(FileNames(Defs())).empty();
    const bool installed = fs::last_write_time(Data() + "/qtrw.dat") >= sessionStart;
    if (AnyFile(FormDataDir(), [](const std::string& n) { return StartsWith(n, "FormData") && EndsWith(n, ".tmp"); })) {
      return Phase::kFormData;
    }
    if (AnyFile(Defs(), [](const std::string& n) { return StartsWith(n, "VelaDefs.vlz."); })) return Phase::kPack;
    // The saved database; the install reserves its name before the compile.
    if (AnyFile(Data(), [](const std::string& n) { return StartsWith(n, "KVD") && EndsWith(n, ".zip"); })) {
      return Phase::kInstall;
    }
    if (package && loose) return installed ? Phase::kPack : Phase::kUnpack;
    if (AnyFile(Defs(), [](const std::string& n) { return StartsWith(n, "~VelaDefs"); })) return Phase::kUnpack;
    if (!package && loose) return installed ? Phase::kPack : Phase::kCompile;
    return installed ? Phase::kAfter : Phase::kBefore;
  }

  // What a kill may leave: the database loads, the form-data file is the
  // old one or the new one, every definition is loose or in the package,
  // whole.
  void ExpectNothingLost(const std::string& oldFormData) {
    const RunResult verify =
        testing::RunProgram("'" + testing::ToolDir() + "/kovac' verify '" + Data() + "/qtrw.dat'", dir_.path());
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    const std::string formData = testing::ReadFile(FormData());
    EXPECT_TRUE(formData == oldFormData || formData == testing::ReadFile(formData_[delivered_]))
        << "the old form-data file or the new one";
    const std::set<std::string> packed = PackageEntries(Package());
    EXPECT_TRUE(!fs::exists(Package()) || !packed.empty()) << "the package is whole";
    const std::set<std::string> loose = Definitions(FileNames(Defs()));
    for (const std::string& name : expected_) {
      EXPECT_TRUE(packed.count(name) != 0 || loose.count(name) != 0) << name << " is lost";
    }
  }

  // What a session that recovered leaves: every definition in the package
  // and none loose, the database loads, the new form-data file, the
  // transfer marks cleared, and no temporary file.
  void ExpectRecovered(const RunResult& run) {
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(PackageEntries(Package()), expected_);
    EXPECT_TRUE(Definitions(FileNames(Defs())).empty()) << "nothing loose";
    const nlohmann::json summary = nlohmann::json::parse(run.out);
    const nlohmann::json& last = summary["sessions"].back();
    EXPECT_EQ(last["database"]["valid"], true) << last["database"].dump();
    EXPECT_EQ(last["settings"]["DefsZipInProgress"], 0);
    EXPECT_EQ(last["settings"]["FullUpdateRequested"], 0);
    EXPECT_TRUE(testing::ReadFile(FormData()) == testing::ReadFile(formData_[delivered_])) << "the new form data";
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  }

  // One session killed `after` `when` first holds, then a session on the
  // same root; the phase the kill landed in, or nothing when the session
  // ended before.
  std::optional<Phase> KillAndRecover(const std::function<bool()>& when, std::chrono::microseconds after) {
    const std::string oldFormData = testing::ReadFile(FormData());
    NextUpdate();
    const auto start = fs::file_time_type::clock::now();
    const KillOutcome outcome = KillSession(Arguments(), when, after);
    EXPECT_NE(outcome, KillOutcome::kTimedOut);
    std::optional<Phase> phase;
    if (outcome == KillOutcome::kKilled) phase = PhaseOf(start);
    SCOPED_TRACE(phase ? std::string("killed ") + PhaseName(*phase) : std::string("not killed"));
    ExpectNothingLost(oldFormData);
    // The temporary files of the killed session are older than the next one.
    const std::time_t killed = std::time(nullptr);
    while (std::time(nullptr) <= killed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ExpectRecovered(Session());
    return phase;
  }

  testing::TempDir dir_;
  std::string root_ = dir_.Join("root");
  std::string update_ = dir_.Join("update");
  std::vector<std::string> formData_;
  int delivered_ = 0;
  int revision_ = 50;
  std::set<std::string> expected_;
  std::chrono::microseconds session_{0};
};

int EnvNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// Killed once in each phase, as soon as it shows on disk, and at moments
// spread over a whole session; each time the next session recovers with
// nothing lost and no temporary file left.
TEST_F(KupeSessionKillTest, AKillAnywhereInASessionLosesNothingAndLeavesNoTemporaryFile) {
  std::map<Phase, int> landed;
  int survived = 0;
  int failed = 0;
  const auto record = [&](std::optional<Phase> phase) {
    if (!phase) return;
    ++landed[*phase];
    if (HasFailure()) {
      ++failed;
    } else {
      ++survived;
    }
  };
  using std::chrono::microseconds;
  const auto in = [&](const std::string& dir, const std::string& prefix, const std::string& suffix) {
    return [this, dir, prefix, suffix] {
      return AnyFile(dir, [&](const std::string& n) { return StartsWith(n, prefix) && EndsWith(n, suffix); });
    };
  };
  const std::pair<Phase, std::function<bool()>> targets[] = {
      {Phase::kUnpack, [this] { return fs::exists(Package()) && !Definitions(FileNames(Defs())).empty(); }},
      {Phase::kFormData, in(FormDataDir(), "FormData", ".tmp")},
#ifdef _WIN32
      // Told without opening a file: there a file that another process has
      // open can be neither replaced nor deleted, and the probe would fail
      // the update copy it waits for. The package is gone and the files
      // are loose: the unpack is over, the compile is next or under way.
      {Phase::kCompile,
       [this] {
         return !fs::exists(Package()) && !Definitions(FileNames(Defs())).empty() &&
                !AnyFile(Defs(), [](const std::string& n) { return StartsWith(n, "~VelaDefs"); }) &&
                !AnyFile(FormDataDir(), [](const std::string& n) { return StartsWith(n, "FormData") && EndsWith(n, ".tmp"); });
       }},
#else
      {Phase::kCompile,
       [this] {
         return !fs::exists(Package()) &&
                testing::ReadFile(Defs() + "/defs.ccs").find("revision=" + std::to_string(revision_)) !=
                    std::string::npos;
       }},
#endif
      {Phase::kInstall, in(Data(), "KVD", ".zip")},
      {Phase::kPack, in(Defs(), "VelaDefs.vlz.", "")},
  };
  // A kill aimed at a phase that the polling saw too late lands in a later
  // one or after the session (a busy machine): it is a crash like another,
  // and the aim is tried again, up to kKillAttempts sessions in all.
  for (const auto& [phase, when] : targets) {
    SCOPED_TRACE(std::string("aimed ") + PhaseName(phase));
    for (int attempt = 0; attempt < kKillAttempts && !HasFailure(); ++attempt) {
      const std::optional<Phase> hit = KillAndRecover(when, microseconds(0));
      record(hit);
      if (hit == phase) break;
    }
    if (HasFailure()) break;
  }

  // Moments spread over a session; then, for VELA_CRASH_SECONDS, more at
  // moments chosen at random.
  const int spread = EnvNumber("VELA_CRASH_KILLS", 1);
  for (int i = 0; i < spread && !HasFailure(); ++i) {
    record(KillAndRecover([] { return true; }, session_ * (2 * i + 1) / (2 * spread)));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(EnvNumber("VELA_CRASH_SECONDS", 0));
  std::srand(static_cast<unsigned>(revision_));
  while (std::chrono::steady_clock::now() < end && !HasFailure()) {
    record(KillAndRecover([] { return true; }, session_ * (std::rand() % 1000) / 1000));
  }

  for (Phase phase : kPhases) std::printf("killed %s: %d\n", PhaseName(phase), landed[phase]);
  for (const auto& [phase, when] : targets) EXPECT_GT(landed[phase], 0) << "no kill " << PhaseName(phase);
  testing::RecordFigure("crashes_survived", static_cast<uint64_t>(survived));
  testing::RecordFigure("crashes_failed", static_cast<uint64_t>(failed));
  for (Phase phase : kPhases) {
    testing::RecordFigure(std::string("crashes ") + PhaseName(phase), static_cast<uint64_t>(landed[phase]));
  }
}

}  // namespace
}  // namespace vela
