/*
 * Lays out a product root on disk, turns it into an isolated installation, keeps its session
 * counter, and packs, copies, damages or removes its files. LayOut builds everything in a sibling
 * directory and renames that over the root at the end; MakePackage and CompileDatabase fill it
 * from one definitions folder. Isolate needs the process environment that ApplyEnvironment sets,
 * and writes its isolation file last as the mark of completion. A ProductRoot holds only a path,
 * so what its methods share lives in the file system. Failures come back as false with a text in
 * *problem.
 */
#include "product_root.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "compiler/kova_data_compiler.h"
#include "component/framework_isolation.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "vela/module_suffix.h"

namespace vela::kupe {

namespace fs = std::filesystem;

// The order carries meaning: kRequiredModules counts from the front, and Isolate starts at index 1
// to leave out the library itself. Each name is joined to its suffix by literal concatenation, so
// a comma lost between two entries would fuse them into one name without a compile error.
const std::vector<std::string> kFrameworkModules = {
    "VelaKupe" VELA_MODULE_SUFFIX, "bkLib" VELA_MODULE_SUFFIX,    "bkSet" VELA_MODULE_SUFFIX,
    "bkGEvt" VELA_MODULE_SUFFIX,   "bkGLog" VELA_MODULE_SUFFIX,   "bkVrTrst" VELA_MODULE_SUFFIX,
    "SignaDCD" VELA_MODULE_SUFFIX, "SgKpCbk" VELA_MODULE_SUFFIX,
};

namespace {

// Covers indexes 0 and 1, VelaKupe and bkLib; a later module that is absent is only reported.
constexpr size_t kRequiredModules = 2;
constexpr char kSessionRecord[] = "last-session";

// Returns false so that a caller can report and leave in one statement; `problem` must not be
// null.
bool Fail(std::string* problem, const std::string& text) {
  *problem = text;
  return false;
}

bool Fail(std::string* problem, const std::string& text, const std::error_code& ec) {
  return Fail(problem, text + ": " + ec.message());
}

// Copies `from` over `to`. The standard library of the Windows build takes
// two files for one and the same (they have no inode numbers there) and
// refuses to overwrite: there the old file goes first.
void CopyOver(const fs::path& from, const fs::path& to, std::error_code& ec) {
#ifdef _WIN32
  // Removing a file that is not there is no error, so a first copy passes through here too.
  fs::remove(to, ec);
  if (ec) return;
#endif
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

// An empty file gives true and an empty string; when the file cannot be opened, *bytes keeps its
// old content.
bool ReadBytes(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes `bytes` to a new file beside `path`, then renames it over `path`.
bool WriteReplacing(const std::string& path, const std::string& bytes, std::string* problem) {
  // The temporary file shares the folder of `path`, hence its file system, which the rename needs.
  // A reader sees the old content or the new, not a part of it.
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Without the flush, buffered bytes would go out only when the stream closes, after the check
    // below. That one check covers a failed open, write and flush. The enclosing block then closes
    // the file before it is renamed.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return Fail(problem, "cannot write " + temp);
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    // A separate code keeps the reason of the failed rename for the message.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return Fail(problem, "cannot replace " + path, ec);
  }
  return true;
}

// Names of the regular files of `dir` whose names end in one of `endings`
// (all when empty), in name order.
bool ListFiles(const std::string& dir, const std::vector<std::string>& endings,
               std::vector<std::string>* names, std::string* problem) {
  // Errors of opening and of advancing the iterator both end in `ec`, which stops the loop and is
  // reported after it. Subfolders are not entered.
  names->clear();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    const bool wanted =
        endings.empty() || std::any_of(endings.begin(), endings.end(), [&](const std::string& e) {
          // The strict size test leaves out a file named just ".xml". For "a.xml" the comparison
          // starts at 5 - 4 = 1 and covers the last four characters.
          return name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
        });
    if (wanted) names->push_back(name);
  }
  if (ec) return Fail(problem, "cannot list " + dir, ec);
  // Directory order is unspecified; sorting gives the package and the copy lists a repeatable
  // order. It goes by character code, so "B.xml" comes before "a.xml".
  std::sort(names->begin(), names->end());
  return true;
}

// A fresh directory beside `root` for its layout.
bool MakeSiblingDir(const std::string& root, std::string* dir, std::string* problem) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The suffix is appended to the root's own path, so the directory lands in the same parent and
    // can later be renamed over the root.
    const std::string candidate = root + ".layout-" + std::to_string(random() % 1000000);
    std::error_code ec;
    // create_directory returns true only if it made the directory itself, so an existing one is
    // not reused. A name taken by a directory gives false without an error, one taken by a file
    // gives file_exists; both lead to another try, up to 16.
    if (fs::create_directory(candidate, ec)) {
      *dir = candidate;
      return true;
    }
    if (ec && ec != std::errc::file_exists) return Fail(problem, "cannot create " + candidate, ec);
  }
  return Fail(problem, "cannot find a free name beside " + root);
}

