// install_bench: the wall time and peak memory of one rules-database install,
// as `kovac install` runs it.
//
//   install_bench --src DIR --data DIR [--state DIR] [--repeat R]
//
// Each run, in a fresh child process, binds the framework (bkLib.so, found as
// the tools find it; not timed) and calls InstallRulesDatabase with a stop
// event that is never signalled: the compile into a temporary file in the
// data directory (pauseMs 0, lineBudget 20), the check that the new file
// loads, the replacement of DATA/qtrw.dat under "LockKOVAConfig", the
// announcement and the rule statistics in the settings store. The time is
// that of the whole call, which also releases the compiler. From the second
// run on, each install replaces the database of the run before, as an
// update does. The settings store and the lock live in --state (default
// DATA/state, set through VELA_STATE_DIR and VELA_LOCK_DIR unless they are
// set already), never in the machine's own. The peak is the child's whole
// resident set. The output gives every run and the median, one "key=value"
// record per line.
//
// Each run also splits its time in three (through the install's hooks,
// which change nothing of its work): before_seconds, from the call to the
// compile's first source read (the compiler made, old temporary files
// swept, the temporary name reserved); compile_seconds, from there until
// the compile has saved the temporary file; after_seconds, the rest (the
// check load, the lock, the replacement, the announcement, the statistics,
// the release of the compiler). The compile paces itself with a yield every
// 21st line, whose cost on a shared machine varies several-fold from one
// minute to the next; install / compile_seconds of the same run is the
// install's cost beyond its compile without that variation between runs.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "component/framework_client.h"
#include "datahandler/install_rules_database.h"
#include "measure.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/unicode.h"
#include "tool_start.h"

namespace {

// The times at which the install's compile began reading and had saved its
// file: the first progress report and the afterSave hook.
class Phases : public vela::CompileProgress {
 public:
  void Reading(const std::string&, uint64_t, uint64_t) override {
    if (compileStart == 0) compileStart = vela::bench::NowSeconds();
  }
  void Finalising() override {}
  double compileStart = 0;
  double compileEnd = 0;
};

constexpr uint64_t kPhaseMask = (uint64_t{1} << 21) - 1;

struct Options {
  std::string src;
  std::string data;
  std::string state;
  uint32_t repeat = 5;
};

// *phases receives the time before the compile, of the compile and after
// it, in units of 10 microseconds, 21 bits each (up to 20 s).
bool RunInstall(const Options& options, vela::bench::Clock* clock, uint64_t* phases) {
  if (!vela::BindFramework()) {
    std::fprintf(stderr, "install_bench: the framework library bkLib.so was not found (set VELA_FRAMEWORK_DIR)\n");
    return false;
  }
  const std::u16string src = vela::platform::Utf8ToUtf16(options.src);
  const std::u16string data = vela::platform::Utf8ToUtf16(options.data);
  vela::platform::Event stop;
  std::u16string failure;
  vela::InstallHooks hooks;
  Phases marks;
  hooks.progress = &marks;
  hooks.afterSave = [&marks](const std::string&) { marks.compileEnd = vela::bench::NowSeconds(); };
  clock->Start();
  const double start = vela::bench::NowSeconds();
  const vela::Result result = vela::InstallRulesDatabase(&stop, src, data, hooks, &failure);
  const double end = vela::bench::NowSeconds();
  clock->Stop();
  auto units = [](double seconds) -> uint64_t {
    return std::min<uint64_t>(seconds > 0 ? static_cast<uint64_t>(seconds * 1e5 + 0.5) : 0, kPhaseMask);
  };
  *phases = units(marks.compileStart - start) << 42 | units(marks.compileEnd - marks.compileStart) << 21 |
            units(end - marks.compileEnd);
  if (result != vela::kOk) {
    std::fprintf(stderr, "install_bench: the install gave 0x%08X: %s\n", static_cast<uint32_t>(result),
                 vela::platform::Utf16ToUtf8(failure).c_str());
  }
  return result == vela::kOk;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--src") {
      options->src = argv[++i];
    } else if (arg == "--data") {
      options->data = argv[++i];
    } else if (arg == "--state") {
      options->state = argv[++i];
    } else if (arg == "--repeat") {
      if (!vela::bench::ParseCount(argv[++i], &options->repeat)) return false;
    } else {
      return false;
    }
  }
  if (options->state.empty() && !options->data.empty()) {
    options->state = vela::platform::JoinPath(options->data, "state");
  }
  return !options->src.empty() && !options->data.empty();
}

bool MakeDirectory(const std::string& path) {
  if (vela::platform::IsDirectory(path)) return true;
  const vela::platform::Status status = vela::platform::CreateDirectories(path);
  if (status.ok()) return true;
  std::fprintf(stderr, "install_bench: %s\n", status.ToString().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: install_bench --src DIR --data DIR [--state DIR] [--repeat R]\n");
    return 2;
  }
  if (!MakeDirectory(options.data) || !MakeDirectory(options.state)) return 1;
  setenv("VELA_STATE_DIR", options.state.c_str(), 0);
  setenv("VELA_LOCK_DIR", options.state.c_str(), 0);
  vela::tools::StartTool(argv[0]);
  const std::string output = vela::platform::JoinPath(options.data, vela::kRulesDatabaseName);

  std::vector<double> times, compileTimes, afterTimes, ownRatios;
  uint64_t peak = 0;
  uint64_t outputBytes = 0;
  for (uint32_t r = 0; r < options.repeat; ++r) {
    vela::bench::Measurement m;
    std::string error;
    const bool ok = vela::bench::MeasureInChild(
        [&](vela::bench::Clock* clock, uint64_t* result) { return RunInstall(options, clock, result); }, &m,
        &error);
    if (!ok) {
      std::fprintf(stderr, "install_bench: %s\n", error.c_str());
      return 1;
    }
    if (!vela::platform::FileSize(output, &outputBytes)) {
      std::fprintf(stderr, "install_bench: no database at %s\n", output.c_str());
      return 1;
    }
    const double before = static_cast<double>(m.result >> 42 & kPhaseMask) / 1e5;
    const double compile = static_cast<double>(m.result >> 21 & kPhaseMask) / 1e5;
    const double after = static_cast<double>(m.result & kPhaseMask) / 1e5;
    times.push_back(m.seconds);
    compileTimes.push_back(compile);
    afterTimes.push_back(after);
    ownRatios.push_back(compile > 0 ? m.seconds / compile : 0);
    peak = std::max(peak, m.peakBytes);
    std::printf("install run=%u seconds=%.4f cpu_seconds=%.4f user_seconds=%.4f system_seconds=%.4f peak_bytes=%llu "
                "output_bytes=%llu before_seconds=%.4f compile_seconds=%.4f after_seconds=%.4f own_ratio=%.3f\n",
                r + 1, m.seconds, m.cpuSeconds, m.userSeconds, m.systemSeconds,
                static_cast<unsigned long long>(m.peakBytes), static_cast<unsigned long long>(outputBytes), before,
                compile, after, ownRatios.back());
  }
  std::printf("install median_seconds=%.4f min_seconds=%.4f peak_bytes=%llu output_bytes=%llu "
              "median_compile_seconds=%.4f median_after_seconds=%.4f median_own_ratio=%.3f\n",
              vela::bench::Median(times), *std::min_element(times.begin(), times.end()),
              static_cast<unsigned long long>(peak), static_cast<unsigned long long>(outputBytes),
              vela::bench::Median(compileTimes), vela::bench::Median(afterTimes), vela::bench::Median(ownRatios));
  return 0;
}
