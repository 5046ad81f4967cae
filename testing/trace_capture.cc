/*
 * Turns tracing on for the lifetime of an object and keeps the messages for tests to query. The
 * constructor registers the provider, enables it and installs the sink last; the destructor goes
 * backwards. Count and Find scan what was stored.
 */
#include "testing/trace_capture.h"

#include <utility>

namespace vela::testing {

TraceCapture::TraceCapture() : TraceCapture([this](const trace::Message& m) { messages.push_back(m); }) {}

TraceCapture::TraceCapture(trace::Sink sink) {
  trace::RegisterProvider();
  trace::ControlBuffer on;
  on.logger = 1;
  on.level = 4;
  on.flags = trace::kTraceFlag;
  trace::ControlCallback(trace::kRequestEnable, &on);
  trace::SetCaptureSink(std::move(sink));
}

TraceCapture::~TraceCapture() {
  // The default sink writes to `messages` through `this`, so it is removed before the members go.
  trace::SetCaptureSink(nullptr);
  trace::ControlBuffer off;
  trace::ControlCallback(trace::kRequestDisable, &off);
  trace::UnregisterProvider();
}

size_t TraceCapture::Count(const Guid& id, uint16_t number) const {
  size_t n = 0;
  for (const trace::Message& m : messages) n += (m.messageId == id && m.number == number) ? 1 : 0;
  return n;
}

std::vector<trace::Message> TraceCapture::Find(const Guid& id, uint16_t number, trace::Level level) const {
  std::vector<trace::Message> found;
  for (const trace::Message& m : messages) {
    if (m.messageId == id && m.number == number && m.level == level) found.push_back(m);
  }
  return found;
}

}  // namespace vela::testing
