// compile_bench: the wall time and peak memory of one rules-database compile,
// as the product runs it.
//
//   compile_bench --src DIR --out DIR [--name FILE] [--repeat R] [--line-budget B]
//
// Each run, in a fresh child process, makes a KovaDataCompiler and its
// Configuration and calls Compile with a stop event that is never signalled,
// pauseMs 0 and lineBudget 20 (the values of the install, so the readers
// yield every 21 lines). --line-budget changes the budget, to show what the
// yields cost; the product's figure is the one with 20. The time is that of Compile alone: reading the ten
// sources, finalising, and writing the database file; the release of the
// compiler's objects afterwards is not counted, nor is the deletion of the
// database of the run before. The peak is the child's
// whole resident set. The output gives every run and the median, one
// "key=value" record per line.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/kova_data_compiler.h"
#include "measure.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/unicode.h"

namespace {

// What InstallRulesDatabase passes.
constexpr uint32_t kPauseMs = 0;
constexpr uint32_t kLineBudget = 20;

struct Options {
  std::string src;
  std::string out;
  std::string name = "qtrw.dat";
  uint32_t repeat = 5;
  uint32_t lineBudget = kLineBudget;
};

// The bytes of every large block handed out during the compile: fresh
// memory that the kernel clears before the compile first writes it.
uint64_t largeBytes = 0;
// Of those, the bytes mapped fresh from the system (the rest are pages of
// freed blocks handed out again).
uint64_t freshBytes = 0;

void CountLargeBlock(int64_t bytes) {
  if (bytes > 0) largeBytes += static_cast<uint64_t>(bytes);
}

bool RunCompile(const Options& options, vela::bench::Clock* clock) {
  const std::u16string src = vela::platform::Utf8ToUtf16(options.src);
  const std::u16string out = vela::platform::Utf8ToUtf16(options.out);
  const std::u16string name = vela::platform::Utf8ToUtf16(options.name);
  vela::platform::Event stopEvent;
  vela::KovaDataCompiler compiler;
  if (vela::Failed(compiler.CreateConfiguration())) return false;
  std::u16string errorText;
  // The install compiles into a new temporary file, so the deletion of the
  // run before's database, which Compile would do first, is not timed.
  std::string outputPath = options.out;
  if (!outputPath.empty() && outputPath.back() != '/') outputPath += '/';
  outputPath += options.name;
  if (vela::platform::Exists(outputPath)) vela::platform::DeleteFile(outputPath);
  vela::platform::SetLargeBlockObserver(CountLargeBlock);
  const uint64_t freshBefore = vela::platform::FreshLargeBlockBytes();
  clock->Start();
  const bool ok = compiler.Compile(src.c_str(), out.c_str(), name.c_str(), &errorText, &stopEvent,
                                   kPauseMs, static_cast<int32_t>(options.lineBudget));
  // Releasing the compiler's objects is not part of the compile.
  clock->Stop();
  vela::platform::SetLargeBlockObserver(nullptr);
  freshBytes = vela::platform::FreshLargeBlockBytes() - freshBefore;
  if (!ok) {
    std::fprintf(stderr, "compile_bench: the compile failed: %s\n",
                 vela::platform::Utf16ToUtf8(errorText).c_str());
  }
  return ok;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--src") {
      options->src = argv[++i];
    } else if (arg == "--out") {
      options->out = argv[++i];
    } else if (arg == "--name") {
      options->name = argv[++i];
    } else if (arg == "--repeat") {
      if (!vela::bench::ParseCount(argv[++i], &options->repeat)) return false;
    } else if (arg == "--line-budget") {
      if (!vela::bench::ParseCount(argv[++i], &options->lineBudget) || options->lineBudget > 0x7FFFFFFF) return false;
    } else {
      return false;
    }
  }
  return !options->src.empty() && !options->out.empty() && !options->name.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: compile_bench --src DIR --out DIR [--name FILE] [--repeat R] [--line-budget B]\n");
    return 2;
  }
  if (!vela::platform::IsDirectory(options.out) && !vela::platform::CreateDirectories(options.out).ok()) {
    std::fprintf(stderr, "compile_bench: cannot create %s\n", options.out.c_str());
    return 1;
  }
  const std::string output = vela::platform::JoinPath(options.out, options.name);

  std::vector<double> times;
  uint64_t peak = 0;
  uint64_t outputBytes = 0;
  for (uint32_t r = 0; r < options.repeat; ++r) {
    vela::bench::Measurement m;
    std::string error;
    const bool ok = vela::bench::MeasureInChild(
        [&](vela::bench::Clock* clock, uint64_t* result) {
          const bool compiled = RunCompile(options, clock);
          // Both counts in one number, in MiB: the fresh bytes in the
          // upper half, the bytes handed out in the lower.
          *result = ((freshBytes >> 20) << 32) | (largeBytes >> 20);
          return compiled;
        },
        &m, &error);
    if (!ok) {
      std::fprintf(stderr, "compile_bench: %s\n", error.c_str());
      return 1;
    }
    if (!vela::platform::FileSize(output, &outputBytes)) {
      std::fprintf(stderr, "compile_bench: no database at %s\n", output.c_str());
      return 1;
    }
    times.push_back(m.seconds);
    peak = std::max(peak, m.peakBytes);
    std::printf("compile run=%u seconds=%.4f cpu_seconds=%.4f user_seconds=%.4f system_seconds=%.4f peak_bytes=%llu output_bytes=%llu"
                " large_block_bytes=%llu fresh_block_bytes=%llu\n",
                r + 1, m.seconds, m.cpuSeconds, m.userSeconds, m.systemSeconds, static_cast<unsigned long long>(m.peakBytes),
                static_cast<unsigned long long>(outputBytes), static_cast<unsigned long long>((m.result & 0xFFFFFFFFu) << 20),
                static_cast<unsigned long long>((m.result >> 32) << 20));
  }
  std::printf("compile median_seconds=%.4f min_seconds=%.4f peak_bytes=%llu output_bytes=%llu\n",
              vela::bench::Median(times), *std::min_element(times.begin(), times.end()),
              static_cast<unsigned long long>(peak), static_cast<unsigned long long>(outputBytes));
  return 0;
}
