// Measuring one run of a benchmark body: its wall time and the peak resident
// memory of the process that ran it. Each run happens in a child process of
// its own, so the peaks of two runs never mix and nothing that one run
// allocated or cached stays for the next.
//
// This is the benchmarks' own seam to the operating system (fork, wait4 with
// the child's rusage); the library itself never uses it.
#ifndef VELA_BENCH_MEASURE_H_
#define VELA_BENCH_MEASURE_H_

#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vela::bench {

// The ten rule sources that a compile reads, in the order it reads them.
inline constexpr const char* kRuleSourceNames[] = {
    "Identifiers.xml",  "Indicators.xml",     "PopularSites.xml",   "Resources.xml",
    "SafeList.xml",     "SearchServices.xml", "TrustedDomains.xml", "WebHostingSites.xml",
    "Redirectors.xml",  "URLAnalysis.xml",
};

// A count given on the command line: digits only, above 0.
inline bool ParseCount(std::string_view text, uint32_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return !text.empty() && ec == std::errc() && ptr == end && *value > 0;
}

struct Measurement {
  double seconds = 0;      // wall time of the timed part of the body
  uint64_t peakBytes = 0;  // the child's peak resident set (ru_maxrss)
  double cpuSeconds = 0;   // the child's user + system time, set-up included
  // The processor time of the timed part alone, in user mode and in the
  // kernel (page faults, the clearing of fresh pages, reads): on a virtual
  // machine the kernel's share varies from run to run far more than the
  // program's own work.
  double userSeconds = 0;
  double systemSeconds = 0;
  uint64_t result = 0;     // a number the body returns (a checksum, a count)
};

// The clock of one run. It runs from the start of the child until the body
// returns, unless the body calls Start (after set-up that must not count) or
// Stop (before tear-down that must not count).
class Clock {
 public:
  Clock();
  void Start();
  void Stop();
  double Seconds() const;
  // The processor time of this process over the same span.
  double UserSeconds() const;
  double SystemSeconds() const;

 private:
  struct Times {
    double wall = 0;
    double user = 0;
    double system = 0;
  };
  static Times Now();
  Times start_;
  Times stop_;
  bool stopped_ = false;
};

// A body fills *result with a number (a checksum, a count) and returns
// false when it failed.
using Body = std::function<bool(Clock* clock, uint64_t* result)>;

// Runs `body` in a fresh child process. False when the child fails or dies;
// *error says why.
bool MeasureInChild(const Body& body, Measurement* out, std::string* error);

// Seconds of a monotonic clock.
double NowSeconds();

// The read system calls that this process has made so far (the "syscr" of
// /proc/self/io); 0 when the system does not tell.
uint64_t ReadCallsSoFar();

// The median of the given values (the mean of the middle two for an even
// count); 0 for none.
double Median(std::vector<double> values);

}  // namespace vela::bench

#endif  // VELA_BENCH_MEASURE_H_
