// Files, directories and paths: the operating-system seam for everything the
// library keeps on disk. Paths are UTF-8. Failures return false (or an empty
// value) and leave the system error in LastError().
#ifndef VELA_PLATFORM_FILE_H_
#define VELA_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// One open file. Closed on destruction; movable, not copyable.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool Open(const std::string& path, OpenMode mode);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Reads up to `count` bytes; *got is the number read (0 at the end).
  bool Read(void* buffer, size_t count, size_t* got);
  // Reads exactly `count` bytes or fails.
  bool ReadExact(void* buffer, size_t count);
  // Writes all `count` bytes or fails.
  bool Write(const void* buffer, size_t count);
  // Forces the written bytes to the disk.
  bool Flush();
  bool Size(uint64_t* size) const;
  bool Seek(uint64_t offset);

 private:
  int fd_ = -1;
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

bool CreateDirectory(const std::string& path);
// Creates every missing directory of `path` with `mode` (e.g. 0700).
bool CreateDirectories(const std::string& path, unsigned mode = 0755);
bool RemoveDirectory(const std::string& path);
// Names of the entries of `dir` (no "." or ".."), in no particular order.
// False, with no names, when the directory cannot be opened or read to its
// end.
bool ListDirectory(const std::string& dir, std::vector<std::string>* names);

// Creates a new empty file "<prefix>XXXXXX<suffix>" in `dir`, exclusively, and
// stores its path. The name is unique in the directory.
bool CreateTempFile(const std::string& dir, const std::string& prefix,
                    const std::string& suffix, std::string* path);
// Renames `from` to `to`; fails when `to` exists.
bool MoveFile(const std::string& from, const std::string& to);
// Renames `from` over `to` in one atomic step; fails when `to` is a directory.
bool ReplaceFile(const std::string& from, const std::string& to);
// Copies `from` to `to`, replacing `to` if it exists.
bool CopyFile(const std::string& from, const std::string& to);
bool DeleteFile(const std::string& path);
// Forces a directory's entries (renames, creations) to the disk.
bool SyncDirectory(const std::string& dir);

bool ReadWholeFile(const std::string& path, std::string* contents);

// Appends `bytes` to the file at `path` (created 0600 when missing, links
// not followed) in one write while holding an exclusive flock on it, so the
// records of writers in several processes never interleave.
bool AppendLocked(const std::string& path, const std::string& bytes);

// The process's current directory; empty when it cannot be had.
std::string CurrentDirectory();

}  // namespace vela::platform

#endif  // VELA_PLATFORM_FILE_H_
