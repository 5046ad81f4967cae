/*
 * Puts file handles and path operations on top of POSIX calls. An open File holds one descriptor,
 * so Open comes before Read, Write, Seek and the rest, and the path it keeps serves to name the
 * file in later failures. Operations that return a Status build it through Fail or FailErrno,
 * which also record the error number; the yes-or-no queries record just the number, through
 * Unless. The directory and temporary-file functions rest on the text-only path helpers further
 * up.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/file.h"
#include "platform/system.h"

namespace vela::platform {

namespace {

// The failure of `operation` on `path` with the system error `error`, also
// left in LastError() for the traces that carry the number.
Status Fail(std::string_view operation, const std::string& path, int error,
            std::string otherPath = std::string()) {
  Status status = Status::Failure(operation, path, error, std::move(otherPath));
  SetLastError(status.error());
  return status;
}

// The same with the error of the system call that just failed.
Status FailErrno(std::string_view operation, const std::string& path,
                 std::string otherPath = std::string()) {
  // errno is read here, so a caller must let no other system call come between the failing one and
  // this.
  return Fail(operation, path, errno, std::move(otherPath));
}

// Made for `call == 0 || Unless(errno)`: the right side runs only after a failure, so a success
// leaves the last error as it was.
bool Unless(int error) {
  SetLastError(error);
  return false;
}

int OpenFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead: return O_RDONLY;
    case OpenMode::kWrite: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::kCreateNew: return O_WRONLY | O_CREAT | O_EXCL;
    case OpenMode::kReadWrite: return O_RDWR;
    case OpenMode::kAppend: return O_WRONLY | O_CREAT | O_APPEND;
    // O_NOCTTY keeps a terminal opened by this path from becoming the controlling terminal of the
    // process.
    case OpenMode::kReadRegular: return O_RDONLY | O_NONBLOCK | O_NOCTTY;
  }
  return O_RDONLY;
}

// Follows symbolic links, so a link whose target is gone fails with ENOENT and counts as absent in
// Exists.
bool StatPath(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0 || Unless(errno);
}

}  // namespace

File::~File() { Close(); }

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Whatever was open is closed first, and fd_ is set only after every check has passed, so a failed
// Open leaves the File closed.
Status File::Open(const std::string& path, OpenMode mode) {
  Close();
  path_ = path;
  // O_CLOEXEC keeps the descriptor out of programs started with exec. The mode 0644 counts only
  // when the file is created, and the umask reduces it.
  int fd = ::open(path.c_str(), OpenFlags(mode) | O_CLOEXEC, 0644);
  if (fd < 0) return FailErrno("open", path);
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  int refusal = 0;
  // A read-only open of a directory succeeds on POSIX, so it is turned down here instead of at the
  // first read.
  if (known && S_ISDIR(st.st_mode)) {
    refusal = EISDIR;
  } else if (mode == OpenMode::kReadRegular) {
    // Opened without waiting: a FIFO would otherwise block the open until a
    // writer came. Only a regular file is read, and with blocking reads.
    if (!known) {
      refusal = errno;
    } else if (!S_ISREG(st.st_mode)) {
      refusal = EINVAL;
    } else if (const int flags = ::fcntl(fd, F_GETFL);
               flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      refusal = errno;
    }
  }
  // The reason was saved before the close, which may itself change errno.
  if (refusal != 0) {
    ::close(fd);
    return Fail("open", path, refusal);
  }
  fd_ = fd;
  return Status();
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Without this a second Close could close a number that the system has since given to another
    // file.
    fd_ = -1;
  }
}

// Makes one successful read at most, so *got may be less than count before the end of the file.
// Success with *got at 0 means the end, unless count was 0.
Status File::Read(void* buffer, size_t count, size_t* got) {
  *got = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, count);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return Status();
    }
    if (errno != EINTR) return FailErrno("read", path_);
  }
}

// Goes on after a short write: if 6 of 10 bytes are taken, p moves by 6 and the next call offers
// the other 4. After a failure the bytes already taken stay in the file.
Status File::Write(const void* buffer, size_t count) {
  const auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = ::write(fd_, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write", path_);
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return Status();
}

Status File::Flush() {
  if (::fsync(fd_) != 0) return FailErrno("flush", path_);
  return Status();
}

Status File::Reserve(uint64_t bytes) {
  // fallocate refuses a length of 0 with EINVAL, while reserving nothing should succeed.
  if (bytes == 0) return Status();
#if defined(FALLOC_FL_KEEP_SIZE)
  // The size stays, so a file written only in part is no longer than what
  // was written.
  int r;
  do {
    r = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return FailErrno("reserve space for", path_);
  return Status();
#else
  // No system call has failed here, so errno is set by hand for FailErrno to pick up.
  errno = ENOTSUP;
  return FailErrno("reserve space for", path_);
#endif
}

Status File::Size(uint64_t* size) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return FailErrno("size", path_);
  *size = static_cast<uint64_t>(st.st_size);
  return Status();
}

Status File::Seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return FailErrno("seek in", path_);
  return Status();
}

bool Exists(const std::string& path) {
  struct stat st;
  return StatPath(path, &st);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return StatPath(path, &st) && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return StatPath(path, &st) && S_ISREG(st.st_mode);
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Unless(errno);
  return S_ISLNK(st.st_mode);
}

// Looks at the name itself first and, for a link, then at its target, which overwrites st. A link
// to a FIFO is therefore kFifo, and the link kinds are given only when the target cannot be
// reached.
PathKind KindOfPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastError(errno);
    // ENOTDIR means that an earlier part of the path is not a directory, so nothing can exist
    // under this name. Other errors, such as a denied search, leave the question open.
    return errno == ENOENT || errno == ENOTDIR ? PathKind::kMissing : PathKind::kUnknown;
  }
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
    SetLastError(errno);
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::kDanglingLink;
    if (errno == ELOOP) return PathKind::kLinkLoop;
    return PathKind::kUnknown;
  }
  if (S_ISREG(st.st_mode)) return PathKind::kRegularFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  if (S_ISCHR(st.st_mode)) return PathKind::kCharacterDevice;
  if (S_ISBLK(st.st_mode)) return PathKind::kBlockDevice;
  if (S_ISFIFO(st.st_mode)) return PathKind::kFifo;
  if (S_ISSOCK(st.st_mode)) return PathKind::kSocket;
  return PathKind::kUnknown;
}

std::string LinkTarget(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      SetLastError(errno);
      return std::string();
    }
    // readlink cuts a long target without saying so, and a full buffer is the only sign. A target
    // of exactly 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Judges by the mode bits alone: one write bit for owner, group or others makes it false. A path
// that cannot be examined is false too.
bool IsReadOnly(const std::string& path) {
  struct stat st;
  return StatPath(path, &st) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Not a round trip: setting clears all three write bits and clearing gives back only the owner's,
// so 0664 becomes 0444 and then 0644.
bool SetReadOnly(const std::string& path, bool readOnly) {
  struct stat st;
  if (!StatPath(path, &st)) return false;
  // Drops the file type bits but keeps set-user-ID, set-group-ID and sticky, which chmod would
  // otherwise clear.
  mode_t mode = st.st_mode & 07777;
  mode = readOnly ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  return ::chmod(path.c_str(), mode) == 0 || Unless(errno);
}

bool CopyPermissions(const std::string& from, const std::string& to) {
  struct stat st;
  if (!StatPath(from, &st)) return false;
  // Only the nine permission bits are carried over, not set-user-ID, set-group-ID or sticky.
  return ::chmod(to.c_str(), st.st_mode & 0777) == 0 || Unless(errno);
}

bool FileSize(const std::string& path, uint64_t* size) {
  struct stat st;
  if (!StatPath(path, &st)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool ModificationTime(const std::string& path, int64_t* seconds) {
  struct stat st;
  if (!StatPath(path, &st)) return false;
  *seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  return true;
}

// All fields come from one stat, so they describe the same file at the same moment; for a link,
// that is its target.
bool GetFileOwnership(const std::string& path, FileOwnership* ownership) {
  struct stat st;
  if (!StatPath(path, &st)) return false;
  ownership->regularFile = S_ISREG(st.st_mode);
  ownership->ownerId = static_cast<uint32_t>(st.st_uid);
  ownership->writableByGroupOrOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return true;
}

char PathSeparator() { return '/'; }

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The name always lands below a non-empty dir, even when it starts with a slash: "/a/" and "/b"
// give "/a/b".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string out = dir;
  if (out.back() != '/') out += '/';
  size_t skip = 0;
  while (skip < name.size() && name[skip] == '/') ++skip;
  out.append(name, skip, std::string::npos);
  return out;
}

// Trailing slashes do not count: in "/usr/lib/" the name ends at index 7 and the slash before it
// is at 4, which gives the 3 characters "lib".
std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string DirName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return ".";
  // Drops a whole run of slashes: "/usr//lib" keeps up to index 3 and gives "/usr". When nothing
  // but slashes comes before the name, as in "/usr", the parent is the root.
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

Status CreateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return FailErrno("create directory", path);
  return Status();
}

Status CreateDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return Fail("create directory", path, ENOENT);
  if (IsDirectory(path)) return Status();
  std::string parent = DirName(path);
  // DirName shortens the path at each level until it reaches "/" or ".", which are their own
  // parents; the comparison ends the recursion there.
  if (parent != path && !IsDirectory(parent)) {
    if (Status s = CreateDirectories(parent, mode); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return FailErrno("create directory", path);
  }
  // Made by another process meanwhile counts; a file of that name does not.
  if (!IsDirectory(path)) return Fail("create directory", path, EEXIST);
  return Status();
}

Status RemoveDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return FailErrno("remove directory", path);
  return Status();
}

Status ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return FailErrno("list directory", dir);
  for (;;) {
    // readdir gives null both at the end and on an error; only errno tells.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  // Taken before closedir, which may change errno.
  const int error = errno;
  ::closedir(d);
  if (error == 0) return Status();
  // A caller never gets a partial list along with a failure.
  names->clear();
  return Fail("list directory", dir, error);
}

Status CreateTempFile(const std::string& dir, const std::string& prefix,
                      const std::string& suffix, std::string* path) {
  std::string tmpl = JoinPath(dir, prefix + "XXXXXX" + suffix);
  // mkstemps fills in the six X in place and needs the suffix length to find them: 4 for ".txt".
  // The new file stays behind, empty, for the caller to open by name and delete.
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return FailErrno("create a temporary file in", dir);
  ::close(fd);
  *path = tmpl;
  return Status();
}

Status MoveFile(const std::string& from, const std::string& to) {
  // link + unlink refuses an existing destination atomically; directories
  // and file systems without hard links fall back to a checked rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return Status();
  }
  // EEXIST is passed outright because Exists may have changed errno since link failed.
  if (errno == EEXIST || Exists(to)) return Fail("rename", from, EEXIST, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return FailErrno("rename", from, to);
  return Status();
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  // rename alone would let a directory take the place of an empty one.
  if (IsDirectory(to)) return Fail("rename", from, EISDIR, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return FailErrno("rename", from, to);
  return Status();
}

Status DeleteFile(const std::string& path) {
  // Gives one error for directories, where unlink may report EPERM or EISDIR depending on the
  // system.
  if (IsDirectory(path)) return Fail("delete", path, EISDIR);
  if (::unlink(path.c_str()) != 0) return FailErrno("delete", path);
  return Status();
}

// Flushing a file does not by itself make its directory entry durable, so this is for after a file
// has been created, renamed or deleted in dir.
Status SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno("flush directory", dir);
  Status status = ::fsync(fd) == 0 ? Status() : FailErrno("flush directory", dir);
  ::close(fd);
  return status;
}

Status AppendLocked(const std::string& path, const std::string& bytes) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FailErrno("open", path);
  int rc;
  do {
    // Waits for its turn, so that appends made in several writes do not mix. The lock is advisory
    // and holds back only those that take it too.
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  // A failed lock skips the writing but still reaches the close below.
  Status status = rc == 0 ? Status() : FailErrno("lock", path);
  size_t done = 0;
  while (status.ok() && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing would repeat for ever; the disk is full.
    if (n <= 0) status = Fail("write", path, n < 0 ? errno : ENOSPC);
    if (n > 0) done += static_cast<size_t>(n);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // Set again because the unlock and the close ran after the failure was recorded.
  if (!status.ok()) SetLastError(status.error());
  return status;
}

std::string CurrentDirectory() {
  for (size_t size = 256; size <= (1u << 20); size *= 2) {
    std::unique_ptr<char[]> buffer(new char[size]);
    if (::getcwd(buffer.get(), size) != nullptr) return std::string(buffer.get());
    // ERANGE means the buffer was too small, so the size doubles, from 256 bytes up to 1 MiB; a
    // larger buffer would not help with other errors.
    if (errno != ERANGE) break;
  }
  SetLastError(errno);
  return std::string();
}

}  // namespace vela::platform
