// The silo of an isolated installation: what the library told the framework
// at its start, kept for the process.
#include <cstring>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "services.h"
#include "trace/trace.h"

namespace vela::bklib {

namespace {

constexpr size_t kSiloBytes = 39;   // a braced GUID and its zero
constexpr size_t kHiveBytes = 256;  // UTF-8 with its zero
constexpr char kSilosFolder[] = "silos";

// Fixed storage without destructors: modules may ask after this library's
// static destructors have run at exit.
struct SiloValues {
  char siloId[kSiloBytes];
  char registryHive[kHiveBytes];
  uint32_t registryView;
  bool viewSet;
};

std::mutex siloMutex;  // trivially destructible
SiloValues silo;

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The identifier names a folder of the state directory, so nothing but the
// braced GUID form is taken.
bool IsBracedGuid(const char16_t* text) {
  const std::u16string_view s(text);
  if (s.size() != kSiloBytes - 1 || s.front() != u'{' || s.back() != u'}') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? s[i] != u'-' : !IsHexDigit(s[i])) return false;
  }
  return true;
}

std::string Copied(const char* field) {
  std::lock_guard<std::mutex> lock(siloMutex);
  return std::string(field);
}

}  // namespace

bool SetSilo(const char16_t* siloId) {
  if (siloId == nullptr || !IsBracedGuid(siloId)) return false;
  const std::string utf8 = platform::Utf16ToUtf8(siloId);
  {
    std::lock_guard<std::mutex> lock(siloMutex);
    std::memcpy(silo.siloId, utf8.c_str(), utf8.size() + 1);
  }
  trace::Info(kFrameworkTrace, kTraceSilo, siloId);
  return true;
}

bool SetRegistryHive(const char16_t* registryHive) {
  if (registryHive == nullptr || *registryHive == u'\0') return false;
  const std::string utf8 = platform::Utf16ToUtf8(registryHive);
  if (utf8.size() >= kHiveBytes) return false;
  {
    std::lock_guard<std::mutex> lock(siloMutex);
    std::memcpy(silo.registryHive, utf8.c_str(), utf8.size() + 1);
  }
  trace::Info(kFrameworkTrace, kTraceRegistryHive, registryHive);
  return true;
}

bool SetRegistryView(uint32_t registryView) {
  if (registryView != 0 && registryView != 0x100 && registryView != 0x200) return false;
  {
    std::lock_guard<std::mutex> lock(siloMutex);
    silo.registryView = registryView;
    silo.viewSet = true;
  }
  trace::Info(kFrameworkTrace, kTraceRegistryView, registryView);
  return true;
}

std::string SiloId() { return Copied(silo.siloId); }
std::string RegistryHive() { return Copied(silo.registryHive); }

std::string RegistryViewText() {
  std::lock_guard<std::mutex> lock(siloMutex);
  return silo.viewSet ? std::to_string(silo.registryView) : std::string();
}

std::string FrameworkStateDirectory() {
  const std::string state = platform::StateDirectory();
  const std::string id = SiloId();
  if (state.empty() || id.empty()) return state;
  const std::string own = platform::JoinPath(platform::JoinPath(state, kSilosFolder), id);
  return platform::CreateDirectories(own, 0700).ok() ? own : std::string();
}

}  // namespace vela::bklib
