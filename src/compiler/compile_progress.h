// What a compile tells whoever watches it: the rule source being read and
// the bytes of all the sources that are behind it, then the step after the
// reading. A tool shows it; the compile's work, results and traces are the
// same with an observer as without.
//
// The observer is called on the compiling thread, never after Compile
// returned: Reading as each source's reading begins and again about every
// kCompileProgressStep bytes of it (a line longer than that is one step),
// `doneBytes` never decreasing and never above `totalBytes` (the sizes the
// sources had when the compile began); Finalising once, when every source is
// read, before the lists are prepared and the database written. A failed
// compile stops calling it wherever it failed. The observer must not throw.
#ifndef VELA_COMPILER_COMPILE_PROGRESS_H_
#define VELA_COMPILER_COMPILE_PROGRESS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vela {

inline constexpr size_t kCompileProgressStep = 256 * 1024;

class CompileProgress {
 public:
  virtual ~CompileProgress() = default;
  virtual void Reading(const std::string& path, uint64_t doneBytes, uint64_t totalBytes) = 0;
  virtual void Finalising() = 0;
};

}  // namespace vela

#endif  // VELA_COMPILER_COMPILE_PROGRESS_H_
