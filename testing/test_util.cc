/*
 * Gives tests scratch directories, whole-file reads and writes, the build's folders, and scoped
 * changes to the environment and the registry. The scoped types do their work in the constructor
 * and undo it in the destructor, so a test holds them as locals and their nesting decides the
 * order of restoration. ScopedRegistry builds on ScopedEnv: the variable is set first, then the
 * store is emptied. The free functions keep no state between calls, and the folder functions read
 * the environment each time.
 */
#include "testing/test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <utility>

#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"

#ifdef _WIN32
#include <windows.h>
#undef CopyFile  // the A/W macro would rename platform::CopyFile
#endif

namespace vela::testing {

namespace {
// A variable set to an empty string counts as unset: with TMPDIR= the temporary directory still
// goes under /tmp.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}
}  // namespace

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a name drawn at random, made exclusively.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device random;
  // create_directory returns false for a name that already exists, so only a directory made by
  // this very call is taken; a clash draws another number, up to 100 times.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const std::filesystem::path candidate = base / ("vela-test-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
  }
  if (path_.empty()) throw std::runtime_error("cannot make a temporary directory");
#else
  // mkdtemp overwrites the six X characters in place, so the string must be writable and holds the
  // final path afterwards.
  std::string tmpl = EnvOr("TMPDIR", "/tmp") + "/vela-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  // With an error_code these calls do not throw filesystem_error, which would end the program if
  // it left a destructor.
  std::error_code ec;
  // Make read-only entries removable before the tree goes.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The rights are added before the increment descends, so a directory without read permission
    // can still be entered.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, just like an empty file. Binary mode
// keeps CR LF pairs as they are.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // A failed open also sets the stream's error state, so this one check covers both the open and
  // the write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::string s = ReadFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string NativePath(const std::string& path) {
#ifdef _WIN32
  std::string native = path;
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
#else
  return path;
#endif
}

// Not std::filesystem::copy_file: the MinGW library's one takes any two
// files of one drive for the same file and refuses to overwrite.
void CopyFileOver(const std::string& from, const std::string& to) {
  const platform::Status s = platform::CopyFile(from, to);
  if (!s.ok()) throw std::runtime_error(s.ToString());
}

void LinkOrCopy(const std::string& target, const std::string& link) {
#ifdef _WIN32
  CopyFileOver(target, link);
#else
  // The link stores `target` as given: a relative one is resolved from the link's own directory,
  // not the working directory. An existing `link` makes this throw.
  std::filesystem::create_symlink(target, link);
#endif
}

std::string ModuleDir() { return EnvOr("VELA_FRAMEWORK_DIR", "lib"); }
std::string ToolDir() { return EnvOr("VELA_BIN_DIR", "bin"); }
std::string SourceDir() { return EnvOr("VELA_SOURCE_DIR", "."); }
// With neither variable set this is "./../shared", relative to the working directory.
std::string SharedDir() { return EnvOr("VELA_SHARED_DIR", SourceDir() + "/../shared"); }

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    // The value is copied because the pointer from getenv may not survive the change below.
    // `name_` keeps only the pointer, so the name must outlive the object, as a literal does.
    old_ = old;
    hadOld_ = true;
  }
  platform::SetEnv(name, value);
}

ScopedEnv::ScopedEnv(const char* name, std::nullopt_t) : name_(name) {
  if (const char* old = std::getenv(name)) {
    old_ = old;
    hadOld_ = true;
  }
  platform::UnsetEnv(name);
}

// `hadOld_` tells a variable that was empty from one that was absent; the absent one is removed
// again, not set to "".
ScopedEnv::~ScopedEnv() {
  if (hadOld_) {
    platform::SetEnv(name_, old_);
  } else {
    platform::UnsetEnv(name_);
  }
}

