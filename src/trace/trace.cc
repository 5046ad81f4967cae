/*
 * Holds the provider state and carries messages to their destination. Registration sets defaults
 * and then lets VELA_TRACE choose level, line form and file; later control requests replace the
 * level and flags. Encoder stores each argument twice, as bytes and as a typed value, and
 * rendering uses only the typed values. Send stamps a message and, under the transport's mutex,
 * gives it to the capture sink or else writes it as one line to stderr or a file.
 */
#include "trace/trace.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>

#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "trace/trace_catalog.h"

namespace vela::trace {

namespace {

ProviderState provider;

struct Transport {
  std::mutex mutex;
  Sink sink;
  std::string path;  // empty: stderr
  bool json = false;
};

// Never destroyed, so that it outlives every static destructor; it lives in
// the module's own storage rather than on the heap, and unregistration lets go
// of what it holds, so unloading a module leaves nothing behind.
Transport& GetTransport() {
  alignas(Transport) static unsigned char storage[sizeof(Transport)];
  // A local static is initialised once even when first calls coincide, so a single Transport is
  // built in the storage.
  static Transport* t = new (storage) Transport();
  return *t;
}

// VELA_TRACE="N", "N:/path", "N:json" or "N:json:/path": the level enabled
// at registration, the form of the lines and the file that receives them.
void EnableFromEnvironment() {
  auto setting = platform::GetEnv("VELA_TRACE");
  if (!setting || setting->empty()) return;
  char* end = nullptr;
  long level = std::strtol(setting->c_str(), &end, 10);
  // Rejects text without leading digits, and levels that would not fit the 8-bit field of the
  // control buffer.
  if (end == setting->c_str() || level <= 0 || level > 255) return;
  // Something like "4x" is ignored as a whole rather than read as level 4.
  if (*end != '\0' && *end != ':') return;
  std::string rest = (*end == ':') ? std::string(end + 1) : std::string();
  const bool json = rest == "json" || rest.starts_with("json:");
  // "4:json:/tmp/t" leaves "/tmp/t" after five characters are removed; "4:json" leaves an empty
  // path, which means stderr.
  if (json) rest.erase(0, rest == "json" ? 4 : 5);
  {
    // Path and form are set before the enable request below, so the requested level starts with
    // its destination in place.
    std::lock_guard<std::mutex> lock(GetTransport().mutex);
    GetTransport().path = rest;
    GetTransport().json = json;
  }
  ControlBuffer buffer;
  buffer.logger = 1;
  buffer.level = static_cast<uint8_t>(level);
  buffer.flags = kTraceFlag;
  ControlCallback(kRequestEnable, &buffer);
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInformation: return "info";
  }
  return "level?";
}

// "2025-06-01T08:15:02.481Z".
std::string IsoTime(int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  // floor rounds towards the past, so the time of day is never negative: -1 ms is 23:59:59.999 on
  // 1969-12-31, where truncation would pick the following day.
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{t - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

// Control characters as escapes, so that a message stays on one line; in a
// JSON string also the quote and the backslash.
void AppendEscaped(std::string_view text, bool json, std::string* out) {
  for (char c : text) {
    // Plain char may be signed; without the cast the bytes of a multi-byte UTF-8 character could
    // compare below 0x20 and be escaped.
    const auto u = static_cast<unsigned char>(c);
    if (json && (c == '"' || c == '\\')) {
      out->push_back('\\');
      out->push_back(c);
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (u < 0x20 || u == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, json ? "\\u%04x" : "\\x%02x", u);
      out->append(escape);
    } else {
      out->push_back(c);
    }
  }
}

// One argument of a line: a 32-bit number as signed decimal and hex (in
// JSON unsigned), other numbers as they are, text quoted and escaped.
void AppendArgument(const Argument& a, bool json, std::string* out) {
  if (const auto* u = std::get_if<uint32_t>(&a)) {
    if (json) {
      *out += std::to_string(*u);
      return;
    }
    char text[32];
    // 0x8007000E gives "-2147024882(0x8007000e)". Render relies on the closing parenthesis being
    // the last character.
    std::snprintf(text, sizeof text, "%d(0x%x)", static_cast<int32_t>(*u), *u);
    *out += text;
  } else if (const auto* q = std::get_if<uint64_t>(&a)) {
    *out += std::to_string(*q);
  } else if (const auto* d = std::get_if<double>(&a)) {
    if (json && !std::isfinite(*d)) {
      *out += "null";  // JSON has no infinities
      return;
    }
    std::ostringstream number;
    // 17 significant digits let a reader recover the exact double; the plain form keeps the
    // stream's default of six.
    if (json) number.precision(17);
    number << *d;
    *out += number.str();
  } else {
    *out += '"';
    AppendEscaped(platform::Utf16ToUtf8(std::get<std::u16string>(a)), json, out);
    *out += '"';
  }
}

std::string ModuleLabel(const Guid& id) {
  const char* name = ModuleName(id);
  return name != nullptr ? std::string(name) : GuidToString(id);
}

}  // namespace

ProviderState& Provider() { return provider; }

void RegisterProvider() {
  provider.registered = true;
  provider.logger = 0;
  provider.level = 1;
  provider.flags = 0;
  provider.registrationHandle = 1;
  // Runs after the defaults, which would otherwise overwrite the level taken from the environment.
  EnableFromEnvironment();
}

void UnregisterProvider() {
  if (!provider.registered) return;
  provider.registrationHandle = 0;
  provider.registered = false;
  std::lock_guard<std::mutex> lock(GetTransport().mutex);
  // Swapping with an empty temporary gives up the path's heap buffer, which clear() may keep.
  std::string().swap(GetTransport().path);
  GetTransport().json = false;
}

uint32_t ControlCallback(uint32_t request, ControlBuffer* buffer) {
  // Done before the request is examined, so a rejected request also reports a size of 0.
  if (buffer != nullptr) buffer->returnedSize = 0;
  switch (request) {
    case kRequestEnable:
      if (buffer == nullptr) return kErrorInvalidParameter;
      provider.logger = buffer->logger;
      provider.level = buffer->level;
      provider.flags = buffer->flags;
      return 0;
    // Unlike enabling, disabling reads nothing from the buffer and accepts null.
    case kRequestDisable:
      provider.logger = 0;
      provider.level = 0;
      provider.flags = 0;
      return 0;
    default:
      return kErrorInvalidParameter;
  }
}

void SetCaptureSink(Sink sink) {
  std::lock_guard<std::mutex> lock(GetTransport().mutex);
  GetTransport().sink = std::move(sink);
}

void Encoder::Add(uint32_t v) {
  // Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) m_->bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  m_->arguments.emplace_back(v);
}

void Encoder::Add(uint64_t v) {
  for (int i = 0; i < 8; ++i) m_->bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  m_->arguments.emplace_back(v);
}

void Encoder::Add(double v) {
  uint64_t bits;
  // Copies the bit pattern; a numeric conversion would lose the fraction.
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) m_->bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  m_->arguments.emplace_back(v);
}

void Encoder::AddWide(std::u16string_view text) {
  for (char16_t c : text) {
    m_->bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    m_->bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  // A 16-bit zero ends the text in the bytes, so "A" takes 41 00 00 00. The typed argument keeps
  // the text without it.
  m_->bytes.push_back(0);
  m_->bytes.push_back(0);
  m_->arguments.emplace_back(std::u16string(text));
}

void Encoder::Add(const char16_t* text) {
  if (text == nullptr) {
    AddWide(u"NULL");
    return;
  }
  Add(std::u16string_view(text));
}

// Empty text is written as "<NULL>" and a null pointer as "NULL", so the two stay distinguishable
// in the trace.
void Encoder::Add(std::u16string_view text) { AddWide(text.empty() ? u"<NULL>" : text); }

void Encoder::Add(const char* text) {
  if (text == nullptr) {
    AddWide(u"NULL");
    return;
  }
  Add(std::string(text));
}

// The converted temporary lives until the call returns, and AddWide copies the text, so the view
// does not outlive it.
void Encoder::Add(const std::string& text) { Add(std::u16string_view(platform::Utf8ToUtf16(text))); }

std::string Message::Render() const {
  std::string out = IsoTime(timeMs) + ' ' + std::to_string(processId) + ':' + std::to_string(threadId) + ' ' +
                    LevelName(level) + ' ' + ModuleLabel(messageId) + " #" + std::to_string(number);
  if (const char* text = TextOf(messageId, number)) out.append(" ").append(text).append(arguments.empty() ? "" : ":");
  const int systemError = SystemErrorArgument(messageId, number);
  for (size_t i = 0; i < arguments.size(); ++i) {
    out += ' ';
    AppendArgument(arguments[i], false, &out);
    // A person reads the reason, not the number: "2(0x2: No such file or directory)".
    const auto* error = std::get_if<uint32_t>(&arguments[i]);
    // The argument must also be a 32-bit number, since only that form ends in the parenthesis the
    // reason is inserted before. Zero gets no reason.
    if (static_cast<int>(i) == systemError && error != nullptr && *error != 0) {
      out.insert(out.size() - 1, ": " + platform::ErrorText(static_cast<int>(*error)));
    }
  }
  return out;
}

std::string Message::RenderJson() const {
  std::string out = "{\"time\":\"" + IsoTime(timeMs) + "\",\"process\":" + std::to_string(processId) +
                    ",\"thread\":" + std::to_string(threadId) + ",\"level\":\"" + LevelName(level) +
                    "\",\"module\":\"";
  // Unlike the plain line, the JSON form carries the GUID as well as the label, so a reader can
  // match on either.
  AppendEscaped(ModuleLabel(messageId), true, &out);
  out += "\",\"messageId\":\"" + GuidToString(messageId) + "\",\"number\":" + std::to_string(number);
  if (const char* text = TextOf(messageId, number)) {
    out += ",\"text\":\"";
    AppendEscaped(text, true, &out);
    out += '"';
  }
  out += ",\"arguments\":[";
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) out += ',';
    AppendArgument(arguments[i], true, &out);
  }
  out += "]}";
  return out;
}

void Send(Message& message) {
  // Stamped before the lock is taken, so messages from competing threads may be delivered slightly
  // out of time order.
  message.timeMs = platform::WallClockMilliseconds();
  message.processId = platform::ProcessId();
  message.threadId = platform::ThreadId();
  Transport& t = GetTransport();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.sink) {
    // Runs with the mutex held: a sink must not call Send or SetCaptureSink, which lock the same
    // non-recursive mutex.
    t.sink(message);
    return;
  }
  // The renderers escape line breaks inside text arguments and add none of their own, so this
  // newline ends the message.
  std::string line = (t.json ? message.RenderJson() : message.Render()) + "\n";
  if (t.path.empty()) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  platform::File f;
  // The file is opened anew for each message; if that fails, the message is dropped and the caller
  // is not told.
  if (f.Open(t.path, platform::OpenMode::kAppend).ok()) f.Write(line.data(), line.size());
}

}  // namespace vela::trace
