// Test helper: a library preloaded into a fault test's process beside
// libfiu's POSIX preload (fiu_posix_preload.so). It makes the file
// operations that libfiu's wrappers do not reach into libfiu failure points
// of their own, so that a test decides every failure through one control
// API (fiu_enable_external):
//
//   vela/io/mkstemp   mkstemp, mkstemps, mkostemp, mkostemps: glibc opens
//                     the file inside itself, out of reach of open's wrapper
//   vela/io/link      link (the move that refuses to replace a file)
//   vela/io/dirsync   fsync of a directory; an fsync of any other file goes
//                     on to libfiu's posix/io/sync/fsync
//   vela/lock/flock   flock taking a lock (LOCK_SH or LOCK_EX)
//   vela/lock/fcntl   fcntl taking a record lock (SQLite's locks)
//
// A failing call returns -1 with errno set to the failure point's failinfo
// (EIO when that is 0). Releasing a lock never fails.
//
// It must come before fiu_posix_preload.so in LD_PRELOAD, and after the
// AddressSanitizer runtime in a sanitizer build.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>

// libfiu's checks are compiled in only when asked for.
#define FIU_ENABLE 1
#include <fiu.h>

#define VELA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether libfiu fails this call of `point`; errno is set when it does.
bool Fails(const char* point) {
  if (fiu_fail(point) == 0) return false;
  const auto error = static_cast<int>(reinterpret_cast<intptr_t>(fiu_failinfo()));
  errno = error != 0 ? error : EIO;
  return true;
}

bool TakesRecordLock(int command, void* argument) {
  switch (command) {
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
      return argument != nullptr && static_cast<struct flock*>(argument)->l_type != F_UNLCK;
    default:
      return false;
  }
}

using FcntlFunction = int (*)(int, int, ...);

int Fcntl(FcntlFunction next, int fd, int command, va_list arguments) {
  // Every command takes one argument or none; a word read for none is ignored.
  void* argument = va_arg(arguments, void*);
  if (TakesRecordLock(command, argument) && Fails("vela/lock/fcntl")) return -1;
  return next(fd, command, argument);
}

}  // namespace

// Tells a test that this library is loaded.
VELA_EXPORT int vela_fault_preload_loaded() { return 1; }

VELA_EXPORT int mkstemp(char* pattern) {
  if (Fails("vela/io/mkstemp")) return -1;
  static const auto next = Next<int (*)(char*)>("mkstemp");
  return next(pattern);
}

VELA_EXPORT int mkstemps(char* pattern, int suffixLength) {
  if (Fails("vela/io/mkstemp")) return -1;
  static const auto next = Next<int (*)(char*, int)>("mkstemps");
  return next(pattern, suffixLength);
}

VELA_EXPORT int mkostemp(char* pattern, int flags) {
  if (Fails("vela/io/mkstemp")) return -1;
  static const auto next = Next<int (*)(char*, int)>("mkostemp");
  return next(pattern, flags);
}

VELA_EXPORT int mkostemps(char* pattern, int suffixLength, int flags) {
  if (Fails("vela/io/mkstemp")) return -1;
  static const auto next = Next<int (*)(char*, int, int)>("mkostemps");
  return next(pattern, suffixLength, flags);
}

VELA_EXPORT int link(const char* from, const char* to) {
  if (Fails("vela/io/link")) return -1;
  static const auto next = Next<int (*)(const char*, const char*)>("link");
  return next(from, to);
}

VELA_EXPORT int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (Fails("vela/io/dirsync")) return -1;
    // Straight to the system: libfiu's wrapper would count it as a file's.
    return static_cast<int>(syscall(SYS_fsync, fd));
  }
  static const auto next = Next<int (*)(int)>("fsync");
  return next(fd);
}

VELA_EXPORT int flock(int fd, int operation) {
  if ((operation & (LOCK_SH | LOCK_EX)) != 0 && Fails("vela/lock/flock")) return -1;
  static const auto next = Next<int (*)(int, int)>("flock");
  return next(fd, operation);
}

VELA_EXPORT int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  static const auto next = Next<FcntlFunction>("fcntl");
  const int r = Fcntl(next, fd, command, arguments);
  va_end(arguments);
  return r;
}

VELA_EXPORT int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  static const auto next = Next<FcntlFunction>("fcntl64");
  const int r = Fcntl(next, fd, command, arguments);
  va_end(arguments);
  return r;
}