#ifdef _WIN32
namespace {

// The tests empty the product's own keys of the machine's registry, which
// is only sound in a registry made for them: Wine's prefix of the run, or a
// machine whose owner says so (VELA_TEST_MACHINE_REGISTRY=1). Anywhere else
// a real installation's keys would be lost.
bool RegistryIsTheTests() {
  const char* allowed = std::getenv("VELA_TEST_MACHINE_REGISTRY");
  if (allowed != nullptr && std::string(allowed) == "1") return true;
  // Wine's ntdll exports wine_get_version and Windows' own does not. The library is loaded in
  // every process, so a handle lookup is enough.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace
#endif

ScopedRegistry::ScopedRegistry(const std::string& dir, std::vector<std::string> keys)
    : env_("VELA_REGISTRY_DIR", dir), dir_(dir), keys_(std::move(keys)) {
#ifdef _WIN32
  // This must come before Clear, so that a refusal deletes nothing. When it throws, the destructor
  // does not run, but `env_` is already built and puts the variable back.
  if (!RegistryIsTheTests()) {
    throw std::runtime_error(
        "this test rewrites HKEY_LOCAL_MACHINE\\Software\\Morvane; run it under Wine or, on a machine "
        "kept for tests, with VELA_TEST_MACHINE_REGISTRY=1");
  }
#endif
  Clear();
}

ScopedRegistry::~ScopedRegistry() { Clear(); }

void ScopedRegistry::Clear() {
#ifdef _WIN32
  for (const std::string& key : keys_) {
    // "Software\Morvane" splits into parent "Software" and leaf "Morvane"; a key without a
    // backslash has the root itself as parent.
    const size_t cut = key.rfind('\\');
    const std::u16string parent = platform::Utf8ToUtf16(cut == std::string::npos ? "" : key.substr(0, cut));
    const std::u16string leaf = platform::Utf8ToUtf16(cut == std::string::npos ? key : key.substr(cut + 1));
    // Windows keeps separate 32-bit and 64-bit copies of redirected keys, so each view is opened
    // and emptied by itself.
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      HKEY h = nullptr;
      const std::wstring parentName(parent.begin(), parent.end());
      if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, parentName.c_str(), 0, KEY_ALL_ACCESS | view, &h) != ERROR_SUCCESS) {
        continue;
      }
      // RegDeleteKeyExW refuses a key that still has subkeys, so the tree is deleted first. A
      // missing key only makes the calls fail, and their results are not looked at.
      const std::wstring leafName(leaf.begin(), leaf.end());
      ::RegDeleteTreeW(h, leafName.c_str());
      ::RegDeleteKeyExW(h, leafName.c_str(), view, 0);
      ::RegCloseKey(h);
    }
  }
#else
  // The directory itself goes too, with whatever else it holds; one that does not exist is no
  // error.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
#endif
}

void RecordFigure(const std::string& name, uint64_t value) {
  const char* path = std::getenv("VELA_FIGURES_FILE");
  if (path == nullptr || *path == '\0') return;
  std::ofstream(path, std::ios::app) << name << ' ' << value << '\n';
}

void WriteLargeUpdate(const std::string& dir, int hosts, int revision) {
  namespace fs = std::filesystem;
  // Without an overwrite option the copy throws if `dir` already holds one of the sample's files.
  fs::copy(SourceDir() + "/examples/defs-update", dir, fs::copy_options::recursive);
  int file = 0;
  for (const char* name : {"Identifiers.xml", "PopularSites.xml", "WebHostingSites.xml", "SearchServices.xml"}) {
    std::string lines;
    for (int i = 0; i < hosts; ++i) {
      // The file number keeps the names of the four sources apart: the first gets host0.f0,
      // host1.f0 and so on, the second host0.f1.
      lines += "<hostname>host" + std::to_string(i) + ".f" + std::to_string(file) + ".example-large.test</hostname>\n";
    }
    std::ofstream(dir + "/" + name, std::ios::app) << lines;
    ++file;
  }
  if (revision != 0) std::ofstream(dir + "/defs.ccs", std::ios::trunc) << "date=20240401\nrevision=" << revision << "\n";
}

}  // namespace vela::testing
