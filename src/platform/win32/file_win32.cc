// Files, directories and paths on Win32. Every path goes to the W calls.
//
// Sharing: a file opened for reading lets others read it and also rename or
// delete it (FILE_SHARE_DELETE), so that replacing the database in one step
// is never refused because a reader holds the old one open, as on other
// systems; a file created for writing is not shared; an append file is
// shared with the other processes that append to it. The paths take "\" as
// the separator and accept "/" as well.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

#include "platform/file.h"
#include "platform/system.h"
#include "platform/win32/win32.h"

namespace vela::platform {

namespace {

using win32::Wide;

Status Fail(std::string_view operation, const std::string& path, int error,
            std::string otherPath = std::string()) {
  Status status = Status::Failure(operation, path, error, std::move(otherPath));
  SetLastError(status.error());
  return status;
}

// The same with the error of the system call that just failed.
Status FailLast(std::string_view operation, const std::string& path,
                std::string otherPath = std::string()) {
  return Fail(operation, path, win32::LastErrno(), std::move(otherPath));
}

bool Unless(int error) {
  SetLastError(error);
  return false;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// What is known of a path, links followed (or not).
struct Info {
  DWORD attributes = 0;
  uint64_t size = 0;
  FILETIME written{};
};

// The entry itself: a link is not followed.
bool Examine(const std::string& path, Info* info) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    return Unless(win32::LastErrno());
  }
  info->attributes = data.dwFileAttributes;
  info->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info->written = data.ftLastWriteTime;
  return true;
}

// What the path leads to: a link is followed by opening it.
bool ExamineFollowed(const std::string& path, Info* info) {
  if (!Examine(path, info)) return false;
  if ((info->attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Unless(win32::LastErrno());
  BY_HANDLE_FILE_INFORMATION data;
  const bool got = ::GetFileInformationByHandle(h, &data) != 0;
  const int error = got ? 0 : win32::LastErrno();
  ::CloseHandle(h);
  if (!got) return Unless(error);
  info->attributes = data.dwFileAttributes;
  info->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info->written = data.ftLastWriteTime;
  return true;
}

bool IsDirectoryInfo(const Info& info) { return (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

bool IsRegularInfo(const Info& info) {
  return (info.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The reparse tag of `path` when it is a reparse point, else 0.
DWORD ReparseTag(const std::string& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(Wide(path).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    SetLastError(win32::LastErrno());
    return 0;
  }
  ::FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
}

struct OpenFlags {
  DWORD access;
  DWORD share;
  DWORD disposition;
};

OpenFlags FlagsOf(OpenMode mode) {
  constexpr DWORD kReaders = FILE_SHARE_READ | FILE_SHARE_DELETE;
  switch (mode) {
    case OpenMode::kRead: return {GENERIC_READ, kReaders, OPEN_EXISTING};
    case OpenMode::kWrite: return {GENERIC_WRITE, 0, CREATE_ALWAYS};
    case OpenMode::kCreateNew: return {GENERIC_WRITE, 0, CREATE_NEW};
    case OpenMode::kReadWrite: return {GENERIC_READ | GENERIC_WRITE, kReaders, OPEN_EXISTING};
    case OpenMode::kAppend:
      return {FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS};
    case OpenMode::kReadRegular: return {GENERIC_READ, kReaders, OPEN_EXISTING};
  }
  return {GENERIC_READ, kReaders, OPEN_EXISTING};
}

// The largest count one ReadFile or WriteFile is given.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// The layout of a symbolic link's reparse data (the documented
// REPARSE_DATA_BUFFER, symbolic-link branch), which the user-mode headers
// do not declare.
struct SymbolicLinkReparse {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
  ULONG Flags;
  WCHAR PathBuffer[1];
};
constexpr DWORD kGetReparsePoint = 0x000900A8;  // FSCTL_GET_REPARSE_POINT
constexpr DWORD kMaxReparseBytes = 16 * 1024;

char RandomNameChar(std::mt19937_64& random) {
  // Lower case only: names differing in case are one name here.
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  return kChars[random() % (sizeof kChars - 1)];
}

// Where the root of `path` ends: after "X:\" or "X:", after the leading
// separators otherwise.
size_t RootLength(const std::string& path) {
  size_t n = 0;
  if (path.size() >= 2 && path[1] == ':') n = 2;
  while (n < path.size() && IsSeparator(path[n])) ++n;
  return n;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Status File::Open(const std::string& path, OpenMode mode) {
  Close();
  path_ = path;
  const OpenFlags flags = FlagsOf(mode);
  HANDLE h = ::CreateFileW(Wide(path).c_str(), flags.access, flags.share, nullptr, flags.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const int error = win32::LastErrno();
    // A directory cannot be opened as a file; say what it is.
    if (error == EACCES && IsDirectory(path)) return Fail("open", path, EISDIR);
    return Fail("open", path, error);
  }
  if (mode == OpenMode::kReadRegular && ::GetFileType(h) != FILE_TYPE_DISK) {
    // A pipe or a device would make reads wait; only a file on disk is read.
    ::CloseHandle(h);
    return Fail("open", path, EINVAL);
  }
  fd_ = win32::HandleToInt(h);
  return Status();
}

void File::Close() {
  if (fd_ >= 0) {
    ::CloseHandle(win32::IntToHandle(fd_));
    fd_ = -1;
  }
}

Status File::Read(void* buffer, size_t count, size_t* got) {
  *got = 0;
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(count < kMaxTransfer ? count : kMaxTransfer);
  if (!::ReadFile(win32::IntToHandle(fd_), buffer, want, &n, nullptr)) {
    const DWORD code = ::GetLastError();
    // The writer of a pipe closed it: the end, as on other systems.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return Status();
    return Fail("read", path_, win32::ErrnoOf(code));
  }
  *got = n;
  return Status();
}

Status File::Write(const void* buffer, size_t count) {
  const auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(count < kMaxTransfer ? count : kMaxTransfer);
    if (!::WriteFile(win32::IntToHandle(fd_), p, want, &n, nullptr)) return FailLast("write", path_);
    // A write of nothing would repeat for ever; the disk is full.
    if (n == 0) return Fail("write", path_, ENOSPC);
    p += n;
    count -= n;
  }
  return Status();
}

Status File::Flush() {
  if (!::FlushFileBuffers(win32::IntToHandle(fd_))) return FailLast("flush", path_);
  return Status();
}

Status File::Reserve(uint64_t bytes) {
  // An allocation below the end would cut the file: only more is asked.
  LARGE_INTEGER end;
  if (!::GetFileSizeEx(win32::IntToHandle(fd_), &end)) return FailLast("reserve space for", path_);
  if (bytes <= static_cast<uint64_t>(end.QuadPart)) return Status();
  FILE_ALLOCATION_INFO info;
  info.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes);
  if (!::SetFileInformationByHandle(win32::IntToHandle(fd_), FileAllocationInfo, &info, sizeof(info))) {
    return FailLast("reserve space for", path_);
  }
  return Status();
}

Status File::Size(uint64_t* size) const {
  LARGE_INTEGER n;
  if (!::GetFileSizeEx(win32::IntToHandle(fd_), &n)) return FailLast("size", path_);
  *size = static_cast<uint64_t>(n.QuadPart);
  return Status();
}

Status File::Seek(uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(win32::IntToHandle(fd_), to, nullptr, FILE_BEGIN)) return FailLast("seek in", path_);
  return Status();
}

bool Exists(const std::string& path) {
  Info info;
  return ExamineFollowed(path, &info);
}

bool IsDirectory(const std::string& path) {
  Info info;
  return ExamineFollowed(path, &info) && IsDirectoryInfo(info);
}

bool IsRegularFile(const std::string& path) {
  Info info;
  return ExamineFollowed(path, &info) && IsRegularInfo(info);
}

bool IsSymbolicLink(const std::string& path) { return ReparseTag(path) == IO_REPARSE_TAG_SYMLINK; }

PathKind KindOfPath(const std::string& path) {
  Info info;
  if (!Examine(path, &info)) {
    return LastError() == ENOENT || LastError() == ENOTDIR ? PathKind::kMissing : PathKind::kUnknown;
  }
  if ((info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !ExamineFollowed(path, &info)) {
    if (LastError() == ENOENT || LastError() == ENOTDIR) return PathKind::kDanglingLink;
    if (LastError() == ELOOP) return PathKind::kLinkLoop;
    return PathKind::kUnknown;
  }
  if (IsDirectoryInfo(info)) return PathKind::kDirectory;
  if ((info.attributes & FILE_ATTRIBUTE_DEVICE) != 0) return PathKind::kCharacterDevice;
  return PathKind::kRegularFile;
}

std::string LinkTarget(const std::string& path) {
  if (!IsSymbolicLink(path)) return std::string();
  HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetLastError(win32::LastErrno());
    return std::string();
  }
  std::string buffer(kMaxReparseBytes, '\0');
  DWORD got = 0;
  const bool read = ::DeviceIoControl(h, kGetReparsePoint, nullptr, 0, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), &got, nullptr) != 0;
  const int error = read ? 0 : win32::LastErrno();
  ::CloseHandle(h);
  if (!read || got < offsetof(SymbolicLinkReparse, PathBuffer)) {
    SetLastError(read ? EIO : error);
    return std::string();
  }
  SymbolicLinkReparse header;
  std::memcpy(&header, buffer.data(), offsetof(SymbolicLinkReparse, PathBuffer));
  // The name to print is the target as the link was made with.
  const size_t start = offsetof(SymbolicLinkReparse, PathBuffer) + header.PrintNameOffset;
  if (start + header.PrintNameLength > got) {
    SetLastError(EIO);
    return std::string();
  }
  std::wstring name(header.PrintNameLength / sizeof(WCHAR), L'\0');
  std::memcpy(name.data(), buffer.data() + start, name.size() * sizeof(WCHAR));
  return win32::Narrow(name);
}

bool IsReadOnly(const std::string& path) {
  Info info;
  return ExamineFollowed(path, &info) && (info.attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool SetReadOnly(const std::string& path, bool readOnly) {
  Info info;
  if (!Examine(path, &info)) return false;
  DWORD attributes = info.attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  attributes = readOnly ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~FILE_ATTRIBUTE_READONLY);
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileAttributesW(Wide(path).c_str(), attributes) != 0 || Unless(win32::LastErrno());
}

// Who may write a file is its read-only flag here (the rest of its access
// comes from the folder it is in).
bool CopyPermissions(const std::string& from, const std::string& to) {
  Info info;
  if (!ExamineFollowed(from, &info)) return false;
  return SetReadOnly(to, (info.attributes & FILE_ATTRIBUTE_READONLY) != 0);
}

bool FileSize(const std::string& path, uint64_t* size) {
  Info info;
  if (!ExamineFollowed(path, &info)) return false;
  *size = info.size;
  return true;
}

bool ModificationTime(const std::string& path, int64_t* seconds) {
  Info info;
  if (!ExamineFollowed(path, &info)) return false;
  *seconds = win32::FileTimeToUnixSeconds(info.written);
  return true;
}

// A file's owner is a security identifier here, not a number: the question
// is not answered (ENOSYS), and who trusts a file decides by other means.
bool GetFileOwnership(const std::string& path, FileOwnership* ownership) {
  (void)path;
  (void)ownership;
  return Unless(ENOSYS);
}

char PathSeparator() { return '\\'; }

bool IsAbsolutePath(const std::string& path) {
  if (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2])) return true;
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);  // \\server\share
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string out = dir;
  if (!IsSeparator(out.back())) out += '\\';
  size_t skip = 0;
  while (skip < name.size() && IsSeparator(name[skip])) ++skip;
  out.append(name, skip, std::string::npos);
  return out;
}

std::string BaseName(const std::string& path) {
  const size_t root = RootLength(path);
  size_t end = path.size();
  while (end > root && IsSeparator(path[end - 1])) --end;
  if (end == root) return path.substr(0, root);
  size_t start = end;
  while (start > root && !IsSeparator(path[start - 1])) --start;
  return path.substr(start, end - start);
}

std::string DirName(const std::string& path) {
  const size_t root = RootLength(path);
  size_t end = path.size();
  while (end > root && IsSeparator(path[end - 1])) --end;
  if (end == root) return root == 0 ? "." : path.substr(0, root);
  while (end > root && !IsSeparator(path[end - 1])) --end;
  if (end == root) return root == 0 ? "." : path.substr(0, root);
  while (end > root && IsSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

Status CreateDirectory(const std::string& path) {
  if (!::CreateDirectoryW(Wide(path).c_str(), nullptr)) return FailLast("create directory", path);
  return Status();
}

// `mode` has no meaning here: a new directory takes the access of the
// folder it is made in.
Status CreateDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return Fail("create directory", path, ENOENT);
  if (IsDirectory(path)) return Status();
  std::string parent = DirName(path);
  if (parent != path && !IsDirectory(parent)) {
    if (Status s = CreateDirectories(parent, mode); !s.ok()) return s;
  }
  if (!::CreateDirectoryW(Wide(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return FailLast("create directory", path);
  }
  // Made by another process meanwhile counts; a file of that name does not.
  if (!IsDirectory(path)) return Fail("create directory", path, EEXIST);
  return Status();
}

Status RemoveDirectory(const std::string& path) {
  if (!::RemoveDirectoryW(Wide(path).c_str())) return FailLast("remove directory", path);
  return Status();
}

Status ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  if (!IsDirectory(dir)) return Fail("list directory", dir, Exists(dir) ? ENOTDIR : ENOENT);
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(Wide(JoinPath(dir, "*")).c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    // A drive's root may have no entry at all, not even "." and "..".
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return Status();
    return FailLast("list directory", dir);
  }
  DWORD end = ERROR_NO_MORE_FILES;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    names->push_back(win32::Narrow(name));
  } while (::FindNextFileW(find, &data) || (end = ::GetLastError()) != ERROR_NO_MORE_FILES);
  ::FindClose(find);
  if (end == ERROR_NO_MORE_FILES) return Status();
  names->clear();
  return Fail("list directory", dir, win32::ErrnoOf(end));
}

Status CreateTempFile(const std::string& dir, const std::string& prefix,
                      const std::string& suffix, std::string* path) {
  thread_local std::mt19937_64 random(std::random_device{}() ^
                                      (static_cast<uint64_t>(::GetCurrentProcessId()) << 32) ^
                                      static_cast<uint64_t>(HighResCounter()));
  // Six characters of 36 give two thousand million names; a taken one is
  // drawn again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += RandomNameChar(random);
    name += suffix;
    const std::string candidate = JoinPath(dir, name);
    HANDLE h = ::CreateFileW(Wide(candidate).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      *path = candidate;
      return Status();
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return Fail("create a temporary file in", dir, win32::ErrnoOf(code));
    }
  }
  return Fail("create a temporary file in", dir, EEXIST);
}

Status MoveFile(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing
  // destination in the same step.
  if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const int error = win32::LastErrno();
    if (error == EEXIST || Exists(to)) return Fail("rename", from, EEXIST, to);
    return Fail("rename", from, error, to);
  }
  return Status();
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  if (IsDirectory(to)) return Fail("rename", from, EISDIR, to);
  // Write-through: the call returns once the new name is on the disk.
  if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return FailLast("rename", from, to);
  }
  return Status();
}

