// Test helper: faults injected into the file operations of the whole test
// process, whoever makes the call: the platform layer of every module
// (VelaKupe.so, bkSet.so and the others each link their own), libzip and
// SQLite alike.
//
// libfiu's POSIX preload (fiu_posix_preload.so) and testing/fault_preload.cc
// wrap the calls; both must be preloaded, which the main of the fault tests
// (testing/fault_main.cc) sees to by re-executing the test. A FaultInjector
// numbers every call of the operations below while it is counting, and fails
// the one whose number the test chose, through libfiu's external decisions
// (fiu_enable_external). Counting is process-wide: the test's own file work
// must be done while the injector is paused.
#ifndef VELA_TESTING_FAULT_INJECTION_H_
#define VELA_TESTING_FAULT_INJECTION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vela::testing {

enum class FileOp : uint8_t {
  kOpen,            // open, fopen, fdopen, opendir, mkstemp
  kRead,            // read, pread, readv, fread, readdir
  kWrite,           // write, pwrite, writev, fwrite, ftruncate (ENOSPC)
  kFlush,           // fsync and fdatasync of a file, fflush
  kRename,          // rename, link
  kDelete,          // unlink, remove
  kDirectoryFlush,  // fsync of a directory
  kLock,            // flock, fcntl record locks (ENOLCK)
};
inline constexpr size_t kFileOpCount = 8;
const char* FileOpName(FileOp op);

// The call that was failed.
struct InjectedFault {
  uint64_t number = 0;  // among the calls counted, from 1
  FileOp op = FileOp::kOpen;
  std::string point;    // the libfiu failure point, e.g. "posix/io/rw/write"
  int error = 0;        // the errno it failed with
  std::vector<void*> frames;  // the stack of the call

  // "call 17: write (posix/io/rw/write, errno 28)"
  std::string ToString() const;
  // One line per frame of the stack: module+offset, and the symbol where
  // the module exports one (addr2line -e module offset names the others).
  std::string Callers() const;
};

// One at a time in a process. Created paused, failing nothing.
class FaultInjector {
 public:
  // True when both preloaded libraries are in the process.
  static bool Available();

  FaultInjector();
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // Begins a new run: the count starts again from 0, and call number
  // `failAt` fails (0: none does). With `onlyPoint` (a libfiu failure
  // point, e.g. "posix/io/rw/pread"), the calls of that point alone are
  // counted. Paused.
  void Reset(uint64_t failAt, const std::string& onlyPoint = "");
  void Resume();
  void Pause();

  uint64_t calls() const;
  uint64_t callsOf(FileOp op) const;
  // The call failed in this run, once it has been.
  std::optional<InjectedFault> injected() const;
  // The failure point of each call counted in this run, in order (the
  // first million calls), as an index into the points counted.
  std::vector<int> points() const;
};

// Counts (and may fail) the calls made while it lives.
class Counting {
 public:
  explicit Counting(FaultInjector* injector) : injector_(injector) { injector_->Resume(); }
  ~Counting() { injector_->Pause(); }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;

 private:
  FaultInjector* injector_;
};

// Re-executes the running program with the interposers preloaded (the
// AddressSanitizer runtime first in a sanitizer build). Returns only when
// that cannot be done, with a message on stderr and the exit status to use.
int ReexecWithInterposers(char** argv);

// The numbers of the calls a walk fails, in order, from the failure points
// of a counted run (FaultInjector::points). VELA_FAULT_CALLS="17,42" names
// them (to repeat steps of a walk); else VELA_FAULT_SAMPLE="all" takes every
// call and VELA_FAULT_SAMPLE=k about k of them; else `defaultSample` (0 for
// every call). A sample is shared among the failure points that occur and
// spread evenly over the calls of each, the first and the last of each
// among them. In order, unless VELA_FAULT_SECONDS is set.
std::vector<uint64_t> WalkCalls(const std::vector<int>& points, size_t defaultSample);

// VELA_FAULT_SECONDS=s: a walk stops once s seconds have passed since its
// process first asked (WalkCalls then gives the calls in an order spread
// over the whole run, so that a walk cut short still covers all of it).
bool WalkOutOfTime();

// VELA_FAULT_VERBOSE set: a walk prints each step. VELA_FAULT_KEEP_GOING
// set: a walk goes on past a step that failed, to count them all.
bool WalkVerbose();
bool WalkKeepsGoing();
// The failures recorded so far in the running test: a step of a walk failed
// when the number grew.
int FailuresSoFar();

}  // namespace vela::testing

#endif  // VELA_TESTING_FAULT_INJECTION_H_
