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

#include "platform/file.h"
#include "platform/system.h"

namespace vela::platform {

namespace {

bool Fail() {
  SetLastError(errno);
  return false;
}

int OpenFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead: return O_RDONLY;
    case OpenMode::kWrite: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::kCreateNew: return O_WRONLY | O_CREAT | O_EXCL;
    case OpenMode::kReadWrite: return O_RDWR;
    case OpenMode::kAppend: return O_WRONLY | O_CREAT | O_APPEND;
    case OpenMode::kReadRegular: return O_RDONLY | O_NONBLOCK | O_NOCTTY;
  }
  return O_RDONLY;
}

bool StatPath(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return Fail();
  return true;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::Open(const std::string& path, OpenMode mode) {
  Close();
  int fd = ::open(path.c_str(), OpenFlags(mode) | O_CLOEXEC, 0644);
  if (fd < 0) return Fail();
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  int refusal = 0;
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
  if (refusal != 0) {
    ::close(fd);
    SetLastError(refusal);
    return false;
  }
  fd_ = fd;
  return true;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool File::Read(void* buffer, size_t count, size_t* got) {
  *got = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, count);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return true;
    }
    if (errno != EINTR) return Fail();
  }
}

bool File::ReadExact(void* buffer, size_t count) {
  auto* p = static_cast<char*>(buffer);
  while (count > 0) {
    size_t got = 0;
    if (!Read(p, count, &got)) return false;
    if (got == 0) {
      SetLastError(EIO);
      return false;
    }
    p += got;
    count -= got;
  }
  return true;
}

bool File::Write(const void* buffer, size_t count) {
  const auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = ::write(fd_, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool File::Flush() {
  if (::fsync(fd_) != 0) return Fail();
  return true;
}

bool File::Size(uint64_t* size) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail();
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::Seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail();
  return true;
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
  if (::lstat(path.c_str(), &st) != 0) return Fail();
  return S_ISLNK(st.st_mode);
}

PathKind KindOfPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastError(errno);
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
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool IsReadOnly(const std::string& path) {
  struct stat st;
  return StatPath(path, &st) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool SetReadOnly(const std::string& path, bool readOnly) {
  struct stat st;
  if (!StatPath(path, &st)) return false;
  mode_t mode = st.st_mode & 07777;
  mode = readOnly ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) return Fail();
  return true;
}

bool CopyPermissions(const std::string& from, const std::string& to) {
  struct stat st;
  if (!StatPath(from, &st)) return false;
  if (::chmod(to.c_str(), st.st_mode & 0777) != 0) return Fail();
  return true;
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

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string out = dir;
  if (out.back() != '/') out += '/';
  size_t skip = 0;
  while (skip < name.size() && name[skip] == '/') ++skip;
  out.append(name, skip, std::string::npos);
  return out;
}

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
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

bool CreateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return Fail();
  return true;
}

bool CreateDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  std::string parent = DirName(path);
  if (parent != path && !IsDirectory(parent) && !CreateDirectories(parent, mode)) return false;
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return Fail();
  return IsDirectory(path);
}

bool RemoveDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return Fail();
  return true;
}

bool ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail();
  for (;;) {
    // readdir gives null both at the end and on an error; only errno tells.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  const int error = errno;
  ::closedir(d);
  if (error == 0) return true;
  names->clear();
  SetLastError(error);
  return false;
}

bool CreateTempFile(const std::string& dir, const std::string& prefix,
                    const std::string& suffix, std::string* path) {
  std::string tmpl = JoinPath(dir, prefix + "XXXXXX" + suffix);
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return Fail();
  ::close(fd);
  *path = tmpl;
  return true;
}

bool MoveFile(const std::string& from, const std::string& to) {
  // link + unlink refuses an existing destination atomically; directories
  // and file systems without hard links fall back to a checked rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return Fail();
  if (Exists(to)) {
    SetLastError(EEXIST);
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail();
  return true;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  if (IsDirectory(to)) {
    SetLastError(EISDIR);
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail();
  return true;
}

bool CopyFile(const std::string& from, const std::string& to) {
  File in;
  if (!in.Open(from, OpenMode::kRead)) return false;
  File out;
  if (!out.Open(to, OpenMode::kWrite)) return false;
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    if (!in.Read(buffer, sizeof buffer, &got)) return false;
    if (got == 0) break;
    if (!out.Write(buffer, got)) return false;
  }
  return true;
}

bool DeleteFile(const std::string& path) {
  if (IsDirectory(path)) {
    SetLastError(EISDIR);
    return false;
  }
  if (::unlink(path.c_str()) != 0) return Fail();
  return true;
}

bool SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail();
  bool ok = ::fsync(fd) == 0;
  if (!ok) SetLastError(errno);
  ::close(fd);
  return ok;
}

bool ReadWholeFile(const std::string& path, std::string* contents) {
  File f;
  if (!f.Open(path, OpenMode::kRead)) return false;
  uint64_t size = 0;
  if (!f.Size(&size)) return false;
  contents->assign(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < contents->size()) {
    size_t got = 0;
    if (!f.Read(contents->data() + done, contents->size() - done, &got)) return false;
    if (got == 0) break;
    done += got;
  }
  contents->resize(done);
  return true;
}

bool AppendLocked(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail();
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  bool ok = rc == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const int error = errno;
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!ok) SetLastError(error);
  return ok;
}

std::string CurrentDirectory() {
  for (size_t size = 256; size <= (1u << 20); size *= 2) {
    std::unique_ptr<char[]> buffer(new char[size]);
    if (::getcwd(buffer.get(), size) != nullptr) return std::string(buffer.get());
    if (errno != ERANGE) break;
  }
  SetLastError(errno);
  return std::string();
}

}  // namespace vela::platform
