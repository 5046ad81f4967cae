/*
 * Gives the fuzz targets their files on disk and the expectations they check results against. A
 * target lays out its folders with FreshDir, writes the input there, runs the code under test,
 * then compares TreeOf snapshots and the names that libzip finds in the same input. The
 * per-process scratch folder is shared by all inputs of a run, so FreshDir clears what the
 * previous input left. Trouble with the scratch files aborts the process, while an archive that
 * does not open just gives an empty set, since malformed input is ordinary here.
 */
#include "fuzz_util.h"

#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vela::fuzz {

namespace {

// The process id in the name keeps fuzz processes running side by side out of each other's files.
// The destructor runs at normal exit through the static in ScratchDir; std::abort skips it, so
// after a Fail the files of the failing input stay on disk.
struct Scratch {
  Scratch() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::exists("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    path = (base / ("vela-fuzz-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(path, ec);
    if (ec) {
      std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), ec.message().c_str());
      std::abort();
    }
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

}  // namespace

const std::string& ScratchDir() {
  static Scratch scratch;
  return scratch.path;
}

void WriteScratchFile(const std::string& path, const uint8_t* prefix, size_t prefixSize,
                      const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr;
  if (ok && prefixSize != 0) ok = std::fwrite(prefix, 1, prefixSize, f) == prefixSize;
  if (ok && size != 0) ok = std::fwrite(data, 1, size, f) == size;
  // Buffered bytes may reach the disk only at fclose, so its result counts as much as that of
  // fwrite.
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::u16string WidePath(const std::string& path) {
  return std::u16string(path.begin(), path.end());
}

void Fail(const char* target, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", target, what.c_str());
  std::abort();
}

std::string FreshDir(const std::string& name) {
  const std::string path = ScratchDir() + "/" + name;
  RemoveTree(path);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) Fail("fuzz", "cannot create " + path + ": " + ec.message());
  return path;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // Read-only entries (an installed form-data file) go too: the scratch
  // folder is this process's own.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows a link, so a link left by an input would otherwise alter its
    // target, possibly outside the scratch folder.
    if (!it->is_symlink()) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path, ec);
}

// Contents are part of the values, so comparing two snapshots with != also finds a file that was
// rewritten in place.
std::map<std::string, std::string> TreeOf(const std::string& dir, const std::string& skip) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), dir, ec).generic_string();
    // The added "/" limits the match to whole components: skip "a/b/defs" leaves out
    // "a/b/defs/x.xml" but keeps "a/b/defs2".
    if (!skip.empty() && (name == skip || name.rfind(skip + "/", 0) == 0)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Links are tested first because is_directory and is_regular_file look through them and would
    // report the target's kind.
    if (it->is_symlink()) {
      tree[name] = "link:" + fs::read_symlink(it->path(), ec).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      tree[name] = "dir";
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      tree[name] = "file:" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      tree[name] = "other";
    }
  }
  return tree;
}

bool IsTempName(const std::string& path, const std::string& prefix, const std::string& suffix) {
  const std::string base = std::filesystem::path(path).filename().string();
  // With "KVD" and ".zip" the name must have 3 + 6 + 4 = 13 characters, as "KVDa1B2c3.zip" has.
  // The length test comes first, so the subtraction for the suffix cannot go below zero. The six
  // middle characters may be anything.
  return base.size() == prefix.size() + 6 + suffix.size() && base.rfind(prefix, 0) == 0 &&
         base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

// Opens an archive from memory; null when it does not open.
zip_t* OpenArchive(const uint8_t* data, size_t size) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the bytes with the caller; libzip reads them in place, so they must
  // stay valid until the archive is discarded.
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  // A successful open takes over the source; after a failed one it is still ours to free.
  if (archive == nullptr && source != nullptr) zip_source_free(source);
  zip_error_fini(&error);
  return archive;
}

// Takes ownership of the archive and discards it; null gives an empty set. Entries whose names
// normalize alike count once.
std::set<std::string> NamesOf(zip_t* archive) {
  std::set<std::string> names;
  if (archive == nullptr) return names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name != nullptr) names.insert(std::filesystem::path(name).lexically_normal().generic_string());
  }
  zip_discard(archive);
  return names;
}

bool IsPlainName(const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    }
    start = end + 1;
  }
  // A trailing '/' ends the loop without an empty part being seen, so it is refused here. Five
  // characters is the least that leaves one before the suffix, and makes the substr below valid.
  if (name.empty() || name.back() == '/' || name.size() < 5) return false;
  std::string suffix = name.substr(name.size() - 4);
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return suffix == ".xml" || suffix == ".ccs";
}

bool IsRegularEntry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return true;
  // The Unix mode sits in the upper 16 bits: 0100644 gives type 0100000, a regular file, while
  // 0120777 gives 0120000, a link, and is refused. Type 0 means that only permissions were stored.
  const uint32_t type = (attributes >> 16) & 0170000;
  return system != ZIP_OPSYS_UNIX || type == 0 || type == 0100000;
}

// Whether the entry reads whole: as many bytes as its size says, its CRC
// right.
bool ReadsWhole(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return false;
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) return false;
  char buffer[65536];
  zip_uint64_t total = 0;
  zip_int64_t got = 0;
  while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) total += static_cast<zip_uint64_t>(got);
  zip_fclose(file);
  // libzip checks the CRC on reaching the end of the data and returns -1 on a mismatch, so a final
  // 0 means that it held.
  return got == 0 && total == st.size;
}

}  // namespace

std::set<std::string> ArchiveNames(const uint8_t* data, size_t size) { return NamesOf(OpenArchive(data, size)); }

std::set<std::string> ArchiveNames(const std::string& path) {
  int error = 0;
  return NamesOf(zip_open(path.c_str(), ZIP_RDONLY, &error));
}

std::set<std::string> PlainDefinitions(const uint8_t* data, size_t size) {
  std::set<std::string> names;
  zip_t* archive = OpenArchive(data, size);
  if (archive == nullptr) return names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    // ReadsWhole comes last because it decompresses the entire entry. IsPlainName admits only
    // names already in normal form, so they compare directly with those from ArchiveNames.
    if (name != nullptr && IsPlainName(name) && IsRegularEntry(archive, index) && ReadsWhole(archive, index)) {
      names.insert(name);
    }
  }
  zip_discard(archive);
  return names;
}

std::string UseModuleDir(const char* builtDir) {
  const char* set = std::getenv("VELA_FRAMEWORK_DIR");
  if (set != nullptr && *set != '\0') return set;
  // An empty variable counts as unset, so overwriting must be on: without it setenv would keep the
  // empty value.
  setenv("VELA_FRAMEWORK_DIR", builtDir, 1);
  return builtDir;
}

}  // namespace vela::fuzz
