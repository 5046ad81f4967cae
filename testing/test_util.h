// Helpers shared by the tests: temporary directories, file contents and the
// folders of the build (modules in lib/, tools in bin/).
#ifndef VELA_TESTING_TEST_UTIL_H_
#define VELA_TESTING_TEST_UTIL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace vela::testing {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `name` in the directory, joined as the platform joins paths (with a
  // backslash on Windows), so that it equals the paths the product makes.
  std::string Join(const std::string& name) const {
#ifdef _WIN32
    return platform::JoinPath(path_, name);
#else
    return path_ + "/" + name;
#endif
  }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);
std::vector<uint8_t> ReadBytes(const std::string& path);
// `path` with the system's own separator ("\\" on Windows, where "/" is
// taken too), as the tools print paths; unchanged elsewhere.
std::string NativePath(const std::string& path);
// Copies `from` over `to` (made or replaced); throws when it cannot.
void CopyFileOver(const std::string& from, const std::string& to);
// Puts `target` at `link`: a symbolic link, or on Windows, where making one
// takes a privilege (and Wine makes none), a copy of it.
void LinkOrCopy(const std::string& target, const std::string& link);

// The build's module folder (VELA_FRAMEWORK_DIR), tool folder, source tree
// and the shared reference data folder.
std::string ModuleDir();
std::string ToolDir();
std::string SourceDir();
std::string SharedDir();

// The sample update (examples/defs-update) copied to `dir` with four sources
// grown by `hosts` host names each, so that reading, compiling and packing
// them takes a while; with a nonzero `revision` the catalog names that
// revision of a later date.
void WriteLargeUpdate(const std::string& dir, int hosts, int revision = 0);

// Sets an environment variable for one scope; the former value (or its
// absence) is restored on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  // Unsets the variable for the scope.
  ScopedEnv(const char* name, std::nullopt_t);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

// The registry of a test, emptied of the keys it writes when the scope
// begins, on Clear() and when it ends: the store in `dir`
// (VELA_REGISTRY_DIR) for the file-backed registry; on Windows, where the
// system keeps the one registry, the keys `keys` (paths under the
// local-machine root, "Software\Morvane") in both views.
class ScopedRegistry {
 public:
  ScopedRegistry(const std::string& dir, std::vector<std::string> keys);
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;
  void Clear();

 private:
  ScopedEnv env_;
  std::string dir_;
  std::vector<std::string> keys_;
};

// Adds "name value" as a line to the file named by VELA_FIGURES_FILE, when
// set: the figures of the fault, crash and load tests that
// scripts/reliability adds up.
void RecordFigure(const std::string& name, uint64_t value);

}  // namespace vela::testing

#endif  // VELA_TESTING_TEST_UTIL_H_
