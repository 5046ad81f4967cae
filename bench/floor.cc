// floor: the least work that any compile of a directory of rule sources must
// do, timed, as the yardstick of the compile benchmark.
//
//   floor --src DIR [--repeat R]
//
// It reads the ten rule sources that a compile reads, each whole with one read
// into one reused buffer, splits them into lines (LF or CR), takes each line's
// value (the text between the first ">" and the next "<", when the ">" comes
// after the line's first "<"), hashes each value with CityHash64 and sorts the
// hashes. No per-line allocation: the hashes go into one vector reserved
// up front. Each of the R runs is timed in a fresh child process; the output
// gives every run and the median, one "key=value" record per line.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "measure.h"
#include "platform/file.h"
#include "text/city_hash.h"

namespace {

using vela::bench::kRuleSourceNames;

// Appends the hash of every line value of data[0, size) to *hashes.
void HashValues(const char* data, size_t size, std::vector<uint64_t>* hashes) {
  const char* p = data;
  const char* const end = data + size;
  while (p < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (lineEnd == nullptr) lineEnd = end;
    if (const char* cr = static_cast<const char*>(std::memchr(p, '\r', lineEnd - p))) lineEnd = cr;
    const size_t length = lineEnd - p;
    const char* open = static_cast<const char*>(std::memchr(p, '<', length));
    if (open != nullptr) {
      const char* close = static_cast<const char*>(std::memchr(p, '>', length));
      if (close != nullptr && close > open) {
        const char* next = static_cast<const char*>(std::memchr(close + 1, '<', lineEnd - close - 1));
        if (next != nullptr) hashes->push_back(vela::CityHash64(close + 1, next - close - 1));
      }
    }
    p = lineEnd + 1;
  }
}

struct Sources {
  std::vector<std::string> paths;
  uint64_t totalBytes = 0;
  uint64_t largest = 0;
};

bool FindSources(const std::string& dir, Sources* sources) {
  for (const char* name : kRuleSourceNames) {
    const std::string path = vela::platform::JoinPath(dir, name);
    uint64_t size = 0;
    if (!vela::platform::FileSize(path, &size)) {
      std::fprintf(stderr, "floor: cannot find %s\n", path.c_str());
      return false;
    }
    sources->paths.push_back(path);
    sources->totalBytes += size;
    sources->largest = std::max(sources->largest, size);
  }
  return true;
}

// One floor run: read, split, hash, sort. *checksum mixes the sorted hashes
// so that none of the work can be left out.
bool RunFloor(const Sources& sources, uint64_t* checksum) {
  std::vector<char> buffer;
  std::vector<uint64_t> hashes;
  // A value line has at least "<>" and a "<" and its line end.
  hashes.reserve(sources.totalBytes / 4 + 1);
  for (const std::string& path : sources.paths) {
    vela::platform::File file;
    uint64_t size = 0;
    if (!file.Open(path, vela::platform::OpenMode::kRead).ok() || !file.Size(&size).ok()) return false;
    if (buffer.size() < size) buffer.resize(size);
    if (!file.ReadExact(buffer.data(), size).ok()) return false;
    HashValues(buffer.data(), size, &hashes);
  }
  std::sort(hashes.begin(), hashes.end());
  uint64_t mix = hashes.size();
  for (size_t i = 0; i < hashes.size(); i += 4096) mix = mix * 0x9E3779B97F4A7C15ull ^ hashes[i];
  *checksum = mix;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string src;
  uint32_t repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--src" && i + 1 < argc) {
      src = argv[++i];
    } else if (arg == "--repeat" && i + 1 < argc && vela::bench::ParseCount(argv[i + 1], &repeat)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: floor --src DIR [--repeat R]\n");
      return 2;
    }
  }
  if (src.empty()) {
    std::fprintf(stderr, "usage: floor --src DIR [--repeat R]\n");
    return 2;
  }

  Sources sources;
  if (!FindSources(src, &sources)) return 1;
  std::printf("floor source_bytes=%llu\n", static_cast<unsigned long long>(sources.totalBytes));

  std::vector<double> times;
  uint64_t peak = 0;
  for (uint32_t r = 0; r < repeat; ++r) {
    vela::bench::Measurement m;
    std::string error;
    const bool ok = vela::bench::MeasureInChild(
        [&](vela::bench::Clock*, uint64_t* result) { return RunFloor(sources, result); },
        &m, &error);
    if (!ok) {
      std::fprintf(stderr, "floor: %s\n", error.c_str());
      return 1;
    }
    times.push_back(m.seconds);
    peak = std::max(peak, m.peakBytes);
    std::printf("floor run=%u seconds=%.4f cpu_seconds=%.4f user_seconds=%.4f system_seconds=%.4f peak_bytes=%llu checksum=%016llx\n", r + 1,
                m.seconds, m.cpuSeconds, m.userSeconds, m.systemSeconds, static_cast<unsigned long long>(m.peakBytes),
                static_cast<unsigned long long>(m.result));
  }
  std::printf("floor median_seconds=%.4f min_seconds=%.4f peak_bytes=%llu\n", vela::bench::Median(times),
              *std::min_element(times.begin(), times.end()), static_cast<unsigned long long>(peak));
  return 0;
}
