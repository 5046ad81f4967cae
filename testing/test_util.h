// Helpers shared by the tests: temporary directories, file contents and the
// folders of the build (modules in lib/, tools in bin/).
#ifndef VELA_TESTING_TEST_UTIL_H_
#define VELA_TESTING_TEST_UTIL_H_

#include <cstdint>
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
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

// Adds "name value" as a line to the file named by VELA_FIGURES_FILE, when
// set: the figures of the fault, crash and load tests that
// scripts/reliability adds up.
void RecordFigure(const std::string& name, uint64_t value);

}  // namespace vela::testing

#endif  // VELA_TESTING_TEST_UTIL_H_
