// What the Win32 backend's files share: the system headers (with the macros
// that would rename the platform layer's own functions taken back), the
// conversion of UTF-8 paths to the wide strings of the W calls, and the
// mapping of system error codes to the error numbers of the platform layer's
// contracts (ENOENT, EEXIST, ...), which the layers above compare with.
//
// Narrow paths are UTF-8 here too, not the thread's code page, so that no
// path is lost to a code page.
#ifndef VELA_PLATFORM_WIN32_WIN32_H_
#define VELA_PLATFORM_WIN32_WIN32_H_

#include <windows.h>

// The A/W selecting macros of these names would rename the platform calls.
#undef CopyFile
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile
#undef RemoveDirectory
#undef ReplaceFile

#include <cstdint>
#include <string>
#include <string_view>

namespace vela::platform::win32 {

// The UTF-8 text `utf8` as the UTF-16 string of a W call.
std::wstring Wide(std::string_view utf8);
// A UTF-16 string of the system as UTF-8.
std::string Narrow(std::wstring_view wide);

// The error number of the platform layer for the system error `code`
// (EIO for a code without a closer one).
int ErrnoOf(DWORD code);
// ErrnoOf(GetLastError()).
int LastErrno();

// A handle stored in the int of a File or a NamedLock: kernel handles have
// 32 significant bits (sign-extended), so the conversion loses nothing, and
// INVALID_HANDLE_VALUE is -1, the "not open" of those members.
inline int HandleToInt(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
inline HANDLE IntToHandle(int v) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v)); }

// Windows file times (100 ns since 1601) as seconds and milliseconds since 1970.
int64_t FileTimeToUnixSeconds(const FILETIME& t);
int64_t FileTimeToUnixMilliseconds(const FILETIME& t);

}  // namespace vela::platform::win32

#endif  // VELA_PLATFORM_WIN32_WIN32_H_
