// Process-level services: the last system error, the environment, time,
// sleeping and the per-user state directory.
#ifndef VELA_PLATFORM_SYSTEM_H_
#define VELA_PLATFORM_SYSTEM_H_

#include <cstdint>
#include <optional>
#include <string>

namespace vela::platform {

// The system error of the calling thread's last failed platform call.
int LastError();
void SetLastError(int error);
std::string ErrorText(int error);

std::optional<std::string> GetEnv(const std::string& name);
// Sets the variable `name` of the process's environment to `value`, or
// removes it; seen by GetEnv and std::getenv alike. False when refused.
bool SetEnv(const std::string& name, const std::string& value);
bool UnsetEnv(const std::string& name);

// Sleeps `ms` milliseconds; 0 gives up the rest of the time slice.
void Sleep(uint32_t ms);
// A monotonic high-resolution tick counter and its ticks per second.
int64_t HighResCounter();
int64_t HighResFrequency();
// Seconds since the epoch.
int64_t WallClockSeconds();
// Milliseconds since the epoch.
int64_t WallClockMilliseconds();

// VELA_STATE_DIR, else $XDG_STATE_HOME/vela, else ~/.local/state/vela;
// created with mode 0700 when missing. Empty when it cannot be had.
std::string StateDirectory();
// The full path of the running program's own file (empty when unknown).
std::string ProgramFilePath();
int ProcessId();
// The system's identifier of the calling thread.
int64_t ThreadId();
// The user the process runs as.
uint32_t CurrentUserId();

// A write beyond the process's file-size limit then fails with an error
// instead of ending the process, so that a tool can clean up after it.
void IgnoreFileSizeLimitSignal();

// Whether the process's standard error is a terminal (a person watches it).
bool StandardErrorIsTerminal();

}  // namespace vela::platform

#endif  // VELA_PLATFORM_SYSTEM_H_
