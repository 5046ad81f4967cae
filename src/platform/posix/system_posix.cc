/*
 * Gives the rest of the platform code its process-level services: error numbers, environment
 * variables, sleep, clocks, process identity and the state directory. The last error is kept per
 * thread and apart from errno, so it holds its value until the same thread calls SetLastError()
 * again. HighResCounter() counts nanoseconds of a monotonic clock, and callers scale differences
 * of it with HighResFrequency().
 */
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "platform/system.h"

namespace vela::platform {

namespace {
thread_local int lastError = 0;
}  // namespace

int LastError() { return lastError; }
void SetLastError(int error) { lastError = error; }

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may not be the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(error);
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool SetEnv(const std::string& name, const std::string& value) {
  // On failure the comma expression stores errno for LastError() and then yields false.
  return ::setenv(name.c_str(), value.c_str(), 1) == 0 || (SetLastError(errno), false);
}

bool UnsetEnv(const std::string& name) { return ::unsetenv(name.c_str()) == 0 || (SetLastError(errno), false); }

void Sleep(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // An interrupted nanosleep writes the time left into ts, so the loop sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t HighResCounter() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t HighResFrequency() { return 1000000000LL; }

int64_t WallClockSeconds() { return static_cast<int64_t>(::time(nullptr)); }

int64_t WallClockMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string ProgramFilePath() { return LinkTarget("/proc/self/exe"); }

// Tries VELA_STATE_DIR, XDG_STATE_HOME, HOME and last the user database, taking an empty variable
// as unset. With only HOME=/home/u the result is /home/u/.local/state/vela. Empty when no home is
// known or the directory cannot be made.
std::string StateDirectory() {
  std::string dir;
  auto explicitDir = GetEnv("VELA_STATE_DIR");
  if (explicitDir && !explicitDir->empty()) {
    dir = *explicitDir;
  } else {
    auto xdg = GetEnv("XDG_STATE_HOME");
    if (xdg && !xdg->empty()) {
      dir = JoinPath(*xdg, "vela");
    } else {
      auto home = GetEnv("HOME");
      if (!home || home->empty()) {
        struct passwd* pw = ::getpwuid(::getuid());
        if (pw == nullptr || pw->pw_dir == nullptr) return "";
        home = std::string(pw->pw_dir);
      }
      dir = JoinPath(*home, ".local/state/vela");
    }
  }
  if (!CreateDirectories(dir, 0700).ok()) return "";
  return dir;
}

int ProcessId() { return static_cast<int>(::getpid()); }

int64_t ThreadId() { return static_cast<int64_t>(::gettid()); }

uint32_t CurrentUserId() { return static_cast<uint32_t>(::geteuid()); }

// With the signal ignored, a write beyond the size limit fails with EFBIG instead of ending the
// process.
void IgnoreFileSizeLimitSignal() { ::signal(SIGXFSZ, SIG_IGN); }

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace vela::platform
