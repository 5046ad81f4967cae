// Process-level services on Win32.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "platform/system.h"
#include "platform/win32/win32.h"

namespace vela::platform {

namespace {
thread_local int lastError = 0;

// Texts for the error numbers beyond the C library's own table, which
// names them only "Unknown error".
const char* ExtraErrorText(int error) {
  switch (error) {
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    case ELOOP: return "Too many levels of symbolic links";
    case ENOTSUP: return "Operation not supported";
    case ETIMEDOUT: return "Connection timed out";
    default: return nullptr;
  }
}
}  // namespace

int LastError() { return lastError; }
void SetLastError(int error) { lastError = error; }

std::string ErrorText(int error) {
  if (const char* extra = ExtraErrorText(error)) return extra;
  const char* text = std::strerror(error);
  return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(error);
}

// The process's environment in UTF-16, so that no value is lost to a code page.
std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wide = win32::Wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD got = ::GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < value.size()) {
      value.resize(got);
      return win32::Narrow(value);
    }
    value.resize(got);  // the size needed, its terminator included
  }
}

// Through the C library, which keeps its own copy for std::getenv and
// passes the change on to the process's environment.
bool SetEnv(const std::string& name, const std::string& value) {
  // An empty value would remove the variable; there is no empty one here.
  if (value.empty()) return UnsetEnv(name);
  const int error = ::_wputenv_s(win32::Wide(name).c_str(), win32::Wide(value).c_str());
  return error == 0 || (SetLastError(error), false);
}

bool UnsetEnv(const std::string& name) {
  const int error = ::_wputenv_s(win32::Wide(name).c_str(), L"");
  return error == 0 || (SetLastError(error), false);
}

void Sleep(uint32_t ms) { ::Sleep(ms); }

int64_t HighResCounter() {
  LARGE_INTEGER n;
  ::QueryPerformanceCounter(&n);
  return n.QuadPart;
}

int64_t HighResFrequency() {
  static const int64_t frequency = [] {
    LARGE_INTEGER n;
    ::QueryPerformanceFrequency(&n);
    return n.QuadPart;
  }();
  return frequency;
}

int64_t WallClockSeconds() { return WallClockMilliseconds() / 1000; }

int64_t WallClockMilliseconds() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  return win32::FileTimeToUnixMilliseconds(now);
}

// VELA_STATE_DIR, else "vela" in the user's local application data (the
// folder of a user's state that does not roam).
std::string StateDirectory() {
  std::string dir;
  auto explicitDir = GetEnv("VELA_STATE_DIR");
  if (explicitDir && !explicitDir->empty()) {
    dir = *explicitDir;
  } else {
    auto local = GetEnv("LOCALAPPDATA");
    if (!local || local->empty()) return "";
    dir = JoinPath(*local, "vela");
  }
  if (!CreateDirectories(dir, 0700).ok()) return "";
  return dir;
}

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

int64_t ThreadId() { return static_cast<int64_t>(::GetCurrentThreadId()); }

// The relative identifier of the process's user: the last part of its
// security identifier (500 for the built-in administrator). 0 when the
// token cannot be read.
uint32_t CurrentUserId() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return 0;
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD got = 0;
  uint32_t id = 0;
  if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &got)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    const UCHAR parts = *::GetSidSubAuthorityCount(sid);
    if (parts > 0) id = static_cast<uint32_t>(*::GetSidSubAuthority(sid, parts - 1));
  }
  ::CloseHandle(token);
  return id;
}

// A write beyond a size limit already fails with an error here.
void IgnoreFileSizeLimitSignal() {}

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace vela::platform