// Copies kFrameworkModules from `first` on; the names before
// kRequiredModules must be there.
bool CopyModules(const std::string& modulesDir, const std::string& frameworkDir,
                 std::vector<std::string>* missing, std::string* problem, size_t first = 0) {
  // On failure the modules copied so far stay in `frameworkDir`; LayOut drops them with its
  // staging directory.
  missing->clear();
  for (size_t i = first; i < kFrameworkModules.size(); ++i) {
    const std::string& name = kFrameworkModules[i];
    const fs::path from = fs::path(modulesDir) / name;
    if (!fs::is_regular_file(from)) {
      if (i < kRequiredModules) {
        return Fail(problem, "no " + name + " in " + modulesDir + " (build it first)");
      }
      missing->push_back(name);
      continue;
    }
    const fs::path to = fs::path(frameworkDir) / name;
    std::error_code ec;
    CopyOver(from, to, ec);
    // The trust verifier accepts only files that group and others cannot change.
    if (!ec) fs::permissions(to, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return Fail(problem, "cannot copy " + from.string(), ec);
  }
  return true;
}

// A new silo identifier: a random braced GUID.
std::string NewSiloId() {
  std::random_device random;
  const auto part = [&random](int digits) {
    std::string hex;
    for (int i = 0; i < digits; ++i) hex.push_back("0123456789ABCDEF"[random() % 16]);
    return hex;
  };
  // 8 + 4 + 4 + 4 + 12 = 32 hex digits, with four hyphens and two braces 38 characters. Isolate
  // puts the result through the same IsSiloId check as an identifier given by the caller.
  return "{" + part(8) + "-" + part(4) + "-" + part(4) + "-" + part(4) + "-" + part(12) + "}";
}

}  // namespace

