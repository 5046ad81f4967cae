// The definitions package, unpacked and packed for real: ZIP archives made
// and read with libzip, the real settings store, real files in a product
// root in a temporary directory.
#include "handler/package.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "component/framework_client.h"
#include "gtest/gtest.h"
#include "handler/handler_settings.h"
#include "handler/handler_trace.h"
#include "handler/package_archive.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "testing/test_util.h"
#include "testing/trace_capture.h"
#include "trace/message_ids.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
namespace ht = handler_trace;
const Guid& kId = trace::ids::kHandler;
using testing::TraceCapture;
using Files = std::map<std::string, std::string>;

std::u16string Wide(const std::string& s) { return platform::Utf8ToUtf16(s); }
trace::Argument Text(const std::string& s) { return trace::Argument(Wide(s)); }
trace::Argument Number(uint32_t n) { return trace::Argument(n); }

// A product root: state, locks, data and definitions folders, the path
// variables pointing at them, and a handler's state for them.
struct Product {
  // The members are initialized by now, so the environment variables already name these folders,
  // which are created only here.
  Product() {
    for (const std::string& dir : {state, locks, data, defs}) fs::create_directories(dir);
    handler.defsDirectory = Wide(defs);
    handler.packagePath = Wide(package);
  }

  // The value of "DefsZipInProgress" as another handler reads it.
  bool InProgress() const {
    // A fresh HandlerState makes the answer independent of anything `handler` holds. EXPECT is
    // used because ASSERT cannot return from a function with a value.
    HandlerState other;
    bool value = false;
    EXPECT_EQ(GetHandlerFlag(other, kDefsZipInProgressName, &value), kOk);
    return value;
  }

  // The order of the members matters: the paths are built from root, and the ScopedEnv members
  // from the paths. Destruction runs backwards, so the variables are put back before root goes.
  testing::TempDir root;
  std::string state = root.Join("state");
  std::string locks = root.Join("locks");
  std::string data = root.Join("data");
  std::string defs = root.Join("defs");
  // The package lies inside the definitions directory, so FilesUnder(defs) lists it under
  // "VelaDefs.vlz" as long as it exists.
  std::string package = defs + "/VelaDefs.vlz";
  testing::ScopedEnv stateEnv{"VELA_STATE_DIR", state};
  testing::ScopedEnv lockEnv{"VELA_LOCK_DIR", locks};
  testing::ScopedEnv defsEnv{"WEBPROTECTIONDEFS", defs};
  testing::ScopedEnv dataEnv{"VelaDataDir", data};
  HandlerState handler;
};

// Every regular file below `dir`, by its '/'-separated relative name.
Files FilesUnder(const std::string& dir) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, so links are dropped first. The iterator does not descend
    // into linked directories by default, which keeps a link to a parent from looping.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    // generic_string gives '/' on Windows as well, so the names compare equal to those stored in
    // an archive.
    files[fs::relative(entry.path(), dir).generic_string()] = testing::ReadFile(entry.path().string());
  }
  return files;
}

// The sample definitions with a subdirectory two levels deep.
Files SampleDefinitions() {
  Files files = FilesUnder(testing::SourceDir() + "/examples/defs");
  // The nested names make a transfer store relative paths with separators and create parent
  // directories when extracting.
  files["sub/Extra.xml"] = "<extra>one</extra>\n";
  files["sub/deeper/More.ccs"] = std::string(2000, 'c');
  return files;
}

void WriteFiles(const std::string& dir, const Files& files) {
  for (const auto& [name, contents] : files) {
    fs::create_directories(fs::path(dir + "/" + name).parent_path());
    testing::WriteFile(dir + "/" + name, contents);
  }
}

// --- Archives made and read with libzip ---

struct ZipEntry {
  // Not explicit, so that the tables below can write an entry as {"Good.xml", "good"}.
  ZipEntry(std::string name, std::string data = "", std::optional<uint32_t> unixMode = std::nullopt,
            bool stored = false)
      : name(std::move(name)), data(std::move(data)), unixMode(unixMode), stored(stored) {}

  std::string name;
  std::string data;
  std::optional<uint32_t> unixMode;  // the type and permission bits of the entry
  bool stored;                       // kept uncompressed
};

void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr) << error;
  for (const ZipEntry& e : entries) {
    zip_int64_t index = -1;
    // A name ending in '/' becomes a directory entry, and its data is ignored.
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument, 0, leaves the buffer with e.data. libzip reads it only in zip_close, so
      // `entries` must outlive that call.
      zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
      index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // libzip takes over the source only when the add succeeds; otherwise it is still ours to
      // free.
      if (index < 0) zip_source_free(source);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(zip);
    // Storing without compression keeps the payload readable in the archive's bytes, which
    // DamageData needs to find it.
    if (e.stored) zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (e.unixMode) {
      // The Unix mode belongs in the high 16 bits: 0120777 is 0xA1FF, stored as 0xA1FF0000. KindOf
      // shifts it back down by 16.
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       *e.unixMode << 16);
    }
  }
  ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

// The entries follow the map's order, sorted by name. The vector owns copies of the contents until
// the other overload has closed the archive.
void MakeZip(const std::string& path, const Files& files) {
  std::vector<ZipEntry> entries;
  for (const auto& [name, contents] : files) entries.emplace_back(name, contents);
  MakeZip(path, entries);
}

Files ReadZip(const std::string& path) {
  Files files;
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(zip, nullptr) << path << ": " << error;
  if (zip == nullptr) return files;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
    std::string contents(st.size, '\0');
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    // The buffer has the stated size, so an entry that gives fewer bytes fails here.
    EXPECT_EQ(zip_fread(file, contents.data(), contents.size()), static_cast<zip_int64_t>(st.size));
    zip_fclose(file);
    // Two entries of one name would merge into one key, so a test that must rule out duplicates
    // counts the records of CentralDirectory instead.
    files[st.name] = contents;
  }
  // Nothing was changed, so the handle is discarded rather than closed.
  zip_discard(zip);
  return files;
}

