/*
 * Makes one chosen file operation of a test fail, by answering the question libfiu asks at each
 * intercepted call. FaultInjector installs Decide for the points in the table; between Resume and
 * Pause it numbers the calls, records the point of each and fails the one whose number was given
 * to Reset. With failAt 0 a run is only counted, and WalkCalls can then choose from points() the
 * numbers to fail in later runs. The counters belong to the whole process, not to an injector.
 * ReexecWithInterposers restarts the program with the needed libraries preloaded.
 */
#include "testing/fault_injection.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "gtest/gtest.h"

// libfiu's calls are declared only when asked for.
#define FIU_ENABLE 1
#include <fiu-control.h>
#include <fiu.h>

namespace vela::testing {

namespace {

// The failure points counted, with the operation each stands for and the
// error a failed call reports. libfiu's names are those of its POSIX
// preload; "vela/..." are fault_preload.cc's.
struct Point {
  const char* name;
  FileOp op;
  int error;
};

constexpr Point kPoints[] = {
    {"posix/io/oc/open", FileOp::kOpen, EIO},
    {"posix/stdio/oc/fopen", FileOp::kOpen, EIO},
    {"posix/stdio/oc/fdopen", FileOp::kOpen, ENOMEM},
    {"posix/io/dir/opendir", FileOp::kOpen, EIO},
    {"vela/io/mkstemp", FileOp::kOpen, EIO},
    {"posix/io/rw/read", FileOp::kRead, EIO},
    {"posix/io/rw/pread", FileOp::kRead, EIO},
    {"posix/io/rw/readv", FileOp::kRead, EIO},
    {"posix/io/rw/preadv", FileOp::kRead, EIO},
    {"posix/stdio/rw/fread", FileOp::kRead, EIO},
    {"posix/io/dir/readdir", FileOp::kRead, EIO},
    {"posix/io/rw/write", FileOp::kWrite, ENOSPC},
    {"posix/io/rw/pwrite", FileOp::kWrite, ENOSPC},
    {"posix/io/rw/writev", FileOp::kWrite, ENOSPC},
    {"posix/io/rw/pwritev", FileOp::kWrite, ENOSPC},
    {"posix/stdio/rw/fwrite", FileOp::kWrite, ENOSPC},
    {"posix/io/rw/ftruncate", FileOp::kWrite, EIO},
    {"posix/io/sync/fsync", FileOp::kFlush, EIO},
    {"posix/io/sync/fdatasync", FileOp::kFlush, EIO},
    {"posix/stdio/fflush", FileOp::kFlush, EIO},
    {"posix/io/dir/rename", FileOp::kRename, EIO},
    {"vela/io/link", FileOp::kRename, EIO},
    {"posix/io/dir/unlink", FileOp::kDelete, EIO},
    {"posix/stdio/remove", FileOp::kDelete, EIO},
    {"vela/io/dirsync", FileOp::kDirectoryFlush, EIO},
    {"vela/lock/flock", FileOp::kLock, ENOLCK},
    {"vela/lock/fcntl", FileOp::kLock, ENOLCK},
};
constexpr int kPointCount = static_cast<int>(sizeof kPoints / sizeof kPoints[0]);
// Room for 1048576 calls at one byte each, so a point's index must stay below 256. Later calls are
// still counted and can still be failed, but points() leaves them out.
constexpr size_t kOpsRecorded = size_t{1} << 20;

// The state that libfiu's decisions read: plain atomics, since a decision
// runs inside any wrapped call of any thread and must not allocate.
std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gCalls{0};
std::atomic<uint64_t> gFailAt{0};
std::atomic<int> gOnly{-1};  // the one point counted, or -1
std::atomic<uint64_t> gByOp[kFileOpCount];
std::atomic<int> gInjectedPoint{-1};
std::atomic<uint64_t> gInjectedNumber{0};
std::unique_ptr<std::atomic<uint8_t>[]> gOps;
// Where the failed call was made from.
constexpr int kMaxFrames = 32;
void* gFrames[kMaxFrames];
std::atomic<int> gFrameCount{0};

int PointIndex(const char* name) {
  for (int i = 0; i < kPointCount; ++i) {
    if (std::strcmp(kPoints[i].name, name) == 0) return i;
  }
  return -1;
}

// Returning 0 lets the real call go ahead; 1 makes it fail with the error number passed through
// failinfo.
int Decide(const char* name, int* /*failnum*/, void** failinfo, unsigned int* /*flags*/) {
  if (!gCounting.load(std::memory_order_acquire)) return 0;
  const int index = PointIndex(name);
  if (index < 0) return 0;
  const Point& point = kPoints[index];
  const int only = gOnly.load();
  if (only >= 0 && only != index) return 0;
  // fetch_add gives the old value, so numbers start at 1 and a failAt of 0 matches no call. Being
  // atomic, it gives calls made at once by several threads different numbers.
  const uint64_t number = gCalls.fetch_add(1) + 1;
  gByOp[static_cast<size_t>(point.op)].fetch_add(1);
  if (number <= kOpsRecorded) gOps[number - 1].store(static_cast<uint8_t>(index));
  if (number != gFailAt.load()) return 0;
  gFrameCount.store(backtrace(gFrames, kMaxFrames));
  gInjectedNumber.store(number);
  // Stored last, because injected() tests it first: whoever finds the point set also finds the
  // number and the frames in place.
  gInjectedPoint.store(index);
  *failinfo = reinterpret_cast<void*>(static_cast<intptr_t>(point.error));
  return 1;
}

bool Loaded(const char* symbol) { return dlsym(RTLD_DEFAULT, symbol) != nullptr; }

}  // namespace

const char* FileOpName(FileOp op) {
  // Indexed by the value of the enum, so the names must keep the order of FileOp.
  static const char* const kNames[kFileOpCount] = {"open",   "read",   "write",           "flush",
                                                   "rename", "delete", "directory flush", "lock"};
  return kNames[static_cast<size_t>(op)];
}

std::string InjectedFault::Callers() const {
  std::string text;
  for (void* frame : frames) {
    Dl_info info;
    char line[512];
    if (dladdr(frame, &info) != 0 && info.dli_fname != nullptr) {
      // The offset from the load base stays the same wherever the library is loaded: a frame at
      // 0x7f0000001234 in one based at 0x7f0000000000 gives +0x1234.
      std::snprintf(line, sizeof line, "  %s+0x%zx %s\n", info.dli_fname,
                    static_cast<size_t>(static_cast<char*>(frame) - static_cast<char*>(info.dli_fbase)),
                    info.dli_sname != nullptr ? info.dli_sname : "");
    } else {
      std::snprintf(line, sizeof line, "  %p\n", frame);
    }
    text += line;
  }
  return text;
}

std::string InjectedFault::ToString() const {
  return "call " + std::to_string(number) + ": " + FileOpName(op) + " (" + point + ", errno " +
         std::to_string(error) + ")";
}

bool FaultInjector::Available() {
  // One symbol of each: fault_preload.cc's marker and libfiu's stdio state.
  return Loaded("vela_fault_preload_loaded") && Loaded("set_ferror");
}

FaultInjector::FaultInjector() {
  // Allocated before Decide is installed, as Decide must not allocate, and kept for later
  // injectors.
  if (!gOps) gOps.reset(new std::atomic<uint8_t>[kOpsRecorded]);
  fiu_init(0);
  Reset(0);
  for (const Point& point : kPoints) fiu_enable_external(point.name, 1, nullptr, 0, Decide);
}

FaultInjector::~FaultInjector() {
  // Counting stops first, so that calls made while the points are being removed are not counted.
  Pause();
  for (const Point& point : kPoints) fiu_disable(point.name);
}

void FaultInjector::Reset(uint64_t failAt, const std::string& onlyPoint) {
  Pause();
  // A point not among those counted leaves nothing to count.
  const int index = onlyPoint.empty() ? -1 : PointIndex(onlyPoint.c_str());
  // kPointCount is the index of no point, so with an unknown name Decide turns each call away; -1
  // would count them all.
  gOnly.store(onlyPoint.empty() ? -1 : (index >= 0 ? index : kPointCount));
  gCalls.store(0);
  for (auto& count : gByOp) count.store(0);
  gInjectedPoint.store(-1);
  gInjectedNumber.store(0);
  gFailAt.store(failAt);
}

void FaultInjector::Resume() { gCounting.store(true, std::memory_order_release); }
void FaultInjector::Pause() { gCounting.store(false, std::memory_order_release); }

uint64_t FaultInjector::calls() const { return gCalls.load(); }
uint64_t FaultInjector::callsOf(FileOp op) const { return gByOp[static_cast<size_t>(op)].load(); }

std::optional<InjectedFault> FaultInjector::injected() const {
  const int index = gInjectedPoint.load();
  if (index < 0) return std::nullopt;
  InjectedFault fault{gInjectedNumber.load(), kPoints[index].op, kPoints[index].name, kPoints[index].error, {}};
  fault.frames.assign(gFrames, gFrames + gFrameCount.load());
  return fault;
}

std::vector<int> FaultInjector::points() const {
  const uint64_t count = std::min<uint64_t>(gCalls.load(), kOpsRecorded);
  std::vector<int> points;
  points.reserve(count);
  for (uint64_t i = 0; i < count; ++i) points.push_back(gOps[i].load());
  return points;
}

// Returns only on failure, with a status for main to exit with; on success execv replaces the
// process. The environment variable ends what would be an endless loop: if it is already set, the
// restart has happened and the interposers are still not there.
int ReexecWithInterposers(char** argv) {
  if (std::getenv("VELA_FAULT_REEXECUTED") != nullptr) {
    std::fprintf(stderr, "the fault interposers did not load with LD_PRELOAD=%s\n",
                 std::getenv("LD_PRELOAD") != nullptr ? std::getenv("LD_PRELOAD") : "");
    return 2;
  }
  std::string preload;
#ifdef VELA_ASAN_RUNTIME
  // The sanitizer's runtime has to come first in the list of preloaded libraries.
  preload = std::string(VELA_ASAN_RUNTIME) + " ";
#endif
  preload += std::string(VELA_FAULT_PRELOAD) + " " + VELA_FIU_POSIX_PRELOAD;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("VELA_FAULT_REEXECUTED", "1", 1);
  // /proc/self/exe is the running program itself, whatever argv[0] or the current directory says.
  execv("/proc/self/exe", argv);
  std::fprintf(stderr, "cannot re-execute %s: %s\n", argv[0], std::strerror(errno));
  return 2;
}

namespace {

// Picks call numbers so that each point that occurs is represented, however rare it is. A sample
// of 0, or one no smaller than the run, takes every call.
std::vector<uint64_t> Sample(const std::vector<int>& points, size_t sample) {
  std::vector<uint64_t> chosen;
  if (sample == 0 || sample >= points.size()) {
    for (uint64_t i = 1; i <= points.size(); ++i) chosen.push_back(i);
    return chosen;
  }
  std::vector<std::vector<uint64_t>> byPoint(kPointCount);
  for (size_t i = 0; i < points.size(); ++i) byPoint[static_cast<size_t>(points[i])].push_back(i + 1);
  const size_t kinds = static_cast<size_t>(
      std::count_if(byPoint.begin(), byPoint.end(), [](const auto& calls) { return !calls.empty(); }));
  // Rounded up, and at least 2 so that the first and the last call of a point are both taken. A
  // sample of 10 over 3 points gives 12 / 3 = 4 each; over 8 points it gives 2 each, so the result
  // can hold 16 calls, more than asked for.
  const size_t share = std::max<size_t>(2, (sample + kinds - 1) / kinds);
  for (const std::vector<uint64_t>& calls : byPoint) {
    if (calls.size() <= share) {
      chosen.insert(chosen.end(), calls.begin(), calls.end());
      continue;
    }
    // Evenly spaced with both ends included: for 10 calls and a share of 4 the indexes are k * 9 /
    // 3, that is 0, 3, 6 and 9. The minimum share of 2 keeps the divisor above zero.
    for (size_t k = 0; k < share; ++k) chosen.push_back(calls[k * (calls.size() - 1) / (share - 1)]);
  }
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}


std::optional<double> WalkSeconds() {
  const char* value = std::getenv("VELA_FAULT_SECONDS");
  if (value == nullptr || *value == '\0') return std::nullopt;
  // Text that is no number gives 0, a limit that is reached at once.
  return std::atof(value);
}

// The calls of a walk that may be cut short, in an order that covers the
// whole run at every length: by reversed bits of their rank.
std::vector<uint64_t> Spread(std::vector<uint64_t> calls) {
  // The smallest width that holds every rank: 3 bits for 5 calls, 0 bits for one call.
  unsigned bits = 0;
  while ((size_t{1} << bits) < calls.size()) ++bits;
  std::vector<std::pair<uint64_t, uint64_t>> keyed;
  for (uint64_t rank = 0; rank < calls.size(); ++rank) {
    uint64_t reversed = 0;
    // With 5 calls, ranks 0 to 4 get the keys 0, 4, 2, 6 and 1, so the order becomes 0, 4, 2, 1,
    // 3. Gaps among the keys do no harm, since they are only sorted by.
    for (unsigned b = 0; b < bits; ++b) reversed |= ((rank >> b) & 1) << (bits - 1 - b);
    keyed.emplace_back(reversed, calls[rank]);
  }
  std::sort(keyed.begin(), keyed.end());
  for (size_t i = 0; i < keyed.size(); ++i) calls[i] = keyed[i].second;
  return calls;
}

std::vector<uint64_t> ChosenCalls(const std::vector<int>& points, size_t defaultSample) {
  // An explicit list wins over any sample: "3,17" gives these two calls in the order written. A 0
  // is skipped, as numbers start at 1, and reading stops at the first text that is no number.
  if (const char* calls = std::getenv("VELA_FAULT_CALLS"); calls != nullptr && *calls != '\0') {
    std::vector<uint64_t> chosen;
    for (char* p = const_cast<char*>(calls); *p != '\0';) {
      char* end = nullptr;
      const uint64_t number = std::strtoull(p, &end, 10);
      if (end == p) break;
      if (number > 0) chosen.push_back(number);
      p = *end == ',' ? end + 1 : end;
    }
    return chosen;
  }
  const char* sample = std::getenv("VELA_FAULT_SAMPLE");
  if (sample == nullptr || *sample == '\0') return Sample(points, defaultSample);
  if (std::strcmp(sample, "all") == 0) return Sample(points, 0);
  // Text without a number gives 0 here, which Sample takes as every call.
  return Sample(points, static_cast<size_t>(std::strtoull(sample, nullptr, 10)));
}

}  // namespace

std::vector<uint64_t> WalkCalls(const std::vector<int>& points, size_t defaultSample) {
  std::vector<uint64_t> calls = ChosenCalls(points, defaultSample);
  // Without a time limit the walk keeps the order it was given; spreading only pays when the walk
  // may stop early.
  return WalkSeconds() ? Spread(std::move(calls)) : calls;
}

bool WalkOutOfTime() {
  // The clock starts at the first call of this function, not with the program, and is never set
  // back, so all walks of a process share one limit.
  static const auto start = std::chrono::steady_clock::now();
  const std::optional<double> seconds = WalkSeconds();
  return seconds && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(*seconds);
}

bool WalkVerbose() { return std::getenv("VELA_FAULT_VERBOSE") != nullptr; }
bool WalkKeepsGoing() { return std::getenv("VELA_FAULT_KEEP_GOING") != nullptr; }

// A passing EXPECT adds no part to the result, so a count that grew between two readings shows
// that something was reported in between. Outside a test it is 0.
int FailuresSoFar() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return test != nullptr ? test->result()->total_part_count() : 0;
}

}  // namespace vela::testing
