#include "dataobjects/url_analysis.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "database/memory_file.h"
#include "dataobjects/section_steps.h"
#include "platform/sync.h"
#include "text/city_hash.h"
#include "text/string_utilities.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

constexpr char16_t kWriteName[] = u"CURLAnalysisData::Write";
constexpr char16_t kReadName[] = u"CURLAnalysisData::Read";

// The finalise gives way (and looks at the stop event) once per this many
// records.
constexpr int kRecordsPerWait = 10;

using section_steps::Stopped;

}  // namespace

uint64_t UrlAnalysisKeyHash(std::u16string_view key) {
  return CityHash64(WideToUtf8(key));
}

uint8_t UrlAnalysisPercent(float probability) {
  // Single precision on purpose: the stored byte of a probability such as
  // 0.995 depends on it.
  const float scaled = (probability + 0.005f) * 100.0f;
  // Out of range (or NaN) converts to the integer indefinite value
  // 0x80000000, whose low byte is 0.
  if (!(scaled >= -2147483648.0f && scaled < 2147483648.0f)) return 0;
  return static_cast<uint8_t>(static_cast<int32_t>(scaled));
}

void CURLAnalysisData::Finalise(int32_t pauseMs, platform::StopLatch* stop) {
  // 1-2. Sort by hash; records with equal hashes keep their source order.
  if (!Stopped(stop)) {
    std::stable_sort(pendingKeys.begin(), pendingKeys.end(),
                     [](const PendingKey& a, const PendingKey& b) { return a.hash < b.hash; });
  }
  if (Stopped(stop)) return;

  try {
    // Both arrays at full length; what a stop leaves unfilled stays 0.
    const size_t n = pendingKeys.size();
    keyHashes.assign(n, 0);
    keyPercents.assign(n, 0);

    // Fill, pausing on the stop request every kRecordsPerWait records.
    const uint32_t waitMs = pauseMs < 1 ? 0 : static_cast<uint32_t>(pauseMs);
    int counter = 0;
    for (size_t i = 0; i < n; ++i) {
      if (++counter > kRecordsPerWait && stop != nullptr) {
        if (stop->PauseOrStopped(waitMs)) return;
        counter = 0;
      }
      keyHashes[i] = pendingKeys[i].hash;
      keyPercents[i] = UrlAnalysisPercent(pendingKeys[i].probability);
      if (i > 0 && keyHashes[i] == keyHashes[i - 1]) {
        trace::Error(trace::ids::kUrlAnalysis, kDuplicateKey);
      }
    }
  } catch (const std::bad_alloc&) {
    trace::Error(trace::ids::kUrlAnalysis, kFinaliseOutOfMemory);
  }
}

bool CURLAnalysisData::Write(MemoryFile* file) const {
  const size_t n = keyHashes.size();
  const size_t m = keyPercents.size();
  VELA_STEP(kWriteName, file->PutByte(kVersion));
  VELA_STEP(kWriteName, n <= 0xFFFFFFFFu && file->PutUInt32(static_cast<uint32_t>(n)));
  if (n > 0) {
    std::vector<uint8_t> bytes(n * 8);
    for (size_t i = 0; i < n; ++i) {
      for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<uint8_t>(keyHashes[i] >> (8 * b));
    }
    VELA_STEP(kWriteName, file->Put(bytes.data(), bytes.size(), false));
  }
  // Every hash needs its percentage: a table of another length is refused.
  VELA_STEP(kWriteName, m == n);
  VELA_STEP(kWriteName, file->PutUInt32(static_cast<uint32_t>(m)));
  if (m > 0) VELA_STEP(kWriteName, file->Put(keyPercents.data(), m, false));
  VELA_STEP(kWriteName, file->Write(wordList));
  return true;
}

bool CURLAnalysisData::Read(MemoryFile* file) {
  try {
    uint8_t version = 0;
    VELA_STEP(kReadName, file->GetByte(&version));
    if (version != kVersion) return false;  // the caller reports its own failure

    uint32_t n = 0;
    VELA_STEP(kReadName, file->GetUInt32(&n));
    VELA_STEP(kReadName, file->CheckCount(n, 8, kReadName));
    keyHashes.resize(n);
    if (n > 0) {
      std::vector<uint8_t> bytes(static_cast<size_t>(n) * 8);
      VELA_STEP(kReadName, file->Get(bytes.data(), bytes.size(), false));
      for (size_t i = 0; i < n; ++i) {
        uint64_t hash = 0;
        for (int b = 0; b < 8; ++b) hash |= static_cast<uint64_t>(bytes[i * 8 + b]) << (8 * b);
        keyHashes[i] = hash;
      }
    }

    uint32_t m = 0;
    VELA_STEP(kReadName, file->GetUInt32(&m));
    VELA_STEP(kReadName, m == n);
    keyPercents.resize(m);
    if (m > 0) VELA_STEP(kReadName, file->Get(keyPercents.data(), m, false));

    VELA_STEP(kReadName, file->Read(&wordList));
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  trace::Error(trace::ids::kUrlAnalysis, kReadOutOfMemory);
  return false;
}

#undef VELA_STEP

}  // namespace vela