uint16_t Get16(const std::string& b, size_t at) {
  // ZIP numbers are little-endian: the bytes 34 12 give 0x1234. The casts to uint8_t matter
  // because a plain char of 0xFF may be negative, and its sign bits would spoil the high byte.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// The bytes 78 56 34 12 give 0x5678 for the low half and 0x1234 for the high half, together
// 0x12345678.
uint32_t Get32(const std::string& b, size_t at) { return Get16(b, at) | uint32_t{Get16(b, at + 2)} << 16; }
// Overwrites four bytes in place, lowest first. The length stays the same, so the offsets stored
// elsewhere in the archive remain valid.
void Put32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

// One record of an archive's central directory, as stored.
struct CentralRecord {
  // Where the record begins in the archive's bytes, so that StateSize can rewrite a field in
  // place.
  size_t at = 0;
  uint16_t flags = 0;   // bits 1-2: the deflate option (level)
  uint16_t method = 0;  // 0 stored, 8 deflated
  // The offset of the entry's local header, which repeats some of the record's fields just before
  // the data.
  uint32_t localHeader = 0;
};

std::map<std::string, CentralRecord> CentralDirectory(const std::string& bytes) {
  std::map<std::string, CentralRecord> records;
  // The end record closes the archive and holds the directory's offset at byte 16. The search runs
  // from the back because the same four bytes could occur earlier in an entry's data.
  const size_t end = bytes.rfind(std::string("PK\5\6", 4));
  if (end == std::string::npos) return records;
  size_t at = Get32(bytes, end + 16);
  // Stops at the first position without a record's signature, normally the end record. The size
  // test keeps the fixed 46 bytes within the string before they are read.
  while (at + 46 <= bytes.size() && bytes.compare(at, 4, std::string("PK\1\2", 4)) == 0) {
    const uint16_t nameLength = Get16(bytes, at + 28);
    records[bytes.substr(at + 46, nameLength)] = {at, Get16(bytes, at + 8), Get16(bytes, at + 10),
                                                  Get32(bytes, at + 42)};
    // A record is 46 fixed bytes followed by the name, an extra field and a comment.
    // "Identifiers.xml" with neither of the last two moves on by 46 + 15 = 61.
    at += 46 + nameLength + Get16(bytes, at + 30) + Get16(bytes, at + 32);
  }
  return records;
}

// Changes the uncompressed size that the archive states for `name`, in its
// central directory and its local header.
void StateSize(const std::string& path, const std::string& name, uint32_t size) {
  std::string bytes = testing::ReadFile(path);
  const CentralRecord record = CentralDirectory(bytes).at(name);
  // The uncompressed size stands at byte 24 of the central record and byte 22 of the local header.
  // Both are changed so that the headers agree with each other and only the data contradicts them.
  Put32(&bytes, record.at + 24, size);
  Put32(&bytes, record.localHeader + 22, size);
  testing::WriteFile(path, bytes);
}

// Flips one byte of `marker` where it is stored in the archive.
void DamageData(const std::string& path, const std::string& marker) {
  std::string bytes = testing::ReadFile(path);
  const size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Turns 'C' (0x43) into 'c' (0x63): the length is unchanged, and the stored CRC no longer
  // matches the data.
  bytes[at] ^= 0x20;
  testing::WriteFile(path, bytes);
}

// `path` with the platform's separators, as the product's walks make it.
std::string Native(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

// The temporary files of extraction left anywhere below `dir`.
std::vector<std::string> TempFilesUnder(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // rfind from position 0 can match only at the start of the name, which makes this a test for
    // the prefix.
    if (entry.path().filename().string().rfind(kExtractTempPrefix, 0) == 0) found.push_back(entry.path().string());
  }
  return found;
}

// Every path below the product root outside its four folders.
std::vector<std::string> StrayPaths(const Product& p) {
  std::vector<std::string> stray;
  // Looks at the top level only, which is enough: "../escape.xml" taken from the definitions
  // directory would land right here, and a stray folder would show up by itself.
  for (const auto& entry : fs::directory_iterator(p.root.path())) {
    const std::string path = entry.path().string();
    if (path != p.state && path != p.locks && path != p.data && path != p.defs) stray.push_back(path);
  }
  return stray;
}

// --- CheckPackage ---

TEST(CheckPackageTest, TellsWhetherThePackageCanBeUnpacked) {
  // One state of the package with the result and the traces it must give. The trace counts show
  // how far CheckPackage went, which the result alone does not.
  struct Case {
    const char* what;
    std::function<void(Product&)> setUp;
    Result expected;
    size_t archiveErrors;  // trace 172
    bool flagRead;         // trace 131
  };
  const std::string good = "<definitions/>";
  const Case cases[] = {
      {"no package", [](Product&) {}, kPackageMissing, 0, false},
      {"a good package", [&](Product& p) { MakeZip(p.package, Files{{"Identifiers.xml", good}}); }, kOk, 0,
       true},
      {"a transfer in progress (the package is not opened, or it would be damaged)",
       [](Product& p) {
         // Were these bytes opened, the result would be kPackageDamaged with an archive error.
         // Getting kEFail and no such trace shows that the flag is tested first.
         testing::WriteFile(p.package, "not an archive");
         ASSERT_EQ(SetDefsZipInProgress(p.handler, true), kOk);
       },
       kEFail, 0, true},
      {"not a ZIP archive", [](Product& p) { testing::WriteFile(p.package, "not an archive at all"); },
       kPackageDamaged, 1, true},
      {"zero bytes", [](Product& p) { testing::WriteFile(p.package, ""); }, kPackageDamaged, 1, true},
      {"an archive of no entries",
       [](Product& p) { testing::WriteFile(p.package, std::string("PK\5\6", 4) + std::string(18, '\0')); },
       kPackageDamaged, 0, true},
      {"a directory in its place", [](Product& p) { fs::create_directory(p.package); }, kPackageDamaged, 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new product for each case, so that neither the flag nor the package carries over.
    Product p;
    c.setUp(p);
    const std::string before = fs::is_regular_file(p.package) ? testing::ReadFile(p.package) : "";
    // Capturing starts after setUp, which keeps the traces of the preparation out of the counts.
    TraceCapture capture;
    EXPECT_EQ(CheckPackage(p.handler), c.expected);
    // Only the case without a package ends before the setting is read.
    EXPECT_EQ(capture.Count(kId, ht::kCheckReadingFlag), c.flagRead ? 1u : 0u);
    EXPECT_EQ(capture.Count(kId, ht::kCheckArchiveError), c.archiveErrors);
    const auto result = capture.Find(kId, ht::kCheckResult, trace::Level::kInformation);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].arguments[0], Number(static_cast<uint32_t>(c.expected)));
    if (c.expected == kPackageMissing) {
      const auto missing = capture.Find(kId, ht::kNoPackage, trace::Level::kWarning);
      ASSERT_EQ(missing.size(), 1u);
      EXPECT_EQ(missing[0].arguments, (std::vector<trace::Argument>{Text(p.package), Number(0x80030002)}));
    }
    if (c.expected == kPackageDamaged) {
      const auto damaged = capture.Find(kId, ht::kDamaged, trace::Level::kWarning);
      ASSERT_EQ(damaged.size(), 1u);
      EXPECT_EQ(damaged[0].arguments, (std::vector<trace::Argument>{Text(p.package), Number(0x80030109)}));
    }
    // Checking never changes the package.
    if (fs::is_regular_file(p.package)) {
      EXPECT_EQ(testing::ReadFile(p.package), before);
    }
  }
}

