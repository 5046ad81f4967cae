/*
 * Wraps libzip handles in owners whose destructors release them, and builds the extraction of one
 * entry and the adding of one file on top. ExtractEntry checks an entry in stages (name, joined
 * path, kind, stated size) before ExtractFile touches the disk; the bytes then go through
 * CopyEntry into a temporary file that is renamed over the target. A fault of one entry comes back
 * as false with a sentence in *reason, whereas a fault of the whole archive is thrown as
 * ArchiveError by Open or Close. AddFile only registers a source, so the added files must stay on
 * disk until Close has read them.
 */
#include "handler/package_archive.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/file.h"

namespace vela {

namespace {

// File types of the Unix mode kept in the high 16 bits of an entry's
// external attributes (the ZIP format's values, not this system's).
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixRegular = 0100000;
constexpr uint32_t kUnixDirectory = 0040000;
// The MS-DOS directory attribute in the low byte.
constexpr uint32_t kDosDirectory = 0x10;

constexpr size_t kBufferSize = 65536;

// A failed zip_open gives only a number and no handle to ask, so the text comes from a temporary
// zip_error_t. It is copied before zip_error_fini, which may free the buffer behind it.
std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Owns one entry opened for reading.
class EntryReader {
 public:
  ~EntryReader() {
    if (file_ != nullptr) zip_fclose(file_);
  }
  bool Open(zip_t* zip, uint64_t index) {
    file_ = zip_fopen_index(zip, index, 0);
    return file_ != nullptr;
  }
  // Needs a successful Open first, as file_ is null until then.
  int64_t Read(void* buffer, uint64_t count) { return zip_fread(file_, buffer, count); }
  std::string ErrorText() const { return zip_file_strerror(file_); }

 private:
  zip_file_t* file_ = nullptr;
};

// Owns a source until libzip takes it over.
class SourceHolder {
 public:
  explicit SourceHolder(zip_source_t* source) : source_(source) {}
  // zip_source_free accepts null, so this does nothing after Release.
  ~SourceHolder() { zip_source_free(source_); }
  SourceHolder(const SourceHolder&) = delete;
  SourceHolder& operator=(const SourceHolder&) = delete;
  zip_source_t* get() const { return source_; }
  // For use once zip_file_add has succeeded: the archive then frees the source, and freeing it
  // here too would be a double free.
  void Release() { source_ = nullptr; }

 private:
  zip_source_t* source_;
};

// A temporary file that is deleted unless it was put in place.
class TempFile {
 public:
  ~TempFile() {
    if (!path_.empty()) platform::DeleteFile(path_);
  }
  platform::Status Create(const std::string& dir) {
    return platform::CreateTempFile(dir, kExtractTempPrefix, kExtractTempSuffix, &path_);
  }
  const std::string& path() const { return path_; }
  // After the rename the temporary name is gone, so the destructor has nothing to delete.
  void Forget() { path_.clear(); }

 private:
  std::string path_;
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Why `name` may not be joined to the extraction directory; empty when it may.
std::string NameFault(const std::string& name) {
  if (name.empty()) return "the entry has no name";
  if (IsSeparator(name[0])) return "the name is an absolute path";
  // "C:evil.xml" is caught by the ':' at index 1 after a letter. The cast matters because isalpha
  // is undefined for negative char values.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    return "the name begins with a drive";
  }
  size_t start = 0;
  // Walks the components between separators. In "sub/../../x" the second one spans 4 to 6 and is
  // refused; "..." or "a..b" pass, being longer than two characters.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (end - start == 2 && name.compare(start, 2, "..") == 0) {
      return "the name has a \"..\" component";
    }
    start = end + 1;
  }
  return std::string();
}

