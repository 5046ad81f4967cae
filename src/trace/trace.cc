#include "trace/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>

#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"

namespace vela::trace {

namespace {

ProviderState provider;

struct Transport {
  std::mutex mutex;
  Sink sink;
  std::string path;  // empty: stderr
};

// Never destroyed, so that it outlives every static destructor; it lives in
// the module's own storage rather than on the heap, and unregistration lets go
// of what it holds, so unloading a module leaves nothing behind.
Transport& GetTransport() {
  alignas(Transport) static unsigned char storage[sizeof(Transport)];
  static Transport* t = new (storage) Transport();
  return *t;
}

// VELA_TRACE="N" or "N:/path": the level enabled at registration and the
// file that receives the lines.
void EnableFromEnvironment() {
  auto setting = platform::GetEnv("VELA_TRACE");
  if (!setting || setting->empty()) return;
  char* end = nullptr;
  long level = std::strtol(setting->c_str(), &end, 10);
  if (end == setting->c_str() || level <= 0 || level > 255) return;
  {
    std::lock_guard<std::mutex> lock(GetTransport().mutex);
    GetTransport().path = (*end == ':') ? std::string(end + 1) : std::string();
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

}  // namespace

ProviderState& Provider() { return provider; }

void RegisterProvider() {
  provider.registered = true;
  provider.logger = 0;
  provider.level = 1;
  provider.flags = 0;
  provider.registrationHandle = 1;
  EnableFromEnvironment();
}

void UnregisterProvider() {
  if (!provider.registered) return;
  provider.registrationHandle = 0;
  provider.registered = false;
  std::lock_guard<std::mutex> lock(GetTransport().mutex);
  std::string().swap(GetTransport().path);
}

uint32_t ControlCallback(uint32_t request, ControlBuffer* buffer) {
  if (buffer != nullptr) buffer->returnedSize = 0;
  switch (request) {
    case kRequestEnable:
      if (buffer == nullptr) return kErrorInvalidParameter;
      provider.logger = buffer->logger;
      provider.level = buffer->level;
      provider.flags = buffer->flags;
      return 0;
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
  for (int i = 0; i < 4; ++i) m_->bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  m_->arguments.emplace_back(v);
}

void Encoder::Add(uint64_t v) {
  for (int i = 0; i < 8; ++i) m_->bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  m_->arguments.emplace_back(v);
}

void Encoder::Add(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) m_->bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  m_->arguments.emplace_back(v);
}

void Encoder::AddWide(std::u16string_view text) {
  for (char16_t c : text) {
    m_->bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    m_->bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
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

void Encoder::Add(std::u16string_view text) { AddWide(text.empty() ? u"<NULL>" : text); }

void Encoder::Add(const char* text) {
  if (text == nullptr) {
    AddWide(u"NULL");
    return;
  }
  Add(std::string(text));
}

void Encoder::Add(const std::string& text) { Add(std::u16string_view(platform::Utf8ToUtf16(text))); }

std::string Message::Render() const {
  std::ostringstream out;
  out << LevelName(level) << ' ' << GuidToString(messageId) << " #" << number;
  for (const Argument& a : arguments) {
    out << ' ';
    if (const auto* u = std::get_if<uint32_t>(&a)) {
      out << static_cast<int32_t>(*u) << "(0x" << std::hex << *u << std::dec << ')';
    } else if (const auto* q = std::get_if<uint64_t>(&a)) {
      out << *q;
    } else if (const auto* d = std::get_if<double>(&a)) {
      out << *d;
    } else {
      out << '"' << platform::Utf16ToUtf8(std::get<std::u16string>(a)) << '"';
    }
  }
  return out.str();
}

void Send(Message& message) {
  Transport& t = GetTransport();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.sink) {
    t.sink(message);
    return;
  }
  std::string line = std::to_string(platform::WallClockSeconds()) + " " +
                     std::to_string(platform::ProcessId()) + " " + message.Render() + "\n";
  if (t.path.empty()) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  platform::File f;
  if (f.Open(t.path, platform::OpenMode::kAppend)) f.Write(line.data(), line.size());
}

}  // namespace vela::trace