TEST(CheckPackageTest, ASettingThatCannotBeReadIsAnUnexpectedFailure) {
  Product p;
  MakeZip(p.package, Files{{"Identifiers.xml", "<x/>"}});
  // A plain file stands where the state directory should be, so the settings store cannot be
  // reached below it.
  testing::WriteFile(p.root.Join("taken"), "");
  // Overrides the variable that Product set. It is declared after p, so it is undone first and
  // Product then restores the outer value.
  testing::ScopedEnv env("VELA_STATE_DIR", p.root.Join("taken"));
  TraceCapture capture;
  EXPECT_EQ(CheckPackage(p.handler), kEUnexpected);
  EXPECT_EQ(capture.Find(kId, ht::kFlagNotRead, trace::Level::kError).size(), 1u);
}

// --- Packing ---

TEST(PackDefinitionsTest, CreatesThePackageAndDeletesEachFileOnceItIsInTheWrittenArchive) {
  Product p;
  const Files sample = SampleDefinitions();
  WriteFiles(p.defs, sample);
  TraceCapture capture;
  EXPECT_EQ(PackDefinitions(p.handler), kOk);

  EXPECT_EQ(ReadZip(p.package), sample);
  // The package is the one file left, so neither loose definitions nor temporary files of libzip
  // remain.
  EXPECT_EQ(FilesUnder(p.defs), (Files{{"VelaDefs.vlz", testing::ReadFile(p.package)}}));
  EXPECT_FALSE(p.InProgress());
  EXPECT_EQ(p.handler.handlerErrorCode, 0u);

  EXPECT_EQ(capture.Find(kId, ht::kCreatingPackage, trace::Level::kWarning).size(), 1u);
  // One deletion is traced for each file of the sample.
  EXPECT_EQ(capture.Find(kId, ht::kAddedDeleted, trace::Level::kWarning).size(), sample.size());
  EXPECT_EQ(capture.Count(kId, ht::kAddedNotDeleted), 0u);
  const auto packed = capture.Find(kId, ht::kPackedCount, trace::Level::kInformation);
  ASSERT_EQ(packed.size(), 1u);
  EXPECT_EQ(packed[0].arguments,
            (std::vector<trace::Argument>{Number(static_cast<uint32_t>(sample.size())), Text(p.package)}));
  const auto elapsed = capture.Find(kId, ht::kElapsed, trace::Level::kInformation);
  ASSERT_EQ(elapsed.size(), 1u);
  // Checked first because std::get throws when the argument holds another type.
  ASSERT_TRUE(std::holds_alternative<double>(elapsed[0].arguments[0]));
  EXPECT_GE(std::get<double>(elapsed[0].arguments[0]), 0.0);
  EXPECT_EQ(capture.Count(kId, ht::kTransferDone), 1u);
  EXPECT_EQ(capture.Find(kId, ht::kPackEnd, trace::Level::kInformation)[0].arguments[0], Number(0));
}

TEST(PackDefinitionsTest, XmlFilesAreDeflatedFastestAndCcsFilesAsLibzipDefaults) {
  Product p;
  // A long run of one letter shrinks well, so libzip's default method has no cause to store it
  // uncompressed.
  const std::string text(4000, 'a');
  WriteFiles(p.defs, Files{{"Identifiers.xml", text}, {"defs.ccs", text}});
  ASSERT_EQ(PackDefinitions(p.handler), kOk);
  const auto records = CentralDirectory(testing::ReadFile(p.package));

  // What libzip writes for the same file when told nothing.
  const std::string reference = p.root.Join("reference.zip");
  // Measured rather than assumed: the expected method and level bits come from the libzip in use,
  // so a change of its defaults does not break the test.
  MakeZip(reference, Files{{"defs.ccs", text}});
  const CentralRecord byDefault = CentralDirectory(testing::ReadFile(reference)).at("defs.ccs");

  constexpr uint16_t kDeflated = 8;
  // Masks bits 1 and 2 of the flags, where deflate notes its level. The value 0x4 below is bit 2
  // alone.
  constexpr uint16_t kOptionBits = 0x6;
  constexpr uint16_t kFastest = 0x4;  // levels 1 and 2
  EXPECT_EQ(records.at("Identifiers.xml").method, kDeflated);
  EXPECT_EQ(records.at("Identifiers.xml").flags & kOptionBits, kFastest);
  EXPECT_EQ(records.at("defs.ccs").method, byDefault.method);
  EXPECT_EQ(records.at("defs.ccs").flags & kOptionBits, byDefault.flags & kOptionBits);
  // Keeps the test meaningful: if the default were also the fastest level, the comparisons above
  // could not tell the two settings apart.
  EXPECT_NE(byDefault.flags & kOptionBits, kFastest);
}

