// load_bench: the wall time and peak memory of loading a rules database as
// the product's readers load it, against reading the same file.
//
//   load_bench --db FILE [--repeat R]
//
// Each of the R rounds runs, each in a fresh child process:
//   read  the file read to its end through the platform layer in reads of
//         128 KiB into one buffer, as `cat FILE > /dev/null` reads it; the
//         file is in the page cache (an unmeasured read comes first), so
//         this is what any load must at least spend;
//   fresh the same reads, each into the next 128 KiB of one fresh block of
//         the file's size: what a load that keeps the file's bytes in
//         memory must at least spend, its first touches of fresh pages
//         included (on some virtual machines these cost more than the
//         read itself);
//   load  ConfigurationMgr::LoadConfigFile of the file into a Configuration
//         and an IndicatorsData made beforehand; the time is that of the
//         call alone, releasing the objects afterwards is not counted;
//   reload the load of a reader that reloads after an update: it loads the
//         new database while it still holds the one before and releases
//         that one afterwards, so the timed load is the third one of the
//         process (two loads, the first released, then the timed one),
//         into memory that the process has held before.
// Every run also gives the read system calls its timed part made and, on a
// "times" line, the processor time (user, system), the page faults, the
// bytes of the large blocks handed out (large_block_bytes) and those mapped
// fresh for them (fresh_block_bytes; a packing's chunks counted whole, in
// huge pages) of its timed part alone. The output gives every run and the medians, one
// "key=value" record per line.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "measure.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/unicode.h"

namespace {

constexpr size_t kReadChunk = 128 * 1024;

// Reads the whole file; *bytes is the count read. With `keep`, every read
// goes to the next part of one fresh block of `size` bytes; otherwise all
// go to one buffer.
bool ReadFile(const std::string& path, uint64_t* bytes, bool keep = false, uint64_t size = 0) {
  vela::platform::File file;
  if (!file.Open(path, vela::platform::OpenMode::kRead).ok()) return false;
  std::unique_ptr<char[]> buffer(new char[keep ? size + kReadChunk : kReadChunk]);
  *bytes = 0;
  for (;;) {
    size_t got = 0;
    char* into = buffer.get() + (keep ? std::min<uint64_t>(*bytes, size) : 0);
    if (!file.Read(into, kReadChunk, &got).ok()) return false;
    if (got == 0) return true;
    *bytes += got;
  }
}

// The processor time and page faults of a timed part, printed by the child
// that runs it.
class Usage {
 public:
  Usage(const char* what, uint32_t run) : what_(what), run_(run) {}
  void Start() {
    largeBytes = 0;
    vela::platform::SetLargeBlockObserver(CountLargeBlock);
    freshBefore_ = vela::platform::FreshLargeBlockBytes();
    getrusage(RUSAGE_SELF, &before_);
  }
  void Stop() {
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    const uint64_t fresh = vela::platform::FreshLargeBlockBytes() - freshBefore_;
    vela::platform::SetLargeBlockObserver(nullptr);
    // Written at once: the child leaves without flushing its buffers.
    dprintf(STDOUT_FILENO,
            "times what=%s run=%u user_seconds=%.4f system_seconds=%.4f page_faults=%ld large_block_bytes=%llu "
            "fresh_block_bytes=%llu\n",
            what_, run_, Seconds(after.ru_utime) - Seconds(before_.ru_utime),
            Seconds(after.ru_stime) - Seconds(before_.ru_stime), after.ru_minflt - before_.ru_minflt,
            static_cast<unsigned long long>(largeBytes), static_cast<unsigned long long>(fresh));
  }

 private:
  // The bytes handed out by AllocateLarge while the observer is set.
  static inline uint64_t largeBytes = 0;
  static void CountLargeBlock(int64_t bytes) {
    if (bytes > 0) largeBytes += static_cast<uint64_t>(bytes);
  }

