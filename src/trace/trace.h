// The library's trace provider and its trace points.
//
// One provider per module. A controller enables it (request 4) with a logger,
// a level and flags, or disables it (request 5). A trace point of level N is
// written only when the provider is registered, flag bit 0 is enabled and the
// enabled level is at least N; a disabled trace point encodes nothing.
//
// Transport: off by default. VELA_TRACE enables level N at registration:
// "N" writes one readable line per message to stderr, "N:/path/file" appends
// them to the file, "N:json" and "N:json:/path/file" write the same as one
// JSON object per line. Tests install a capture sink that receives every
// sent message.
//
// The provider state is written by the controller and read by trace points
// without synchronisation; a trace point racing a change may be skipped.
#ifndef VELA_TRACE_TRACE_H_
#define VELA_TRACE_TRACE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vela/guid.h"

namespace vela::trace {

enum class Level : uint8_t { kError = 2, kWarning = 3, kInformation = 4 };

inline constexpr uint32_t kTraceFlag = 1;
inline constexpr Guid kControlGuid = MakeGuid("4FE3F2A4-9FC2-46FF-819D-A5EE7755247A");
// Header options of every message: sequence number, GUID, time stamp, system info.
inline constexpr uint32_t kMessageOptions = 0x2B;

inline constexpr uint32_t kRequestEnable = 4;
inline constexpr uint32_t kRequestDisable = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;

struct ProviderState {
  bool registered = false;
  uint64_t registrationHandle = 0;
  uint64_t logger = 0;
  uint8_t level = 0;
  uint32_t flags = 0;
};

// The module's provider state.
ProviderState& Provider();

// Called at module load and unload.
void RegisterProvider();
void UnregisterProvider();

// What a controller passes with a request: the logger and what it enables.
struct ControlBuffer {
  uint64_t logger = 0;
  uint8_t level = 0;
  uint32_t flags = 0;
  uint32_t returnedSize = 0;  // set to 0 by the callback
};

// The control callback: 4 enables, 5 disables; any other request returns 87
// and changes nothing. Returns 0 otherwise.
uint32_t ControlCallback(uint32_t request, ControlBuffer* buffer);

inline bool IsEnabled(Level level) {
  const ProviderState& p = Provider();
  return p.registered && (p.flags & kTraceFlag) != 0 && p.level >= static_cast<uint8_t>(level);
}

// A decoded argument, as a consumer sees it.
using Argument = std::variant<uint32_t, uint64_t, double, std::u16string>;

struct Message {
  Level level = Level::kInformation;
  uint32_t options = kMessageOptions;
  Guid messageId{};
  uint16_t number = 0;
  std::vector<uint8_t> bytes;        // the encoded arguments, in order
  std::vector<Argument> arguments;   // the same, decoded
  // Stamped by Send: milliseconds since the epoch, the process, the thread.
  int64_t timeMs = 0;
  int processId = 0;
  int64_t threadId = 0;

  // One readable line, without the line break: time (ISO 8601, UTC, with
  // milliseconds), process:thread, level, the module's name (its identifier
  // when it is not the library's), "#" number, the short text of the trace
  // point when it has one followed by ":", the arguments (text quoted; a
  // 32-bit number also in hex, a system error of a file or lock also with
  // the system's text: 21(0x15: Is a directory)). For example
  //   2025-06-01T08:15:02.481Z 4242:4243 info WAXDataHandler #40 install of
  //   the rules database starts: "/defs" "/data"
  std::string Render() const;
  // The same as one JSON object on one line: "time", "process", "thread",
  // "level", "module", "messageId", "number", "text" (when there is one) and
  // "arguments" (numbers and strings, in order).
  std::string RenderJson() const;
};

// Receives every sent message instead of the default transport; an empty
// function restores the default. For tests.
using Sink = std::function<void(const Message&)>;
void SetCaptureSink(Sink sink);

// Builds the encoded arguments of one message.
class Encoder {
 public:
  explicit Encoder(Message* message) : m_(message) {}
  void Add(int32_t v) { Add(static_cast<uint32_t>(v)); }
  void Add(uint32_t v);
  void Add(int64_t v) { Add(static_cast<uint64_t>(v)); }
  void Add(uint64_t v);
  void Add(double v);
  // Wide text with its terminating zero; null is "NULL", empty is "<NULL>".
  void Add(const char16_t* text);
  void Add(std::u16string_view text);
  void Add(const std::u16string& text) { Add(std::u16string_view(text)); }
  // Narrow UTF-8 text, sent as wide text.
  void Add(const char* text);
  void Add(const std::string& text);

 private:
  void AddWide(std::u16string_view text);
  Message* m_;
};

// Stamps the message and hands it to the sink or the transport.
void Send(Message& message);

// A trace point: level, the module's message identifier, the message number
// and the typed arguments.
template <typename... Args>
void Point(Level level, const Guid& messageId, uint16_t number, const Args&... args) {
  if (!IsEnabled(level)) return;
  Message m;
  m.level = level;
  m.messageId = messageId;
  m.number = number;
  Encoder e(&m);
  (e.Add(args), ...);
  Send(m);
}

template <typename... Args>
void Error(const Guid& id, uint16_t number, const Args&... args) {
  Point(Level::kError, id, number, args...);
}
template <typename... Args>
void Warning(const Guid& id, uint16_t number, const Args&... args) {
  Point(Level::kWarning, id, number, args...);
}
template <typename... Args>
void Info(const Guid& id, uint16_t number, const Args&... args) {
  Point(Level::kInformation, id, number, args...);
}

}  // namespace vela::trace

#endif  // VELA_TRACE_TRACE_H_