TEST(PackDefinitionsTest, ASecondPackAddsToThePackageAndReplacesEntriesOfTheSameName) {
  Product p;
  Files expected = SampleDefinitions();
  WriteFiles(p.defs, expected);
  ASSERT_EQ(PackDefinitions(p.handler), kOk);

  const Files update{{"Identifiers.xml", "<identifiers>new</identifiers>\n"}, {"New.xml", "<new/>\n"}};
  WriteFiles(p.defs, update);
  TraceCapture capture;
  EXPECT_EQ(PackDefinitions(p.handler), kOk);
  // Overwrites the contents of a name already there and adds the others, just as the second pack
  // should do to the archive.
  for (const auto& [name, contents] : update) expected[name] = contents;
  EXPECT_EQ(ReadZip(p.package), expected);
  // ReadZip would merge duplicates by name, so the number of records shows that the old entry was
  // replaced and not joined by a second one.
  EXPECT_EQ(CentralDirectory(testing::ReadFile(p.package)).size(), expected.size());
  EXPECT_EQ(capture.Count(kId, ht::kCreatingPackage), 0u);
  // The count covers the files of this pack, not all the entries of the package.
  EXPECT_EQ(capture.Find(kId, ht::kPackedCount, trace::Level::kInformation)[0].arguments[0], Number(2));
  EXPECT_EQ(FilesUnder(p.defs).size(), 1u);
}

TEST(PackDefinitionsTest, RegularXmlAndCcsFilesAreTakenWhateverTheCaseOfTheirNames) {
  Product p;
  // The near misses are an extension in the middle of a name, a name without a dot, and a
  // directory called "dir.xml", which is walked for its files but not added itself.
  WriteFiles(p.defs, Files{{"A.XML", "a"},
                           {"b.Ccs", "b"},
                           {"dir.xml/inner.xml", "inner"},
                           {"a.txt", "text"},
                           {"notes.xml.bak", "old"},
                           {"xml", "no extension"}});
  const std::string outside = p.root.Join("outside.xml");
  testing::WriteFile(outside, "outside");
#ifndef _WIN32  // symbolic links: a kind of POSIX file systems
  // Followed, this link would bring a file from outside the directory into the package.
  fs::create_symlink(outside, p.defs + "/link.xml");
  // Leads back to its own parent, so a walk that followed it would meet the same files again under
  // ever longer names.
  fs::create_directory_symlink(p.defs, p.defs + "/loop");
#endif

  ASSERT_EQ(PackDefinitions(p.handler), kOk);
  EXPECT_EQ(ReadZip(p.package), (Files{{"A.XML", "a"}, {"b.Ccs", "b"}, {"dir.xml/inner.xml", "inner"}}));
  const Files left = FilesUnder(p.defs);
  for (const char* name : {"a.txt", "notes.xml.bak", "xml"}) EXPECT_EQ(left.count(name), 1u) << name;
#ifndef _WIN32
  // FilesUnder leaves links out, so the link is checked on its own.
  EXPECT_TRUE(fs::is_symlink(p.defs + "/link.xml"));
#endif
  EXPECT_EQ(testing::ReadFile(outside), "outside");
}

