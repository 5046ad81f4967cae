// The definitions package as a ZIP archive, through libzip: one owner for
// each archive handle, and the two entry operations the package needs,
// extracting one entry into a directory and adding one file.
//
// Extraction never writes outside its directory and never leaves a partial
// file: an entry is refused when its name is absolute ("/x", "\x", "C:x"),
// has a ".." component ('/' and '\' both separate components), would land
// outside the directory, or would replace the archive itself; when it is
// neither a file nor a directory (a link or a device, by the Unix mode in
// its external attributes); or when it is larger than kMaxEntrySize. A
// file is written to a temporary name beside its target, flushed and
// renamed into place; an entry that fails (a CRC error, more or fewer bytes
// than its size says) leaves no temporary file.
#ifndef VELA_HANDLER_PACKAGE_ARCHIVE_H_
#define VELA_HANDLER_PACKAGE_ARCHIVE_H_

#include <zip.h>

#include <cstdint>
#include <string>

namespace vela {

// The largest entry extracted (uncompressed) and the most entries a
// package may hold.
inline constexpr uint64_t kMaxEntrySize = uint64_t{1} << 30;
inline constexpr uint64_t kMaxEntries = 100000;

// Temporary files of the extraction: "~VelaDefsXXXXXX.tmp" beside the target.
inline constexpr char kExtractTempPrefix[] = "~VelaDefs";
inline constexpr char kExtractTempSuffix[] = ".tmp";

// An archive that cannot be read or written as a ZIP archive, with
// libzip's description of the fault.
struct ArchiveError {
  std::string description;
};

// One open archive. Destruction without a successful Close discards it: the
// file on disk stays as it was (the "close after an error").
class ZipArchive {
 public:
  enum class Mode {
    kReadOnly,  // an existing archive, to read
    kAdd,       // an existing archive, to add to
    kCreate,    // a new, empty archive that replaces any file at the path when closed
  };

  ZipArchive() = default;
  ~ZipArchive() { Discard(); }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // False when there is no file to open (nothing at the path, a directory)
  // or it cannot be opened, or, for kCreate, the archive cannot be made.
  // Throws ArchiveError when the file is there but is not a ZIP archive or
  // its directory is damaged.
  bool Open(const std::string& path, Mode mode);
  // Writes the changes, if any, and closes. Throws ArchiveError when the
  // archive cannot be written; it is discarded then and the file on disk
  // stays as it was.
  void Close();
  void Discard();

  bool IsOpen() const { return zip_ != nullptr; }
  zip_t* get() const { return zip_; }
  uint64_t EntryCount() const;
  const std::string& path() const { return path_; }

 private:
  zip_t* zip_ = nullptr;
  std::string path_;
};

// Extracts entry `index` of `archive` into `dir` (which exists). *name is
// the entry's stored name (UTF-8) whenever it could be read. False, with
// the reason in *reason, when the entry was refused or failed; nothing of
// it is left on disk then, except directories created for it.
bool ExtractEntry(ZipArchive& archive, uint64_t index, const std::string& dir, std::string* name,
                  std::string* reason);

// How a file is compressed in the package.
enum class Compression {
  kFastest,  // deflate at level 1
  kDefault,  // libzip's default
};

// Adds the file at `path` as the entry `storedName` (UTF-8, '/'-separated),
// replacing an entry of that name. The file is read when the archive is
// closed. False when libzip refuses the entry (a name that is not UTF-8, for
// one).
bool AddFile(ZipArchive& archive, const std::string& path, const std::string& storedName,
             Compression compression);

}  // namespace vela

#endif  // VELA_HANDLER_PACKAGE_ARCHIVE_H_
