// CURLAnalysisData: the URL-analysis tables of URLAnalysis.xml, a table of
// keys each with a probability, and a list of words.
//
// Keys are stored only as CityHash64 of their UTF-8 bytes (exact case and
// form), sorted ascending so that a reader can search them by halving, with
// the probability beside each as a whole percentage in one byte.
//
// Section (not a block; version byte 3):
//   version, n (u32), n hashes (u64 LE), m (u32, must equal n),
//   m percentages (1 byte each), wordList (list of wide strings)
//
// Use: AddKey / words while reading, then Finalise, then Write. One thread
// at a time; Finalise may be cut short from another thread through the stop
// event.
#ifndef VELA_DATAOBJECTS_URL_ANALYSIS_H_
#define VELA_DATAOBJECTS_URL_ANALYSIS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vela {

class MemoryFile;
namespace platform {
class StopLatch;
}

// The hash under which a key is stored: CityHash64 of its UTF-8 form.
uint64_t UrlAnalysisKeyHash(std::u16string_view key);

// The stored percentage of a probability: the integer part (toward zero) of
// (probability + 0.005) * 100 in 32-bit floating point, kept in its low 8
// bits. A value beyond the 32-bit integer range (or NaN) gives 0.
uint8_t UrlAnalysisPercent(float probability);

class CURLAnalysisData {
 public:
  static constexpr uint8_t kVersion = 3;

  // Message numbers of the object's traces (module ids::kUrlAnalysis).
  static constexpr uint16_t kDuplicateKey = 1;
  static constexpr uint16_t kFinaliseOutOfMemory = 2;
  static constexpr uint16_t kReadOutOfMemory = 3;

  struct PendingKey {
    uint64_t hash = 0;
    float probability = 0;
    bool operator==(const PendingKey&) const = default;
  };

  virtual ~CURLAnalysisData() = default;

  // Sorts pendingKeys stably by hash and fills keyHashes and keyPercents.
  // Every 10 records it pauses `pauseMs` (0 when below 1) on `stop` and
  // returns at once when stopped, leaving the rest of the two arrays 0. A
  // null latch is never stopped and then nothing pauses. Equal
  // neighbouring hashes each give an error trace and stay. pendingKeys keeps
  // its records (sorted).
  void Finalise(int32_t pauseMs, platform::StopLatch* stop);

  // False after a report ("CURLAnalysisData::Write") when a put fails or
  // keyPercents and keyHashes differ in length.
  bool Write(MemoryFile* file) const;
  // Replaces keyHashes, keyPercents and wordList. False without a report on
  // another version byte; false after a report ("CURLAnalysisData::Read")
  // when a get fails or the two counts differ. pendingKeys is not touched.
  bool Read(MemoryFile* file);

  std::vector<uint64_t> keyHashes;
  std::vector<uint8_t> keyPercents;
  std::vector<std::u16string> wordList;
  std::vector<PendingKey> pendingKeys;
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_URL_ANALYSIS_H_