// A source whose every read fails: the archive holding it cannot be written.
zip_int64_t FailingRead(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  // The state is the zip_error_t handed to zip_source_function. A failing command stores its error
  // there, and libzip fetches it with ZIP_SOURCE_ERROR.
  auto* error = static_cast<zip_error_t*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_READ:
      zip_error_set(error, ZIP_ER_READ, EIO);
      return -1;
    case ZIP_SOURCE_STAT:
      // No field is marked valid, so libzip learns no size and finds out about the failure only
      // when it reads.
      zip_stat_init(static_cast<zip_stat_t*>(data));
      return sizeof(zip_stat_t);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(error, data, length);
    case ZIP_SOURCE_SUPPORTS:
      // Lists the commands answered above; -1 ends the list. Seeking is not among them, so libzip
      // treats the source as one to be read straight through.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

TEST(PackDefinitionsTest, AnArchiveThatCannotBeWrittenDeletesNothing) {
  Product p;
  // A first pack makes a real package, so that the failed one has something it could harm.
  WriteFiles(p.defs, Files{{"Old.xml", "old"}});
  ASSERT_EQ(PackDefinitions(p.handler), kOk);
  const std::string packageBefore = testing::ReadFile(p.package);
  const Files loose = SampleDefinitions();
  WriteFiles(p.defs, loose);

  zip_error_t error;
  zip_error_init(&error);
  PackageHooks hooks;
  // The hook runs after the definitions were added and before the archive is written, so adding
  // succeeds and the failure falls in the closing alone.
  hooks.beforeClose = [&](zip_t* zip) {
    zip_source_t* source = zip_source_function(zip, FailingRead, &error);
    ASSERT_NE(source, nullptr);
    // Once added, the source belongs to the archive, which frees it together with its other
    // entries.
    ASSERT_GE(zip_file_add(zip, "unreadable.xml", source, 0), 0);
  };
  TraceCapture capture;
  EXPECT_EQ(PackDefinitions(p.handler, hooks), kEUnexpected);
  // Freed only after the pack, because the source writes its errors into this object while the
  // archive is being closed.
  zip_error_fini(&error);

  // The new loose files are all there, and the package has the very bytes it had before the failed
  // pack.
  Files expected = loose;
  expected["VelaDefs.vlz"] = packageBefore;
  EXPECT_EQ(FilesUnder(p.defs), expected);
  EXPECT_EQ(p.handler.handlerErrorCode, static_cast<uint32_t>(kErrPack));
  // The failure stops PackDefinitions before it clears the setting, so the mark stays.
  EXPECT_TRUE(p.InProgress());
  EXPECT_EQ(capture.Find(kId, ht::kArchiveError, trace::Level::kError).size(), 1u);
  EXPECT_EQ(capture.Count(kId, ht::kAddedDeleted), 0u);
  EXPECT_EQ(capture.Count(kId, ht::kPackedCount), 0u);
  EXPECT_EQ(capture.Count(kId, ht::kElapsed), 0u);
  EXPECT_TRUE(TempFilesUnder(p.root.path()).empty());
}

#ifndef _WIN32  // Windows names are UTF-16: one that is not UTF-8 cannot be made
TEST(PackDefinitionsTest, FilesThatCannotBeAddedFailThePackAndStayLoose) {
  // The byte 0xff cannot occur in UTF-8, so libzip refuses the entry's name. There is one case for
  // each extension because each has its own trace and error code.
  struct Case {
    const char* name;  // not UTF-8: no entry can be named so
    uint16_t trace;
    uint32_t code;
  };
  const Case cases[] = {
      {"bad\xff.xml", ht::kXmlNotAdded, kErrAddXml},
      {"bad\xff.ccs", ht::kCcsNotAdded, kErrAddCcs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Product p;
    const Files loose{{"Identifiers.xml", "<x/>"}, {c.name, "odd"}};
    WriteFiles(p.defs, loose);
    TraceCapture capture;
    // Calls the transfer directly, without the steps that set and clear the flag around it.
    EXPECT_EQ(TransferPackage(p.handler, false), kEUnexpected);
    EXPECT_EQ(p.handler.handlerErrorCode, c.code);
    EXPECT_EQ(capture.Find(kId, c.trace, trace::Level::kError).size(), 1u);
    // The good file stays loose as well, and no package appears: nothing reaches the disk before
    // the archive is closed.
    EXPECT_EQ(FilesUnder(p.defs), loose);
  }
}
#endif  // _WIN32

TEST(PackDefinitionsTest, APackageThatCanBeNeitherOpenedNorCreatedFails) {
  Product p;
  // A directory at the package's path blocks both attempts: there is no archive to open, and no
  // file can be created in its place.
  fs::create_directory(p.package);
  WriteFiles(p.defs, Files{{"Identifiers.xml", "<x/>"}});
  TraceCapture capture;
  EXPECT_EQ(TransferPackage(p.handler, false), kEUnexpected);
  EXPECT_EQ(p.handler.handlerErrorCode, static_cast<uint32_t>(kErrPackageNotCreated));
  EXPECT_EQ(capture.Find(kId, ht::kCreatingPackage, trace::Level::kWarning).size(), 1u);
  const auto notCreated = capture.Find(kId, ht::kNotCreated, trace::Level::kError);
  ASSERT_EQ(notCreated.size(), 1u);
  EXPECT_EQ(notCreated[0].arguments[0], Text(p.package));
  EXPECT_TRUE(fs::is_directory(p.package));
  // The single file is the loose definition; the directory itself does not count as a file.
  EXPECT_EQ(FilesUnder(p.defs).size(), 1u);
}

TEST(PackDefinitionsTest, AFileThatCannotBeDeletedIsStillCountedAndStaysInThePackage) {
  Product p;
  WriteFiles(p.defs, Files{{"Identifiers.xml", "<x/>"}, {"defs.ccs", "date=20240101"}});
  // Joined with JoinPath so that the text matches the path that the pack hands to the predicate.
  const std::u16string stuck = Wide(platform::JoinPath(p.defs, "defs.ccs"));
  SetDeleteFaultForTesting([&](std::u16string_view path) { return path == stuck; });
  TraceCapture capture;
  EXPECT_EQ(PackDefinitions(p.handler), kOk);
  // Reset before the checks, since the predicate refers to a local variable and would otherwise
  // stay set for the tests that follow.
  SetDeleteFaultForTesting(nullptr);

  const auto notDeleted = capture.Find(kId, ht::kAddedNotDeleted, trace::Level::kWarning);
  ASSERT_EQ(notDeleted.size(), 1u);
  EXPECT_EQ(notDeleted[0].arguments[0], trace::Argument(stuck));
  // Both files are counted: the number tells what went into the archive, not what was deleted
  // afterwards.
  EXPECT_EQ(capture.Find(kId, ht::kPackedCount, trace::Level::kInformation)[0].arguments[0], Number(2));
  EXPECT_TRUE(fs::exists(p.defs + "/defs.ccs"));
  EXPECT_EQ(ReadZip(p.package).size(), 2u);
}

// --- Unpacking ---

TEST(UnpackPackageTest, ExtractsEveryEntryAndDeletesThePackage) {
  Product p;
  const Files sample = SampleDefinitions();
  // A directory entry comes first, to show that it is created, counted and recorded like a file.
  std::vector<ZipEntry> entries{{"empty/"}};
  for (const auto& [name, contents] : sample) entries.emplace_back(name, contents);
  MakeZip(p.package, entries);
  TraceCapture capture;
  EXPECT_EQ(UnpackPackage(p.handler), kOk);

  EXPECT_EQ(FilesUnder(p.defs), sample);
  // FilesUnder lists files only, so an empty directory needs a check of its own.
  EXPECT_TRUE(fs::is_directory(p.defs + "/empty"));
  EXPECT_FALSE(fs::exists(p.package));
  EXPECT_FALSE(p.InProgress());
  EXPECT_EQ(p.handler.extractedNames.size(), entries.size());
  // The names are recorded in the order of the entries and as stored, with the trailing '/'.
  EXPECT_EQ(p.handler.extractedNames[0], u"empty/");
  EXPECT_EQ(capture.Count(kId, ht::kExtracted), entries.size());
  EXPECT_EQ(capture.Count(kId, ht::kNotExtracted), 0u);
  EXPECT_EQ(capture.Find(kId, ht::kRemovingPackage, trace::Level::kInformation).size(), 1u);
  const auto count = capture.Find(kId, ht::kExtractedCount, trace::Level::kInformation);
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0].arguments,
            (std::vector<trace::Argument>{Number(static_cast<uint32_t>(entries.size())), Text(p.package)}));
  EXPECT_EQ(capture.Count(kId, ht::kElapsed), 1u);
  EXPECT_TRUE(TempFilesUnder(p.root.path()).empty());
}