// Compares text only, so both arguments must be built by JoinPath from the same directory. A path
// equal to the prefix itself is not inside.
bool IsInside(const std::string& path, const std::string& dir) {
  const std::string prefix = platform::JoinPath(dir, "");
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

enum class EntryKind { kFile, kDirectory, kOther };

// The stored attributes decide first and a trailing '/' second. A Unix mode of 0120777 has the
// type 0120000, neither regular nor directory, and gives kOther.
EntryKind KindOf(zip_t* zip, uint64_t index, const std::string& name) {
  const bool slash = !name.empty() && name.back() == '/';
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0) {
    return slash ? EntryKind::kDirectory : EntryKind::kFile;
  }
  if (system == ZIP_OPSYS_UNIX) {
    const uint32_t type = (attributes >> 16) & kUnixTypeMask;
    if (type == kUnixDirectory) return EntryKind::kDirectory;
    // A type of 0 means that the mode names no type; the name's trailing '/' decides then.
    if (type != 0 && type != kUnixRegular) return EntryKind::kOther;
  } else if (system == ZIP_OPSYS_DOS && (attributes & kDosDirectory) != 0) {
    return EntryKind::kDirectory;
  }
  return slash ? EntryKind::kDirectory : EntryKind::kFile;
}

// Copies exactly `size` bytes of the entry into `out`; fails on a CRC error
// and when the entry gives more or fewer bytes than that.
bool CopyEntry(zip_t* zip, uint64_t index, uint64_t size, platform::File* out, std::string* reason) {
  EntryReader in;
  if (!in.Open(zip, index)) {
    *reason = std::string("the entry cannot be read: ") + zip_strerror(zip);
    return false;
  }
  std::vector<char> buffer(kBufferSize);
  uint64_t total = 0;
  // total is at most size here, so the subtraction cannot wrap. With a size of 100 the first read
  // asks for 101 bytes; after 100 have come the next asks for 1, and 0 ends the loop.
  for (;;) {
    // One byte beyond the size says whether the entry holds more than it declares.
    const uint64_t want = std::min<uint64_t>(buffer.size(), size - total + 1);
    const int64_t got = in.Read(buffer.data(), want);
    if (got < 0) {
      *reason = "the entry cannot be read: " + in.ErrorText();
      return false;
    }
    // libzip checks the CRC when the data runs out, so the loop reads on to the 0 instead of
    // stopping at size bytes.
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (total > size) {
      *reason = "the entry holds more bytes than its size";
      return false;
    }
    if (const platform::Status s = out->Write(buffer.data(), static_cast<size_t>(got)); !s.ok()) {
      *reason = "the file cannot be written (" + s.ToString() + ")";
      return false;
    }
  }
  if (total != size) {
    *reason = "the entry holds fewer bytes than its size";
    return false;
  }
  return true;
}

bool ExtractFile(zip_t* zip, uint64_t index, uint64_t size, const std::string& target,
                 std::string* reason) {
  const std::string parent = platform::DirName(target);
  if (platform::Status s = platform::CreateDirectories(parent); !s.ok()) {
    *reason = "its directory cannot be created (" + s.ToString() + ")";
    return false;
  }
  // Declared before out, so that out is destroyed first when a failure returns early and the
  // temporary file is deleted last.
  TempFile temp;
  platform::File out;
  platform::Status s = temp.Create(parent);
  if (s.ok()) s = out.Open(temp.path(), platform::OpenMode::kWrite);
  if (!s.ok()) {
    *reason = "no temporary file can be made beside it (" + s.ToString() + ")";
    return false;
  }
  if (!CopyEntry(zip, index, size, &out, reason)) return false;
  // Flushed before the rename, so that the target's name does not come to stand for data not yet
  // written out.
  if (s = out.Flush(); !s.ok()) {
    *reason = "the file cannot be flushed (" + s.ToString() + ")";
    return false;
  }
  // Closed before the rename because Windows may refuse to move a file that is still open.
  out.Close();
  if (s = platform::ReplaceFile(temp.path(), target); !s.ok()) {
    *reason = "the file cannot be put in place (" + s.ToString() + ")";
    return false;
  }
  temp.Forget();
  return true;
}

}  // namespace

