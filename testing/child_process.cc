/*
 * Keeps a table of named roles, and starts, awaits and kills the processes that play them.
 * PlayRole looks a role up and turns its result, a missing name or an exception into an exit
 * status. A forked child finds the table in its copy of the parent's memory; a Windows child fills
 * it again at its own start and takes role and arguments from its command line. ChildProcess holds
 * one handle or pid, which Wait and Kill clear when they finish with the child, so the
 * destructor's Kill then does nothing.
 */
#include "testing/child_process.h"

#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#else
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

#include <map>

#include "platform/system.h"
#include "platform/unicode.h"

namespace vela::testing {

namespace {

// Made on first use, because registrations run in static initialisers of other source files, in no
// fixed order. It is never deleted, so it stays usable during exit.
std::map<std::string, ChildRole>& Roles() {
  static auto* roles = new std::map<std::string, ChildRole>;
  return *roles;
}

// The status of a child that finds no role of the name it was given.
constexpr int kNoSuchRole = 127;

int PlayRole(const std::string& name, const std::vector<std::string>& args) {
  const ChildRole role = FindChildRole(name);
  if (role == nullptr) return kNoSuchRole;
  try {
    return role(args);
  } catch (...) {
    return 126;
  }
}

#ifdef _WIN32

constexpr wchar_t kRoleFlag[] = L"--vela-child-role=";

std::wstring Wide(const std::string& utf8) {
  const std::u16string text = platform::Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string Narrow(const wchar_t* wide) {
  const std::wstring text(wide);
  return platform::Utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

// `arg` quoted so that CommandLineToArgvW (and the C runtime) give it back
// unchanged: backslashes are literal except before a quote.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

// In a test executable started as a child: plays the role its command line
// names, once everything is initialised and before any test, and ends the
// process with the role's status. Anywhere else it does nothing.
class ChildRoleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return;
    const size_t flag = std::wcslen(kRoleFlag);
    if (argc < 2 || std::wcsncmp(argv[1], kRoleFlag, flag) != 0) {
      ::LocalFree(argv);
      return;
    }
    const std::string name = Narrow(argv[1] + flag);
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) args.push_back(Narrow(argv[i]));
    ::LocalFree(argv);
    const int status = PlayRole(name, args);
    // _Exit does not flush stdio buffers, so the role's output is written out first.
    std::fflush(nullptr);
    std::_Exit(status);
  }
};

[[maybe_unused]] ::testing::Environment* const kChildRoleEnvironment =
    ::testing::AddGlobalTestEnvironment(new ChildRoleEnvironment);

#else

bool BecomeUser(uint32_t user) {
  // Groups go first: after setuid the process no longer has the right to change them.
  return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(user)) == 0 &&
         setuid(static_cast<uid_t>(user)) == 0 && geteuid() == static_cast<uid_t>(user);
}

#endif

}  // namespace

bool RegisterChildRole(const std::string& name, ChildRole role) {
  Roles()[name] = role;
  return true;
}

ChildRole FindChildRole(const std::string& name) {
  const auto it = Roles().find(name);
  return it == Roles().end() ? nullptr : it->second;
}

#ifdef _WIN32

ChildProcess::ChildProcess(const std::string& role, const std::vector<std::string>& args) {
  const std::wstring program = Wide(platform::ProgramFilePath());
  std::wstring line = Quote(program) + L" " + Quote(kRoleFlag + Wide(role));
  for (const std::string& arg : args) line += L" " + Quote(Wide(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, hence the mutable buffer. On failure process_
  // stays null and started() is false.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return;
  }
  ::CloseHandle(info.hThread);
  process_ = info.hProcess;
}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::started() const { return process_ != nullptr; }

int ChildProcess::Wait(uint32_t timeoutMs) {
  if (process_ == nullptr) return -1;
  if (::WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) {
    Kill();
    return -1;
  }
  DWORD code = 0;
  const bool known = ::GetExitCodeProcess(process_, &code) != 0;
  ::CloseHandle(process_);
  process_ = nullptr;
  return known ? static_cast<int>(code) : -1;
}

bool ChildProcess::Kill() {
  if (process_ == nullptr) return false;
  HANDLE process = process_;
  process_ = nullptr;
  // An exit code no role returns, as a signal's death on POSIX.
  const bool killed = ::TerminateProcess(process, 0xC000013A) != 0;
  // TerminateProcess only requests the end; the wait makes sure the process is gone.
  const bool reaped = ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return killed && reaped;
}

#else

ChildProcess::ChildProcess(std::function<int()> body, const Options& options) {
  child_ = fork();
  // The parent returns here with the child's pid, or with -1 if the fork failed; only the child,
  // which gets 0, goes on.
  if (child_ != 0) return;
  umask(options.umask);
  if (options.user && !BecomeUser(*options.user)) _exit(kNotDropped);
  int status = 1;
  try {
    status = body();
  } catch (...) {
    status = 126;
  }
  _exit(status);
}

// Capturing by reference is enough, since the child runs the body inside this constructor.
ChildProcess::ChildProcess(const std::string& role, const std::vector<std::string>& args)
    : ChildProcess([&role, &args] { return PlayRole(role, args); }) {}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::started() const { return child_ > 0; }

int ChildProcess::Wait(uint32_t timeoutMs) {
  if (child_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // With WNOHANG the call gives 0 while the child runs. It comes before the deadline check, so a
    // timeout of 0 still collects a child that has ended.
    const pid_t done = waitpid(child_, &status, WNOHANG);
    if (done == child_) {
      // Once reaped, the pid may be given to another process, so it must not be kept for Kill.
      child_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Kill();
  return -1;
}

bool ChildProcess::Kill() {
  if (child_ <= 0) return false;
  const pid_t child = child_;
  child_ = -1;
  int status = 0;
  return kill(child, SIGKILL) == 0 && waitpid(child, &status, 0) == child;
}

#endif

}  // namespace vela::testing