  static double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
  const char* what_;
  uint32_t run_;
  uint64_t freshBefore_ = 0;
  struct rusage before_ = {};
};

bool RunRead(const std::string& path, uint64_t expected, bool keep, vela::bench::Clock* clock,
             uint64_t* reads, Usage* usage) {
  usage->Start();
  clock->Start();
  const uint64_t before = vela::bench::ReadCallsSoFar();
  uint64_t bytes = 0;
  const bool ok = ReadFile(path, &bytes, keep, expected);
  *reads = vela::bench::ReadCallsSoFar() - before;
  clock->Stop();
  usage->Stop();
  if (!ok || bytes != expected) {
    std::fprintf(stderr, "load_bench: cannot read %s whole\n", path.c_str());
    return false;
  }
  return true;
}

// One loaded database, as a reader holds it.
struct Loaded {
  vela::Configuration configuration;
  vela::IndicatorsData indicators;
};

bool LoadInto(const std::u16string& path, Loaded* loaded) {
  vela::ConfigurationMgr manager;
  return manager.LoadConfigFile(path, &loaded->configuration, &loaded->indicators);
}

// With `reload`, two untimed loads come first, and the first of them is
// released before the timed one.
bool RunLoad(const std::string& path, bool reload, vela::bench::Clock* clock, uint64_t* reads, Usage* usage) {
  const std::u16string widePath = vela::platform::Utf8ToUtf16(path);
  std::unique_ptr<Loaded> first, previous;
  if (reload) {
    first = std::make_unique<Loaded>();
    previous = std::make_unique<Loaded>();
    if (!LoadInto(widePath, first.get()) || !LoadInto(widePath, previous.get())) {
      std::fprintf(stderr, "load_bench: the load of %s failed\n", path.c_str());
      return false;
    }
    first.reset();
  }
  vela::ConfigurationMgr manager;
  vela::Configuration configuration;
  vela::IndicatorsData indicators;
  usage->Start();
  clock->Start();
  const uint64_t before = vela::bench::ReadCallsSoFar();
  const bool ok = manager.LoadConfigFile(widePath, &configuration, &indicators);
  *reads = vela::bench::ReadCallsSoFar() - before;
  // Releasing the loaded objects is not part of the load.
  clock->Stop();
  usage->Stop();
  if (!ok) std::fprintf(stderr, "load_bench: the load of %s failed\n", path.c_str());
  return ok;
}

// One run of `what` in a child; prints its record and keeps its figures.
bool Measure(const char* what, const vela::bench::Body& body, uint32_t run, std::vector<double>* times,
             uint64_t* peak) {
  vela::bench::Measurement m;
  std::string error;
  if (!vela::bench::MeasureInChild(body, &m, &error)) {
    std::fprintf(stderr, "load_bench: %s: %s\n", what, error.c_str());
    return false;
  }
  times->push_back(m.seconds);
  *peak = std::max(*peak, m.peakBytes);
  std::printf("%s run=%u seconds=%.4f cpu_seconds=%.4f user_seconds=%.4f system_seconds=%.4f peak_bytes=%llu reads=%llu\n", what, run, m.seconds,
              m.cpuSeconds, m.userSeconds, m.systemSeconds, static_cast<unsigned long long>(m.peakBytes), static_cast<unsigned long long>(m.result));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  uint32_t repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--db" && i + 1 < argc) {
      path = argv[++i];
    } else if (arg == "--repeat" && i + 1 < argc && vela::bench::ParseCount(argv[i + 1], &repeat)) {
      ++i;
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: load_bench --db FILE [--repeat R]\n");
    return 2;
  }
  uint64_t size = 0;
  if (!vela::platform::FileSize(path, &size)) {
    std::fprintf(stderr, "load_bench: no database at %s\n", path.c_str());
    return 1;
  }
  // Into the page cache before the first measured run.
  uint64_t ignored = 0;
  if (!ReadFile(path, &ignored)) {
    std::fprintf(stderr, "load_bench: cannot read %s\n", path.c_str());
    return 1;
  }
  // Line by line, so that the children's "times" lines come in order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("load db_bytes=%llu\n", static_cast<unsigned long long>(size));

  std::vector<double> readTimes, freshTimes, loadTimes, reloadTimes;
  uint64_t readPeak = 0, freshPeak = 0, loadPeak = 0, reloadPeak = 0;
  for (uint32_t r = 1; r <= repeat; ++r) {
    const bool ok =
        Measure("read",
                [&](vela::bench::Clock* clock, uint64_t* result) {
                  Usage usage("read", r);
                  return RunRead(path, size, false, clock, result, &usage);
                },
                r, &readTimes, &readPeak) &&
        Measure("fresh",
                [&](vela::bench::Clock* clock, uint64_t* result) {
                  Usage usage("fresh", r);
                  return RunRead(path, size, true, clock, result, &usage);
                },
                r, &freshTimes, &freshPeak) &&
        Measure("load",
                [&](vela::bench::Clock* clock, uint64_t* result) {
                  Usage usage("load", r);
                  return RunLoad(path, false, clock, result, &usage);
                },
                r, &loadTimes, &loadPeak) &&
        Measure("reload",
                [&](vela::bench::Clock* clock, uint64_t* result) {
                  Usage usage("reload", r);
                  return RunLoad(path, true, clock, result, &usage);
                },
                r, &reloadTimes, &reloadPeak);
    if (!ok) return 1;
  }
  std::printf("read median_seconds=%.4f peak_bytes=%llu\n", vela::bench::Median(readTimes),
              static_cast<unsigned long long>(readPeak));
  std::printf("fresh median_seconds=%.4f peak_bytes=%llu\n", vela::bench::Median(freshTimes),
              static_cast<unsigned long long>(freshPeak));
  std::printf("load median_seconds=%.4f peak_bytes=%llu\n", vela::bench::Median(loadTimes),
              static_cast<unsigned long long>(loadPeak));
  std::printf("reload median_seconds=%.4f peak_bytes=%llu\n", vela::bench::Median(reloadTimes),
              static_cast<unsigned long long>(reloadPeak));
  return 0;
}