// "/srv/p//" becomes "/srv/p", while "/" alone stays. A slash left at the end would put the
// sibling directory of MakeSiblingDir inside the root.
ProductRoot::ProductRoot(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

bool ProductRoot::IsNew() const {
  std::error_code ec;
  // exists() also gives false when the path cannot be examined; the error code tells that from a
  // path that is absent, and such a root does not count as new.
  if (!fs::exists(root_, ec)) return !ec;
  return fs::is_directory(root_, ec) && fs::is_empty(root_, ec);
}

bool ProductRoot::IsLaidOut() const {
  // The package and the database are not looked at, so a root whose package was damaged or removed
  // still counts as laid out.
  return fs::is_directory(EngineDir()) && fs::is_regular_file(LibraryPath()) &&
         fs::is_directory(DefinitionsDir()) && fs::is_directory(DataDir());
}

bool ProductRoot::LayOut(const std::string& modulesDir, const std::string& defsDir,
                         std::vector<std::string>* missing, std::string* problem,
                         CompileProgress* progress) const {
  // Tested before anything is created, so a refused root leaves the disk as it was. The final
  // rename also depends on it, as a directory with content cannot be replaced that way.
  if (!IsNew()) return Fail(problem, root_ + " is neither new nor empty");
  if (!fs::is_directory(defsDir)) return Fail(problem, "no definitions in " + defsDir);
  std::error_code ec;
  // A bare relative name such as "kupe" has an empty parent path; making it absolute first gives a
  // real folder to create.
  const fs::path parent = fs::absolute(root_, ec).parent_path();
  if (!ec) fs::create_directories(parent, ec);
  if (ec) return Fail(problem, "cannot create " + parent.string(), ec);

  std::string temp;
  if (!MakeSiblingDir(root_, &temp, problem)) return false;
  // A second ProductRoot on the staging path yields the same relative layout, so the path methods
  // serve both places.
  const ProductRoot staged(temp);
  bool ok = true;
  for (const std::string& dir : {staged.FrameworkDir(), staged.DefinitionsDir(), staged.DataDir(),
                                 staged.FormDataDir(), staged.StateDir(), staged.EngineDir()}) {
    // create_directories returns false for a directory that exists already, which counts as a
    // failure here. "appdata" is made on the way to "appdata/Vela"; listing it after that would
    // make LayOut fail.
    if (ok && !fs::create_directories(dir, ec)) ok = Fail(problem, "cannot create " + dir, ec);
  }
  // The chain stops at the first failure, so *problem keeps the text of the step that failed.
  ok = ok && CopyModules(modulesDir, staged.FrameworkDir(), missing, problem) &&
       MakePackage(defsDir, staged.PackagePath(), problem) &&
       CompileDatabase(defsDir, staged.DatabasePath(), problem, progress);
  // rename(2) replaces an empty directory in one step.
  if (ok) {
    fs::rename(temp, root_, ec);
    if (ec) ok = Fail(problem, "cannot move the layout to " + root_, ec);
  }
  // Once the rename has succeeded, `temp` no longer exists under that name, so cleanup is for
  // failures only. Reusing `ec` loses nothing, since its message is already in *problem.
  if (!ok) fs::remove_all(temp, ec);
  return ok;
}

void ProductRoot::ApplyEnvironment() const {
  // State and lock share one folder, and APPDATA gets the parent of FormDataDir(). A relative root
  // gives relative values, which then depend on the current directory.
  const std::pair<const char*, std::string> variables[] = {
      {"VELA_FRAMEWORK_DIR", FrameworkDir()},  {"VELA_STATE_DIR", StateDir()}, {"VELA_LOCK_DIR", StateDir()},
      {"VELA_REGISTRY_DIR", RegistryDir()},    {"WEBPROTECTIONDEFS", DefinitionsDir()},
      {"VelaDataDir", DataDir()},              {"APPDATA", AppDataDir()},
  };
  for (const auto& [name, value] : variables) platform::SetEnv(name, value);
}

bool ProductRoot::Isolate(const std::string& modulesDir, std::string* siloId, std::string* problem) const {
  std::error_code ec;
  // The file is written last, so finding it means that the earlier steps were completed and
  // nothing needs copying again.
  if (fs::exists(IsolationFilePath(), ec)) {
    std::u16string found;
    if (ReadSiloId(IsolationFilePath(), &found) != 0) {
      return Fail(problem, IsolationFilePath() + " names no silo ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
    }
    const std::string existing = platform::Utf16ToUtf8(found);
    // The comparison is exact: a wanted identifier that differs only in letter case is refused.
    if (!siloId->empty() && *siloId != existing) {
      return Fail(problem, root_ + " is isolated already, as silo " + existing);
    }
    *siloId = existing;
    return true;
  }
  // The caller's string receives the new identifier at once, so it may be filled even when a later
  // step fails.
  if (siloId->empty()) *siloId = NewSiloId();
  if (!IsSiloId(platform::Utf8ToUtf16(*siloId))) {
    return Fail(problem, "not a silo identifier ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}): " + *siloId);
  }
  // Only `ec` decides here: after an interrupted attempt the folder may exist, which returns false
  // without an error.
  fs::create_directories(SiloFrameworkDir(), ec);
  if (ec) return Fail(problem, "cannot create " + SiloFrameworkDir(), ec);
  std::vector<std::string> missing;
  // Starting at 1 skips VelaKupe, while bkLib at index 1 is still required. Other absent modules
  // are not reported to the caller.
  if (!CopyModules(modulesDir, SiloFrameworkDir(), &missing, problem, /*first=*/1)) return false;
  const std::u16string key =
      std::u16string(kDefaultRegistryHive) + u"\\" + platform::Utf8ToUtf16(*siloId) + u"\\Brisk Core";
  // The native view has to agree with Native64=1 in the file below; without that line the lookup
  // uses the 32-bit view.
  const platform::RegistryStatus written = platform::WriteRegistryString(
      platform::RegistryView::kNative, key, kFrameworkRootValue, platform::Utf8ToUtf16(SiloFrameworkDir()));
  if (written != platform::RegistryStatus::kOk) {
    return Fail(problem, "cannot write the registry in " + RegistryDir() + ": " +
                             platform::RegistryStatusText(written));
  }
  const std::string ini = "; The isolated installation of this product root: the library finds this file\r\n"
                          "; above its folder and binds the framework that the registry names for the silo.\r\n"
                          "[isolation]\r\nsilo=" + *siloId + "\r\nreghive=" +
                          platform::Utf16ToUtf8(kDefaultRegistryHive) + "\r\nNative64=1\r\n";
  return WriteReplacing(IsolationFilePath(), ini, problem);
}

// Reads without advancing: repeated calls give the same number until RecordSessionNumber stores
// one. "41\n" gives 42, and text without a leading number parses as 0 and gives 1. 4294967293
// gives 4294967294, after which the count restarts at 1, so neither 0 nor 0xFFFFFFFF is returned.
uint32_t ProductRoot::NextSessionNumber() const {
  std::string text;
  if (!ReadBytes(EngineDir() + "/" + kSessionRecord, &text)) return 1;
  const unsigned long last = std::strtoul(text.c_str(), nullptr, 10);
  return last >= 0xFFFFFFFEul ? 1 : static_cast<uint32_t>(last) + 1;
}

bool ProductRoot::RecordSessionNumber(uint32_t number, std::string* problem) const {
  return WriteReplacing(EngineDir() + "/" + kSessionRecord, std::to_string(number) + "\n", problem);
}

bool MakePackage(const std::string& sourceDir, const std::string& packagePath, std::string* problem) {
  std::vector<std::string> names;
  if (!ListFiles(sourceDir, {".xml", ".ccs"}, &names, problem)) return false;
  // libzip writes no file for an archive without entries, so an empty folder has to be caught
  // here.
  if (names.empty()) return Fail(problem, "no *.xml or *.ccs files in " + sourceDir);
  int error = 0;
  zip_t* archive = zip_open(packagePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_error_t z;
    zip_error_init_with_code(&z, error);
    const std::string why = zip_error_strerror(&z);
    zip_error_fini(&z);
    return Fail(problem, "cannot create " + packagePath + ": " + why);
  }
  for (const std::string& name : names) {
    std::string bytes;
    if (!ReadBytes(sourceDir + "/" + name, &bytes)) {
      zip_discard(archive);
      return Fail(problem, "cannot read " + sourceDir + "/" + name);
    }
    // The archive frees its copy when it is written.
    void* copy = std::malloc(std::max<size_t>(bytes.size(), 1));
    // At least one byte is requested because malloc(0) may return null, which would pass for
    // exhausted memory when a source file is empty.
    if (copy == nullptr) {
      zip_discard(archive);
      return Fail(problem, "out of memory");
    }
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* source = zip_source_buffer(archive, copy, bytes.size(), 1);
    // The buffer belongs to the source only once that exists; until then it is freed here.
    if (source == nullptr) std::free(copy);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      // The text belongs to the archive, so it is copied before zip_discard. A source that
      // zip_file_add refused is still the caller's, and freeing it frees the buffer as well.
      const std::string why = zip_strerror(archive);
      if (source != nullptr) zip_source_free(source);
      zip_discard(archive);
      return Fail(problem, "cannot add " + name + " to " + packagePath + ": " + why);
    }
  }
  // libzip writes a temporary file and renames it into place.
  if (zip_close(archive) != 0) {
    const std::string why = zip_strerror(archive);
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(archive);
    return Fail(problem, "cannot write " + packagePath + ": " + why);
  }
  return true;
}

bool CompileDatabase(const std::string& sourceDir, const std::string& databasePath, std::string* problem,
                     CompileProgress* progress) {
  KovaDataCompiler compiler;
  if (compiler.CreateConfiguration() != kOk) return Fail(problem, "out of memory");
  compiler.SetProgress(progress);
  // Compile takes folder and file name apart: "r/data/qtrw.dat" is passed as "r/data" and
  // "qtrw.dat".
  const fs::path target(databasePath);
  const std::u16string in = platform::Utf8ToUtf16(sourceDir);
  const std::u16string dir = platform::Utf8ToUtf16(target.parent_path().string());
  const std::u16string name = platform::Utf8ToUtf16(target.filename().string());
  std::u16string error;
  if (!compiler.Compile(in.c_str(), dir.c_str(), name.c_str(), &error, nullptr, kNeverPause, 20)) {
    // Compile can fail with no text in `error`; the fixed wording keeps the message from ending in
    // nothing.
    return Fail(problem, "cannot compile " + sourceDir + ": " +
                             (error.empty() ? std::string("a rule source could not be read")
                                            : platform::Utf16ToUtf8(error)));
  }
  return true;
}

bool CopyFiles(const std::string& fromDir, const std::string& toDir, bool onlyExisting,
               std::vector<std::string>* copied, std::vector<std::string>* skipped, std::string* problem) {
  // Both lists start empty. After a failure *copied names the files already replaced, as nothing
  // is rolled back.
  copied->clear();
  skipped->clear();
  std::vector<std::string> names;
  if (!ListFiles(fromDir, {}, &names, problem)) return false;
  for (const std::string& name : names) {
    const fs::path to = fs::path(toDir) / name;
    if (onlyExisting && !fs::is_regular_file(to)) {
      skipped->push_back(name);
      continue;
    }
    std::error_code ec;
    CopyOver(fs::path(fromDir) / name, to, ec);
    if (ec) return Fail(problem, "cannot copy " + name + " to " + toDir, ec);
    copied->push_back(name);
  }
  return true;
}

bool DamageFile(const std::string& path, std::string* problem) {
  // Goes through the replacing write, so the old content is lost, and a file that was absent is
  // created.
  return WriteReplacing(path, "this is not a ZIP archive\n", problem);
}

bool RemoveFile(const std::string& path, std::string* problem) {
  std::error_code ec;
  // The result is ignored because false without an error means that the file was absent already,
  // which is the state wanted.
  fs::remove(path, ec);
  if (ec) return Fail(problem, "cannot remove " + path, ec);
  return true;
}

}  // namespace vela::kupe
