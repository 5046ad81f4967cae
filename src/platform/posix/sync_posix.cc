#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/file.h"
#include "platform/sync.h"
#include "platform/system.h"

namespace vela::platform {

namespace {

// Where the lock directory lies when VELA_LOCK_DIR does not say: a folder of
// the product in the system's folder of lock files, which every user reaches
// and which, unlike /tmp, no service sees a private copy of.
constexpr char kSystemLockRoot[] = "/run/lock";
constexpr char kFallbackLockRoot[] = "/tmp";
constexpr char kProductLockFolder[] = "vela";
constexpr mode_t kLockDirectoryMode = 01777;
constexpr mode_t kLockFileMode = 0644;

constexpr uint32_t kPollMs = 10;

// The failure of `operation` on `path`, also left in LastError().
Status FailWith(std::string_view operation, const std::string& path, int error) {
  Status status = Status::Failure(operation, path, error);
  SetLastError(status.error());
  return status;
}

// Makes the directory `dir` with kLockDirectoryMode, its parents with 0755.
// It appears with its mode or not at all: a directory of another name is
// made, given the mode and renamed into place. Ok when a directory is
// there afterwards, made here or by another process.
Status MakeLockDirectory(const std::string& dir) {
  if (IsDirectory(dir)) return Status();
  if (Status s = CreateDirectories(DirName(dir), 0755); !s.ok()) return s;
  std::string temp = dir + ".XXXXXX";
  if (::mkdtemp(temp.data()) == nullptr) return FailWith("create directory", dir, errno);
  if (::chmod(temp.c_str(), kLockDirectoryMode) != 0 || ::rename(temp.c_str(), dir.c_str()) != 0) {
    const int error = errno;
    ::rmdir(temp.c_str());
    if (!IsDirectory(dir)) return FailWith("create directory", dir, error);
  }
  return Status();
}

// Makes the lock file `path` with kLockFileMode in the same way: a file of
// another name, given the mode and linked into place. Ok when a file of
// that name is there afterwards.
Status MakeLockFile(const std::string& path) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return FailWith("create", path, errno);
  bool made = ::fchmod(fd, kLockFileMode) == 0 && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  const int error = errno;
  ::close(fd);
  ::unlink(temp.c_str());
  return made ? Status() : FailWith("create", path, error);
}

// The lock file opened for reading (a FIFO put in its place does not block
// the open), made first when missing; -1 and *status when it cannot be had.
int OpenLockFile(const std::string& path, Status* status) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT) {
      *status = FailWith("open", path, errno);
      return -1;
    }
    if (*status = MakeLockFile(path); !status->ok()) return -1;
  }
  *status = FailWith("open", path, ENOENT);  // removed each time as soon as made
  return -1;
}

}  // namespace

bool IsDenial(int error) {
  return error == EACCES || error == EPERM || error == ELOOP || error == ENOTDIR || error == EROFS;
}

NamedLock::NamedLock(std::string name) : name_(std::move(name)) {
  std::string dir;
  auto explicitDir = GetEnv("VELA_LOCK_DIR");
  if (explicitDir && !explicitDir->empty()) {
    dir = *explicitDir;
  } else {
    dir = JoinPath(IsDirectory(kSystemLockRoot) ? kSystemLockRoot : kFallbackLockRoot, kProductLockFolder);
    defaultDirectory_ = true;
  }
  path_ = JoinPath(dir, name_ + ".lock");
}

NamedLock::~NamedLock() { Release(); }

Status NamedLock::Acquire(uint32_t timeoutMs) {
  if (fd_ >= 0) return Status();
  if (path_.empty()) return FailWith("lock", name_, ENOENT);
  const std::string dir = DirName(path_);
  // Anyone may put a link in a shared folder; the product's folder there must be its own.
  if (defaultDirectory_ && IsSymbolicLink(dir)) return FailWith("open the lock directory", dir, ELOOP);
  if (Status s = MakeLockDirectory(dir); !s.ok()) return s;
  Status opened;
  const int fd = OpenLockFile(path_, &opened);
  if (fd < 0) return opened;
  const int64_t start = HighResCounter();
  const int64_t limit = static_cast<int64_t>(timeoutMs) * (HighResFrequency() / 1000);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return Status();
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    int64_t waited = HighResCounter() - start;
    if (timeoutMs != kInfinite && waited >= limit) {
      errno = EWOULDBLOCK;
      break;
    }
    Sleep(kPollMs);
  }
  Status status = FailWith("lock", path_, errno);
  ::close(fd);
  return status;
}

bool NamedLock::Release() {
  if (fd_ < 0) return false;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  return true;
}

}  // namespace vela::platform
