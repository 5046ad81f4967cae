// Helpers shared by the fuzz targets: a scratch folder of the process for
// the files a target must hand to code that reads from disk.
#ifndef VELA_FUZZ_FUZZ_UTIL_H_
#define VELA_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace vela::fuzz {

// A folder of this process, made on first use (in /dev/shm when it exists,
// so that no iteration waits on a disk), removed when the process ends.
const std::string& ScratchDir();

// Writes prefix[0, prefixSize) then data[0, size) to `path` (truncated);
// aborts when the file cannot be written, since a fuzz run on a missing file
// would test nothing.
void WriteScratchFile(const std::string& path, const uint8_t* prefix, size_t prefixSize,
                      const uint8_t* data, size_t size);

// The UTF-16 form of an ASCII path.
std::u16string WidePath(const std::string& path);

// Reports what a target found wrong and aborts: the input is a finding.
[[noreturn]] void Fail(const char* target, const std::string& what);

// An empty folder `name` of the scratch folder (what a former input left
// there is removed first); aborts when it cannot be made.
std::string FreshDir(const std::string& name);
void RemoveTree(const std::string& path);

// What lies below `dir`, by relative path: "dir", "file:" + contents,
// "link:" + target or "other"; the folder `skip` (a relative path) and what
// it holds are left out.
std::map<std::string, std::string> TreeOf(const std::string& dir, const std::string& skip = "");

// Whether the last component of `path` has the form of a temporary file
// made with `prefix`, six characters and `suffix` (mkstemps).
bool IsTempName(const std::string& path, const std::string& prefix, const std::string& suffix);

// The stored names of the archive in data[0, size), each in the normal
// form of a relative path ("a/./b" is "a/b"); empty when it does not open.
std::set<std::string> ArchiveNames(const uint8_t* data, size_t size);
// The same of the archive file at `path`.
std::set<std::string> ArchiveNames(const std::string& path);

// The plain definition files of the archive in data[0, size): entries that
// are regular files (by the Unix mode, when one is stored), whose sizes and
// CRCs hold, named "*.xml" or "*.ccs" (any case) with components of
// letters, digits, '_', '-' and '.' only, none of them "." or "..".
std::set<std::string> PlainDefinitions(const uint8_t* data, size_t size);

// Points VELA_FRAMEWORK_DIR at the build's modules (`builtDir`) unless it
// is set already; the folder used.
std::string UseModuleDir(const char* builtDir);

}  // namespace vela::fuzz

#endif  // VELA_FUZZ_FUZZ_UTIL_H_
