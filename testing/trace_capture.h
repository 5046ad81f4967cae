// Test helper: enables the module's trace provider at every level while it
// lives and collects the messages sent, through the capture sink.
#ifndef VELA_TESTING_TRACE_CAPTURE_H_
#define VELA_TESTING_TRACE_CAPTURE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "trace/trace.h"
#include "vela/guid.h"

namespace vela::testing {

class TraceCapture {
 public:
  // Every message is appended to `messages`.
  TraceCapture();
  // Every message is handed to `sink` instead (for captures that keep only
  // part of a message); `messages` stays empty.
  explicit TraceCapture(trace::Sink sink);
  // Removes the sink, disables and unregisters the provider.
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The messages of `id` with `number`, of any level.
  size_t Count(const Guid& id, uint16_t number) const;
  // The messages of `id` with `number` at `level`, in order.
  std::vector<trace::Message> Find(const Guid& id, uint16_t number, trace::Level level) const;

  std::vector<trace::Message> messages;
};

}  // namespace vela::testing

#endif  // VELA_TESTING_TRACE_CAPTURE_H_
