// Files, directories and paths: the operating-system seam for everything the
// library keeps on disk. Paths are UTF-8. The calls that do something to a
// file (open, read, write, flush, rename, copy, delete, create, list, lock)
// return a Status naming the operation, the path and the system's reason;
// the questions and the attribute calls return false (or an empty value).
// Every failure also leaves the system error in LastError().
#ifndef VELA_PLATFORM_FILE_H_
#define VELA_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace vela::platform {

enum class OpenMode {
  kRead,           // existing file, read only
  kWrite,          // create or truncate, write only
  kCreateNew,      // create; fails when the file exists
  kReadWrite,      // existing file, read and write
  kAppend,         // create or open, every write goes to the end
  kReadRegular,    // existing regular file (links followed), read only; anything
                   // else (a FIFO, a device, a directory) fails at once with
                   // EINVAL or EISDIR, without waiting on it
};

// One open file. Closed on destruction; movable, not copyable. A failure of
// any call names the path the file was opened with.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Status Open(const std::string& path, OpenMode mode);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Reads up to `count` bytes; *got is the number read (0 at the end).
  Status Read(void* buffer, size_t count, size_t* got);
  // Reads exactly `count` bytes or fails (EIO when the file ends first).
  Status ReadExact(void* buffer, size_t count);
  // Writes all `count` bytes or fails.
  Status Write(const void* buffer, size_t count);
  // Forces the written bytes to the disk.
  Status Flush();
  // Gives the file room on the disk for its first `bytes` bytes, its size
  // and contents unchanged: the writes of a file whose size is known then
  // find their space taken in one piece, and the flush has less to record.
  // Advice: where the file system cannot reserve (ENOTSUP), or has not the
  // space, it fails and the writes go on as they would have.
  Status Reserve(uint64_t bytes);
  Status Size(uint64_t* size) const;
  Status Seek(uint64_t offset);
  // The path given to the last Open, also after a failed one.
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// True when `path` itself is a symbolic link (the link is not followed).
bool IsSymbolicLink(const std::string& path);
bool IsReadOnly(const std::string& path);

// What a path names. Symbolic links are followed: a link counts as what it
// leads to, unless it leads nowhere (kDanglingLink) or into a cycle of links
// (kLinkLoop).
enum class PathKind {
  kMissing,  // no entry of that name
  kRegularFile,
  kDirectory,
  kCharacterDevice,
  kBlockDevice,
  kFifo,
  kSocket,
  kDanglingLink,
  kLinkLoop,
  kUnknown,  // the entry exists but cannot be examined (LastError says why)
};
PathKind KindOfPath(const std::string& path);
// The target of the symbolic link `path` as the link holds it (not
// resolved); empty when `path` is not a link.
std::string LinkTarget(const std::string& path);
bool SetReadOnly(const std::string& path, bool readOnly);
// Gives `to` the permission bits of `from` (who may read and write it).
bool CopyPermissions(const std::string& from, const std::string& to);
bool FileSize(const std::string& path, uint64_t* size);
// Seconds since the epoch of the last change of the file's contents.
bool ModificationTime(const std::string& path, int64_t* seconds);

// Who owns a file and who may change it (links followed).
struct FileOwnership {
  bool regularFile = false;
  uint32_t ownerId = 0;
  bool writableByGroupOrOthers = false;
};
bool GetFileOwnership(const std::string& path, FileOwnership* ownership);

// Joins `name` to `dir` with the platform's separator (none doubled).
std::string JoinPath(const std::string& dir, const std::string& name);
std::string BaseName(const std::string& path);
std::string DirName(const std::string& path);
char PathSeparator();
// True when `path` names its file without regard to the current directory.
bool IsAbsolutePath(const std::string& path);

Status CreateDirectory(const std::string& path);
// Creates every missing directory of `path` with `mode` (e.g. 0700); the
// failure names the directory that could not be made.
Status CreateDirectories(const std::string& path, unsigned mode = 0755);
Status RemoveDirectory(const std::string& path);
// Names of the entries of `dir` (no "." or ".."), in no particular order.
// A failure, with no names, when the directory cannot be opened or read to
// its end.
Status ListDirectory(const std::string& dir, std::vector<std::string>* names);

// Creates a new empty file "<prefix>XXXXXX<suffix>" in `dir`, exclusively, and
// stores its path. The name is unique in the directory. A failure names `dir`.
Status CreateTempFile(const std::string& dir, const std::string& prefix,
                      const std::string& suffix, std::string* path);
// Renames `from` to `to`; fails (EEXIST) when `to` exists.
Status MoveFile(const std::string& from, const std::string& to);
// Renames `from` over `to` in one atomic step; fails (EISDIR) when `to` is a
// directory.
Status ReplaceFile(const std::string& from, const std::string& to);
// Copies `from` to `to`, replacing `to` if it exists; a failure names the
// file whose open, read or write failed.
Status CopyFile(const std::string& from, const std::string& to);
// Fails (EISDIR) for a directory.
Status DeleteFile(const std::string& path);
// Forces a directory's entries (renames, creations) to the disk.
Status SyncDirectory(const std::string& dir);

Status ReadWholeFile(const std::string& path, std::string* contents);

// Appends `bytes` to the file at `path` (created 0600 when missing, links
// not followed) in one write while holding an exclusive flock on it, so the
// records of writers in several processes never interleave.
Status AppendLocked(const std::string& path, const std::string& bytes);

// The process's current directory; empty when it cannot be had.
std::string CurrentDirectory();

}  // namespace vela::platform

#endif  // VELA_PLATFORM_FILE_H_