TEST(UnpackPackageTest, UnpackingAndPackingGiveBackTheSameFiles) {
  Product p;
  const Files sample = SampleDefinitions();
  WriteFiles(p.defs, sample);
  // The second round starts from files that a transfer wrote, which shows that a finished unpack
  // leaves nothing in the way of the next pack.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(PackDefinitions(p.handler), kOk);
    EXPECT_EQ(ReadZip(p.package), sample);
    ASSERT_EQ(UnpackPackage(p.handler), kOk);
    EXPECT_EQ(FilesUnder(p.defs), sample);
  }
}

TEST(UnpackPackageTest, HostileEntriesAreRefusedAndTheRestExtracted) {
  // 3000 bytes lie between the false sizes used below: more than the 100 stated for one entry and
  // fewer than the 5000 stated for another.
  const std::string payload(3000, 'p');
  // An entry that must be refused. `damage` alters the finished archive for faults that libzip
  // would not write itself, such as a wrong size or CRC.
  struct Case {
    const char* what;
    ZipEntry entry;
    std::function<void(const std::string& package)> damage;
  };
  // The names and modes are refused before any data is read. The last size is one byte above
  // kMaxEntrySize (1073741824), so it fails by the stated size alone, though the payload is small.
  const Case cases[] = {
      {"a parent step", {"../escape.xml", "x"}, nullptr},
      {"an absolute path", {"/abs.xml", "x"}, nullptr},
      {"an absolute path with a backslash", {"\\abs.xml", "x"}, nullptr},
      {"a drive", {"C:evil.xml", "x"}, nullptr},
      {"parent steps inside", {"sub/../../x", "x"}, nullptr},
      {"parent steps with backslashes", {"sub\\..\\..\\x.xml", "x"}, nullptr},
      {"a symbolic link", {"link.xml", "../../outside", 0120777}, nullptr},
      {"a device", {"device.xml", "", 0020666}, nullptr},
      {"the package's own name", {"VelaDefs.vlz", "not the package"}, nullptr},
      {"a damaged CRC", {"Crc.xml", "CRC-DAMAGED-PAYLOAD", std::nullopt, true},
       [](const std::string& package) { DamageData(package, "CRC-DAMAGED-PAYLOAD"); }},
      {"more bytes than stated", {"Big.xml", payload},
       [](const std::string& package) { StateSize(package, "Big.xml", 100); }},
      {"fewer bytes than stated", {"Small.xml", payload},
       [](const std::string& package) { StateSize(package, "Small.xml", 5000); }},
      {"more than 1 GiB", {"Huge.xml", payload},
       [](const std::string& package) { StateSize(package, "Huge.xml", (1u << 30) + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Product p;
    // The bad entry stands between two good ones, so extracting "Last.ccs" proves that the loop
    // goes on after a refusal.
    MakeZip(p.package, std::vector<ZipEntry>{{"Good.xml", "good"}, c.entry, {"Last.ccs", "last"}});
    if (c.damage) c.damage(p.package);
    // Read after the damage was done, as this is the state that the failed unpack must keep.
    const std::string package = testing::ReadFile(p.package);
    TraceCapture capture;
    EXPECT_EQ(UnpackPackage(p.handler), kEUnexpected);

    EXPECT_EQ(testing::ReadFile(p.package), package);
    // The refused entry left no file, not even a partial one. The package is still there because
    // not every entry came out.
    const Files expected{{"Good.xml", "good"}, {"Last.ccs", "last"}, {"VelaDefs.vlz", package}};
    EXPECT_EQ(FilesUnder(p.defs), expected);
    EXPECT_TRUE(StrayPaths(p).empty());
    EXPECT_FALSE(fs::exists("/abs.xml"));
    EXPECT_TRUE(TempFilesUnder(p.root.path()).empty());
    EXPECT_EQ(p.handler.handlerErrorCode, static_cast<uint32_t>(kErrUnpack));
    EXPECT_TRUE(p.InProgress());
    const auto failed = capture.Find(kId, ht::kNotExtracted, trace::Level::kWarning);
    ASSERT_EQ(failed.size(), 1u);
    // The argument is the number of entries that failed.
    EXPECT_EQ(failed[0].arguments[0], Number(1));
    EXPECT_EQ(capture.Count(kId, ht::kEntryRefused), 1u);
    EXPECT_EQ(capture.Count(kId, ht::kRemovingPackage), 0u);
    EXPECT_EQ(capture.Find(kId, ht::kArchiveError, trace::Level::kError).size(), 1u);
    // The refused name is absent, and a cancelled unpack deletes by this list, so it would not
    // touch a file that was not extracted.
    EXPECT_EQ(p.handler.extractedNames, (std::vector<std::u16string>{u"Good.xml", u"Last.ccs"}));
  }
}

TEST(UnpackPackageTest, ADamagedArchiveIsKeptAndNothingExtracted) {
  struct Case {
    const char* what;
    std::function<void(const std::string& package)> make;
  };
  const Case cases[] = {
      {"not a ZIP archive", [](const std::string& package) { testing::WriteFile(package, "plain text"); }},
      {"a truncated archive",
       [](const std::string& package) {
         MakeZip(package, SampleDefinitions());
         const std::string bytes = testing::ReadFile(package);
         // A ZIP archive keeps its directory at the end, so the first half alone cannot be opened
         // although its entries' data begins correctly.
         testing::WriteFile(package, bytes.substr(0, bytes.size() / 2));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Product p;
    c.make(p.package);
    const std::string package = testing::ReadFile(p.package);
    TraceCapture capture;
    EXPECT_EQ(UnpackPackage(p.handler), kEUnexpected);
    EXPECT_EQ(FilesUnder(p.defs), (Files{{"VelaDefs.vlz", package}}));
    EXPECT_EQ(p.handler.handlerErrorCode, static_cast<uint32_t>(kErrUnpack));
    EXPECT_EQ(capture.Find(kId, ht::kArchiveError, trace::Level::kError).size(), 1u);
    // This trace belongs to the other failure, a package that does not open at all, which is
    // deleted. A damaged one must take the path that keeps it.
    EXPECT_EQ(capture.Count(kId, ht::kNotOpenedToRead), 0u);
    EXPECT_TRUE(p.InProgress());
    // The next check finds the interrupted transfer.
    EXPECT_EQ(CheckPackage(p.handler), kEFail);
  }
}

TEST(UnpackPackageTest, APackageOfTooManyEntriesIsRefused) {
  Product p;
  {
    int error = 0;
    zip_t* zip = zip_open(p.package.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    // The <= adds kMaxEntries + 1 entries, 100001, the smallest number that is refused.
    for (uint64_t i = 0; i <= kMaxEntries; ++i) {
      const std::string name = "e" + std::to_string(i) + ".xml";
      // A null buffer of length 0 is a valid empty source, which keeps the large archive quick to
      // build.
      zip_source_t* source = zip_source_buffer(zip, nullptr, 0, 0);
      ASSERT_GE(zip_file_add(zip, name.c_str(), source, 0), 0);
    }
    ASSERT_EQ(zip_close(zip), 0);
  }
  TraceCapture capture;
  EXPECT_EQ(TransferPackage(p.handler, true), kEUnexpected);
  EXPECT_EQ(p.handler.handlerErrorCode, static_cast<uint32_t>(kErrUnpack));
  EXPECT_EQ(capture.Find(kId, ht::kArchiveError, trace::Level::kError).size(), 1u);
  EXPECT_EQ(FilesUnder(p.defs).size(), 1u);
  // With no name recorded, the refusal came before the first entry and not after the limit was
  // reached.
  EXPECT_TRUE(p.handler.extractedNames.empty());
}

TEST(UnpackPackageTest, APackageThatDoesNotOpenIsDeletedWhenItIsAFile) {
  // Nothing at the path, and a directory in its place, which is left alone.
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory);
    Product p;
    // libzip cannot open either state, and neither is a regular file, so Open returns false
    // instead of throwing.
    if (directory) fs::create_directory(p.package);
    TraceCapture capture;
    EXPECT_EQ(TransferPackage(p.handler, true), kEUnexpected);
    EXPECT_EQ(p.handler.handlerErrorCode, static_cast<uint32_t>(kErrPackageNotOpened));
    const auto notOpened = capture.Find(kId, ht::kNotOpenedToRead, trace::Level::kError);
    ASSERT_EQ(notOpened.size(), 1u);
    EXPECT_EQ(notOpened[0].arguments[0], Text(p.package));
    // Checks both rounds at once: the directory is still there, and where there was nothing there
    // still is no directory.
    EXPECT_EQ(fs::is_directory(p.package), directory);
    EXPECT_EQ(capture.Count(kId, ht::kElapsed), 0u);
  }
}

TEST(UnpackPackageTest, ACancelledUnpackDeletesWhatWasExtractedAndKeepsThePackage) {
  Product p;
  const Files sample = SampleDefinitions();
  MakeZip(p.package, sample);
  // A file extracted earlier in the handler's life goes too.
  testing::WriteFile(p.defs + "/Earlier.xml", "earlier");
  // The cancelled unpack deletes by this list, which it appends to and does not clear, so an
  // earlier name in it is affected too.
  p.handler.extractedNames.push_back(u"Earlier.xml");
  // Set before the transfer starts. The entries are extracted all the same, as the count below
  // shows, and deleted afterwards.
  p.handler.cancelRequested = true;
  const std::string package = testing::ReadFile(p.package);
  TraceCapture capture;
  EXPECT_EQ(UnpackPackage(p.handler), kEAbort) << "a cancelled unpack stages nothing";

  EXPECT_EQ(FilesUnder(p.defs), (Files{{"VelaDefs.vlz", package}}));
  EXPECT_FALSE(p.InProgress()) << "the package is whole: no transfer half done";
  // The names stay listed after their files are gone: those of the sample and the earlier one.
  EXPECT_EQ(p.handler.extractedNames.size(), sample.size() + 1);
  const auto cancelled = capture.Find(kId, ht::kCancelled, trace::Level::kInformation);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].arguments[0], Text(p.package));
  EXPECT_EQ(capture.Count(kId, ht::kRemovingPackage), 0u);
  EXPECT_EQ(capture.Find(kId, ht::kExtractedCount, trace::Level::kInformation)[0].arguments[0],
            Number(static_cast<uint32_t>(sample.size())));
}

// --- CheckRulesDatabase ---

// What transfers cut off by a kill leave behind: the extraction's
// temporary files beside their targets, subdirectories included, and
// libzip's beside the package. Every transfer begins by removing those last
// changed before it began, and only those.
TEST(TransferPackageTest, BeginsByRemovingTheTemporaryFilesOfTransfersCutOff) {
  // libzip's own: mkstemp's six characters on POSIX, eight hexadecimal
  // digits on Windows.
#ifdef _WIN32
  const std::string libzipTemp = "VelaDefs.vlz.0189c417";
#else
  const std::string libzipTemp = "VelaDefs.vlz.Q1w2E3";
#endif
  // Six characters stand between the extraction's prefix and suffix. One name lies in a
  // subdirectory, because temporary files are made beside their targets.
  const std::vector<std::string> stale = {"~VelaDefsAb12Cd.tmp", "sub/~VelaDefsXy34Zw.tmp", libzipTemp};
  const std::vector<std::string> kept = {
      "~VelaDefs.tmp",            // not a name the extraction makes
      "~VelaDefsAb12Cd.tmp.old",  // nor this
      "Notes~VelaDefsAb12Cd.tmp",
      "VelaDefs.vlz.bak",
      "sub/VelaDefs.vlz.Q1w2E3",  // libzip's only beside the package
  };
  for (bool extract : {true, false}) {
    SCOPED_TRACE(extract ? "unpack" : "pack");
    // Each direction gets its own product, since the first transfer would remove the leftovers
    // that the second must find.
    Product p;
    const Files sample = SampleDefinitions();
    if (extract) {
      std::vector<ZipEntry> entries;
      for (const auto& [name, contents] : sample) entries.emplace_back(name, contents);
      MakeZip(p.package, entries);
    } else {
      WriteFiles(p.defs, sample);
    }
    fs::create_directories(p.defs + "/sub");
    // Ten seconds are far more than the whole seconds in which the times are compared, so these
    // files are surely older than the transfer.
    const auto past = fs::file_time_type::clock::now() - std::chrono::seconds(10);
    for (const std::string& name : stale) testing::WriteFile(p.defs + "/" + name, "left over");
    for (const std::string& name : kept) testing::WriteFile(p.defs + "/" + name, "someone's");
    // Comes after the leftovers and the look-alikes are written and before the files that must
    // look current. The look-alikes are thus old enough to go, and only their names can save them.
    for (const auto& entry : fs::recursive_directory_iterator(p.defs)) {
#ifdef _WIN32
      // The standard library sets no times on a directory there; only the
      // files' times count.
      if (entry.is_directory()) continue;
#endif
      if (entry.path() != p.package) fs::last_write_time(entry.path(), past);
    }
    // A transfer of another process, still writing its file (changed
    // while this transfer runs: times are whole seconds, so a file merely
    // written just before would fall into the past when the second turns);
    // and a link that only looks like a temporary file.
    testing::WriteFile(p.defs + "/~VelaDefsNow123.tmp", "being written");
    // Has the extraction's form of name and differs from the leftovers only by its time, so it
    // shows that the age is really tested.
    fs::last_write_time(p.defs + "/~VelaDefsNow123.tmp",
                        fs::file_time_type::clock::now() + std::chrono::seconds(30));
    testing::WriteFile(p.root.Join("outside"), "not ours");
#ifndef _WIN32
    fs::create_symlink(p.root.Join("outside"), p.defs + "/~VelaDefsLnk123.tmp");
#endif
    // Makes the link's target old. If the transfer followed the link when reading the time, the
    // link would pass for a leftover.
    fs::last_write_time(p.root.Join("outside"), past);

    TraceCapture capture;
    EXPECT_EQ(extract ? UnpackPackage(p.handler) : PackDefinitions(p.handler), kOk);
    for (const std::string& name : stale) EXPECT_FALSE(fs::exists(p.defs + "/" + name)) << name;
    // Some of these names lie beside the targets and one in a subdirectory; each differs in form
    // or place from a real leftover.
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(p.defs + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(p.defs + "/~VelaDefsNow123.tmp"));
#ifndef _WIN32
    EXPECT_TRUE(fs::is_symlink(p.defs + "/~VelaDefsLnk123.tmp"));
#endif
    EXPECT_EQ(testing::ReadFile(p.root.Join("outside")), "not ours");
    std::set<std::u16string> removed;
    for (const auto& message : capture.Find(kId, ht::kStaleRemoved, trace::Level::kInformation)) {
      removed.insert(std::get<std::u16string>(message.arguments.at(0)));
    }
    std::set<std::u16string> expected;
    // The traced paths have the platform's separators, so the expected ones are converted as well.
    for (const std::string& name : stale) expected.insert(Wide(Native(p.defs + "/" + name)));
    // Comparing whole sets also catches a file that was removed but is not on the list of
    // leftovers.
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(capture.Count(kId, ht::kStaleKept), 0u);
  }
}

TEST(CheckRulesDatabaseTest, TellsWhetherTheDatabaseIsInTheDataDirectory) {
  struct Case {
    const char* what;
    bool database;
    bool variableSet;
    Result expected;
    uint16_t trace;
  };
  const Case cases[] = {
      {"present", true, true, kOk, ht::kCheckDatabase},
      {"missing", false, true, kPackageMissing, ht::kNoDatabase},
      {"no data directory variable", true, false, kEFail, ht::kNoDataDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Product p;
    if (c.database) testing::WriteFile(platform::JoinPath(p.data, "qtrw.dat"), "database");
    // Declared outside the if so that it lasts until the checks are done. It is destroyed before
    // p, whose own ScopedEnv then restores the outer value.
    std::unique_ptr<testing::ScopedEnv> unset;
    if (!c.variableSet) {
      unset = std::make_unique<testing::ScopedEnv>("VelaDataDir", "");
      // An empty variable is still a set one, so it is removed altogether. The ScopedEnv above is
      // there only to put the old value back.
      platform::UnsetEnv("VelaDataDir");
    }
    TraceCapture capture;
    EXPECT_EQ(CheckRulesDatabase(), c.expected);
    EXPECT_EQ(capture.Count(kId, ht::kCheckDatabase), 1u);
    // In the first case this is the same trace as the one just counted, so it adds a check only to
    // the other two.
    EXPECT_EQ(capture.Count(kId, c.trace), 1u);
    if (c.expected == kPackageMissing) {
      // The warning carries the full path that was looked for and the result that is returned.
      EXPECT_EQ(capture.Find(kId, ht::kNoDatabase, trace::Level::kWarning)[0].arguments,
                (std::vector<trace::Argument>{Text(platform::JoinPath(p.data, "qtrw.dat")), Number(0x80030002)}));
    }
  }
}

}  // namespace
}  // namespace vela
