/*
 * Translates between the system's forms and the platform layer's: text, error codes and file
 * times. Nothing here keeps state; LastErrno reads the calling thread's last error and maps it
 * through ErrnoOf. Both file time conversions share one tick count and epoch, and differ only in
 * the divisor.
 */
#include "platform/win32/win32.h"

#include <cerrno>

#include "platform/unicode.h"

namespace vela::platform::win32 {

std::wstring Wide(std::string_view utf8) {
  const std::u16string u16 = Utf8ToUtf16(utf8);
  // Unit by unit, as wchar_t has 16 bits on Windows; surrogate pairs stay intact.
  return std::wstring(u16.begin(), u16.end());
}

std::string Narrow(std::wstring_view wide) {
  return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
      return ENOENT;
    // IsDenial counts EACCES, EPERM, ENOTDIR, EROFS and ELOOP as denials, so moving a code between
    // groups can change its answer.
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return EWOULDBLOCK;
    default:
      return EIO;
  }
}

// Call it straight after the failure: a cleanup call may overwrite the code, so OpenLockMutex
// reads it before LocalFree.
int LastErrno() { return ErrnoOf(::GetLastError()); }

namespace {
// 1601-01-01 to 1970-01-01 in 100 ns ticks.
constexpr int64_t kEpochTicks = 116444736000000000LL;

int64_t Ticks(const FILETIME& t) {
  // Widened before the shift, which would be undefined on 32 bits; high 1 and low 5 give
  // 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}
}  // namespace

// Division truncates toward zero: 5000000 ticks before 1970 give 0, not -1.
int64_t FileTimeToUnixSeconds(const FILETIME& t) { return (Ticks(t) - kEpochTicks) / 10000000LL; }

int64_t FileTimeToUnixMilliseconds(const FILETIME& t) { return (Ticks(t) - kEpochTicks) / 10000LL; }

}  // namespace vela::platform::win32
