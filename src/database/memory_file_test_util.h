// Test helper: captures the error reports of the database container while a
// test runs, as (function, message) pairs.
#ifndef VELA_DATABASE_MEMORY_FILE_TEST_UTIL_H_
#define VELA_DATABASE_MEMORY_FILE_TEST_UTIL_H_

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "database/memory_file.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela::testing {

class ReportCapture {
 public:
  using Report = std::pair<std::u16string, std::u16string>;

  ReportCapture() {
    trace::RegisterProvider();
    trace::ControlBuffer on;
    on.logger = 1;
    on.level = 4;
    on.flags = trace::kTraceFlag;
    trace::ControlCallback(trace::kRequestEnable, &on);
    trace::SetCaptureSink([this](const trace::Message& m) { messages_.push_back(m); });
  }
  ~ReportCapture() {
    trace::SetCaptureSink(nullptr);
    trace::ControlBuffer off;
    trace::ControlCallback(trace::kRequestDisable, &off);
    trace::UnregisterProvider();
  }
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  // The container's error reports, in order.
  std::vector<Report> Errors() const {
    std::vector<Report> out;
    for (const trace::Message& m : messages_) {
      if (m.level != trace::Level::kError || m.messageId != trace::ids::kMemoryFile ||
          m.number != MemoryFile::kErrorReport || m.arguments.size() != 4) {
        continue;
      }
      out.emplace_back(std::get<std::u16string>(m.arguments[0]),
                       std::get<std::u16string>(m.arguments[2]));
    }
    return out;
  }
  bool Has(const std::u16string& function, const std::u16string& message) const {
    for (const Report& r : Errors()) {
      if (r.first == function && r.second == message) return true;
    }
    return false;
  }
  const std::vector<trace::Message>& messages() const { return messages_; }
  void Clear() { messages_.clear(); }

 private:
  std::vector<trace::Message> messages_;
};

}  // namespace vela::testing

#endif  // VELA_DATABASE_MEMORY_FILE_TEST_UTIL_H_