bool ZipArchive::Open(const std::string& path, Mode mode) {
  Discard();
  int flags = 0;
  if (mode == Mode::kReadOnly) flags = ZIP_RDONLY;
  if (mode == Mode::kCreate) flags = ZIP_CREATE | ZIP_TRUNCATE;
  int error = ZIP_ER_OK;
  zip_ = zip_open(path.c_str(), flags, &error);
  if (zip_ != nullptr) {
    path_ = path;
    return true;
  }
  // Nothing there to read (a directory, for one) is not a damaged archive.
  const bool nothingToRead = error == ZIP_ER_NOENT || error == ZIP_ER_OPEN || !platform::IsRegularFile(path);
  // In kCreate each failure is a plain false; the other modes throw when a regular file is there
  // but libzip cannot read it as an archive.
  if (mode == Mode::kCreate || nothingToRead) return false;
  throw ArchiveError{path + ": " + ZipErrorText(error)};
}

void ZipArchive::Close() {
  if (zip_ == nullptr) return;
  if (zip_close(zip_) == 0) {
    zip_ = nullptr;
    return;
  }
  // A failed zip_close leaves the handle open, so its error text must be taken before Discard
  // frees it.
  ArchiveError error{path_ + ": " + zip_strerror(zip_)};
  Discard();
  throw error;
}

void ZipArchive::Discard() {
  if (zip_ == nullptr) return;
  zip_discard(zip_);
  zip_ = nullptr;
}

uint64_t ZipArchive::EntryCount() const {
  const zip_int64_t count = zip_ != nullptr ? zip_get_num_entries(zip_, 0) : 0;
  return count > 0 ? static_cast<uint64_t>(count) : 0;
}

bool ExtractEntry(ZipArchive& archive, uint64_t index, const std::string& dir, std::string* name,
                  std::string* reason) {
  zip_t* zip = archive.get();
  const char* stored = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
  if (stored == nullptr) {
    *reason = std::string("the name cannot be read: ") + zip_strerror(zip);
    return false;
  }
  *name = stored;
  *reason = NameFault(*name);
  if (!reason->empty()) return false;
  const std::string target = platform::JoinPath(dir, *name);
  if (!IsInside(target, dir)) {
    *reason = "the name leads outside the definitions directory";
    return false;
  }
  // Written over the archive being read, it would take the place of the
  // package that a failed unpack keeps.
  if (target == archive.path()) {
    *reason = "the name is the archive's own";
    return false;
  }

  switch (KindOf(zip, index, *name)) {
    case EntryKind::kOther:
      *reason = "the entry is neither a file nor a directory";
      return false;
    // Directories are done here, before the size checks, since they have no data to copy.
    case EntryKind::kDirectory:
      if (const platform::Status s = platform::CreateDirectories(target); !s.ok()) {
        *reason = "the directory cannot be created (" + s.ToString() + ")";
        return false;
      }
      return true;
    case EntryKind::kFile:
      break;
  }

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    *reason = "the entry's size is unknown";
    return false;
  }
  // Only the stated size is tested here; CopyEntry then holds the data to it, so the limit covers
  // the bytes written too.
  if (st.size > kMaxEntrySize) {
    *reason = "the entry is larger than 1 GiB";
    return false;
  }
  return ExtractFile(zip, index, st.size, target, reason);
}

bool AddFile(ZipArchive& archive, const std::string& path, const std::string& storedName,
             Compression compression) {
  zip_t* zip = archive.get();
  SourceHolder source(zip_source_file_create(path.c_str(), 0, -1, nullptr));
  if (source.get() == nullptr) return false;
  // On failure the source still belongs to the holder, which frees it on return.
  const zip_int64_t index =
      zip_file_add(zip, storedName.c_str(), source.get(), ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) return false;
  source.Release();
  if (compression == Compression::kFastest) {
    // If this fails the entry remains in the open archive, which owns its source by now; only
    // discarding the archive drops it.
    return zip_set_file_compression(zip, static_cast<uint64_t>(index), ZIP_CM_DEFLATE, 1) == 0;
  }
  return true;
}

}  // namespace vela
