#include "event_journal.h"

#include <new>
#include <vector>

#include "component/ref_ptr.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "vela/events.h"

namespace vela::events {

namespace {

// Keys are probed from 0 up until every value was found or this many keys
// were tried: containers of events use small keys.
constexpr uint32_t kKeysProbed = 1024;
// A text longer than this is not journalled (it would be no event's data).
constexpr int64_t kMaxTextChars = 0x7FFFFFFF;

bool TextValue(IValueBag* bag, uint32_t key, std::string* text) {
  int64_t length = 0;
  if (!bag->GetStringLength(key, &length) || length < 0 || length >= kMaxTextChars) return false;
  const auto chars = static_cast<uint32_t>(length);
  std::vector<char16_t> buffer(static_cast<size_t>(chars) + 1, 0);
  if (!bag->GetString(key, buffer.data(), chars + 1)) return false;
  *text = platform::Utf16ToUtf8(std::u16string_view(buffer.data(), chars));
  return true;
}

nlohmann::json ObjectValue(IValueBag* bag, uint32_t key, int depth) {
  RefPtr<IUnknownBase> object;
  if (!bag->GetObject(key, object.Put()) || !object || depth <= 0) return nullptr;
  RefPtr<IValueBag> inner;
  if (Failed(object->QueryInterface(kValueBagInterfaceId, inner.PutVoid())) || !inner) {
    return nullptr;
  }
  return ValueBagToJson(inner.get(), depth - 1);
}

}  // namespace

std::string JournalPath() {
  const std::string dir = platform::StateDirectory();
  if (dir.empty()) return std::string();
  return platform::JoinPath(dir, kEventJournalName);
}

nlohmann::json ValueBagToJson(IValueBag* bag, int depth) {
  nlohmann::json values = nlohmann::json::object();
  if (bag == nullptr) return values;
  const uint32_t count = bag->GetCount();
  uint32_t found = 0;
  for (uint32_t key = 0; key < kKeysProbed && found < count; ++key) {
    if (!bag->HasValue(key)) continue;
    ++found;
    const std::string name = std::to_string(key);
    uint32_t number = 0;
    std::string text;
    if (bag->GetNumber(key, &number)) {
      values[name] = number;
    } else if (TextValue(bag, key, &text)) {
      values[name] = text;
    } else {
      values[name] = ObjectValue(bag, key, depth);
    }
  }
  return values;
}

Result AppendEvent(const char* source, const Guid& type, const nlohmann::json& fields) {
  try {
    const std::string path = JournalPath();
    if (path.empty()) return kFwNotFound;
    nlohmann::json line = {
        {"time", platform::WallClockSeconds()},
        {"pid", platform::ProcessId()},
        {"source", source},
        {"type", GuidToString(type)},
    };
    if (fields.is_object()) line.update(fields);
    // Texts were converted with replacement characters, so the line is valid
    // UTF-8; replacing keeps a stray byte from throwing all the same.
    std::string record = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    record.push_back('\n');
    return platform::AppendLocked(path, record).ok() ? kFwSuccess : kFwFailure;
  } catch (const std::bad_alloc&) {
    return kFwOutOfMemory;
  } catch (const std::exception&) {
    return kFwFailure;
  }
}

}  // namespace vela::events
