// Test helpers: the error reports of the database container captured while a
// test runs, as (function, message) pairs; the bytes an object writes, and a
// reading container over a given payload.
#ifndef VELA_DATABASE_MEMORY_FILE_TEST_UTIL_H_
#define VELA_DATABASE_MEMORY_FILE_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "database/memory_file.h"
#include "gtest/gtest.h"
#include "testing/test_util.h"
#include "testing/trace_capture.h"
#include "trace/message_ids.h"

namespace vela::testing {

using Report = std::pair<std::u16string, std::u16string>;

// The container's error reports among `messages`, in order.
inline std::vector<Report> ErrorReports(const std::vector<trace::Message>& messages) {
  std::vector<Report> out;
  for (const trace::Message& m : messages) {
    if (m.level != trace::Level::kError || m.messageId != trace::ids::kMemoryFile ||
        m.number != MemoryFile::kErrorReport || m.arguments.size() != 4) {
      continue;
    }
    out.emplace_back(std::get<std::u16string>(m.arguments[0]), std::get<std::u16string>(m.arguments[2]));
  }
  return out;
}

// How many of the container's error reports among `messages` name `function`.
inline size_t CountReports(const std::vector<trace::Message>& messages, const std::u16string& function) {
  size_t n = 0;
  for (const Report& r : ErrorReports(messages)) n += r.first == function ? 1 : 0;
  return n;
}

class ReportCapture {
 public:
  using Report = testing::Report;

  // The container's error reports, in order.
  std::vector<Report> Errors() const { return ErrorReports(capture_.messages); }
  bool Has(const std::u16string& function, const std::u16string& message) const {
    for (const Report& r : Errors()) {
      if (r.first == function && r.second == message) return true;
    }
    return false;
  }
  const std::vector<trace::Message>& messages() const { return capture_.messages; }
  void Clear() { capture_.messages.clear(); }

 private:
  TraceCapture capture_;
};

// The bytes `object.Write` puts into a fresh writing container.
template <typename T>
std::vector<uint8_t> Written(const T& object) {
  MemoryFile file(MemoryFile::Mode::kWrite);
  EXPECT_TRUE(object.Write(&file));
  return file.data();
}

// Runs `read` on a reading container whose payload is `payload` (loaded from
// a database file in a temporary directory); false when the load fails.
template <typename Read>
bool ReadPayload(const std::vector<uint8_t>& payload, Read read) {
  TempDir dir;
  std::string bytes = "\xFD\xFF\xFF\xFF";
  bytes.append(payload.begin(), payload.end());
  WriteFile(dir.Join("db.dat"), bytes);
  MemoryFile file(MemoryFile::Mode::kRead);
  if (!file.LoadFile(dir.Join("db.dat"))) return false;
  return read(&file);
}

// The same, reading into `object` with its Read.
template <typename T>
bool ReadPayload(const std::vector<uint8_t>& payload, T* object) {
  return ReadPayload(payload, [object](MemoryFile* file) { return object->Read(file); });
}

}  // namespace vela::testing

#endif  // VELA_DATABASE_MEMORY_FILE_TEST_UTIL_H_