Status DeleteFile(const std::string& path) {
  if (IsDirectory(path)) return Fail("delete", path, EISDIR);
  const std::wstring wide = Wide(path);
  if (::DeleteFileW(wide.c_str())) return Status();
  // The read-only flag guards against writes, not against the removal of
  // the name, which the folder's access decides, as on other systems.
  if (::GetLastError() == ERROR_ACCESS_DENIED && IsReadOnly(path) && SetReadOnly(path, false)) {
    if (::DeleteFileW(wide.c_str())) return Status();
    const int error = win32::LastErrno();
    SetReadOnly(path, true);
    return Fail("delete", path, error);
  }
  return FailLast("delete", path);
}

// The renames of this backend are write-through (they return once the new
// name is on the disk), so a directory has nothing of them left to flush;
// the call checks that the directory is there and flushes what the file
// system allows through a directory handle.
Status SyncDirectory(const std::string& dir) {
  HANDLE h = ::CreateFileW(Wide(dir).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FailLast("flush directory", dir);
  ::FlushFileBuffers(h);
  ::CloseHandle(h);
  if (!IsDirectory(dir)) return Fail("flush directory", dir, ENOTDIR);
  return Status();
}

// The writers' lock is one byte far beyond any data: locks here are
// mandatory, and one over the data would stop the readers' reads.
Status AppendLocked(const std::string& path, const std::string& bytes) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FailLast("open", path);
  OVERLAPPED at{};
  at.OffsetHigh = 0x7FFFFFFF;
  Status status = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) ? Status() : FailLast("lock", path);
  size_t done = 0;
  while (status.ok() && done < bytes.size()) {
    DWORD n = 0;
    const size_t left = bytes.size() - done;
    const DWORD want = static_cast<DWORD>(left < kMaxTransfer ? left : kMaxTransfer);
    if (!::WriteFile(h, bytes.data() + done, want, &n, nullptr)) {
      status = FailLast("write", path);
    } else if (n == 0) {
      status = Fail("write", path, ENOSPC);
    }
    done += n;
  }
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
  if (!status.ok()) SetLastError(status.error());
  return status;
}

std::string CurrentDirectory() {
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size == 0) {
    SetLastError(win32::LastErrno());
    return std::string();
  }
  std::wstring buffer(size, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(size, buffer.data());
  if (got == 0 || got >= size) {
    SetLastError(got == 0 ? win32::LastErrno() : EIO);
    return std::string();
  }
  buffer.resize(got);
  return win32::Narrow(buffer);
}

}  // namespace vela::platform
