#include "testing/test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vela::testing {

namespace {
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}
}  // namespace

TempDir::TempDir() {
  std::string tmpl = EnvOr("TMPDIR", "/tmp") + "/vela-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only entries removable before the tree goes.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::string s = ReadFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string ModuleDir() { return EnvOr("VELA_FRAMEWORK_DIR", "lib"); }
std::string ToolDir() { return EnvOr("VELA_BIN_DIR", "bin"); }
std::string SourceDir() { return EnvOr("VELA_SOURCE_DIR", "."); }
std::string SharedDir() { return EnvOr("VELA_SHARED_DIR", SourceDir() + "/../shared"); }

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    old_ = old;
    hadOld_ = true;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (hadOld_) {
    setenv(name_, old_.c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

void RecordFigure(const std::string& name, uint64_t value) {
  const char* path = std::getenv("VELA_FIGURES_FILE");
  if (path == nullptr || *path == '\0') return;
  std::ofstream(path, std::ios::app) << name << ' ' << value << '\n';
}

void WriteLargeUpdate(const std::string& dir, int hosts, int revision) {
  namespace fs = std::filesystem;
  fs::copy(SourceDir() + "/examples/defs-update", dir, fs::copy_options::recursive);
  int file = 0;
  for (const char* name : {"Identifiers.xml", "PopularSites.xml", "WebHostingSites.xml", "SearchServices.xml"}) {
    std::string lines;
    for (int i = 0; i < hosts; ++i) {
      lines += "<hostname>host" + std::to_string(i) + ".f" + std::to_string(file) + ".example-large.test</hostname>\n";
    }
    std::ofstream(dir + "/" + name, std::ios::app) << lines;
    ++file;
  }
  if (revision != 0) std::ofstream(dir + "/defs.ccs", std::ios::trunc) << "date=20240401\nrevision=" << revision << "\n";
}

}  // namespace vela::testing
