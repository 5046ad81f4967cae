/*
 * Selects the database key once per process and runs RC4 with it. Decrypt asks DatabaseKey for the
 * key; the first caller goes through SelectKey, which deciphers the built-in key and then lets a
 * well-formed environment setting replace it, and later callers get the stored bytes. Rc4 serves
 * twice: on the two built-in key blocks during set-up, and on the caller's data afterwards.
 */
#include "database/decrypt.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "database/key_material.h"
#include "platform/system.h"
#include "trace/execution_timer.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {
namespace {

constexpr uint16_t kMalformedKeySetting = 3;

// The key set-up runs once per process: the flag is tested before the mutex
// is taken and again once it is held.
std::atomic<bool> keyReady{false};

std::mutex& KeySetupMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<uint8_t>& KeyStorage() {
  static std::vector<uint8_t> key;
  return key;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> ParseHexKey(const std::string& text) {
  if (text.size() < 2 || text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> key;
  key.reserve(text.size() / 2);
  // Each pair of digits gives one byte, the high half first: "4B" becomes 4 << 4 | 11 = 0x4B. One
  // bad digit, a space included, rejects the whole setting.
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return key;
}

// Deciphers both built-in blocks in place and selects the zero-terminated
// wide string at the stored offset. Its UTF-16LE code units are the key.
std::vector<uint8_t> SelectBuiltInKey() {
  using namespace key_material;
  // Both blocks are overwritten, and RC4 is its own inverse, so a second run would encipher them
  // again; the one-time guard in DatabaseKey prevents that.
  Rc4(kSealKey, kSealKeySize, kKeyTable, kKeyTable, kKeyTableSize);
  Rc4(kSealKey, kSealKeySize, kKeyOffsetBlock, kKeyOffsetBlock, kKeyOffsetBlockSize);
  const uint8_t* p = kKeyOffsetBlock + kKeyOffsetPosition;
  uint32_t offset = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                    uint32_t{p[3]} << 24;
  std::vector<uint8_t> key;
  // Both bytes of a pair must lie in the table, so a string without a terminator ends with the
  // table's last whole pair.
  for (size_t i = offset; i + 1 < kKeyTableSize; i += 2) {
    if (kKeyTable[i] == 0 && kKeyTable[i + 1] == 0) break;
    key.push_back(kKeyTable[i]);
    key.push_back(kKeyTable[i + 1]);
  }
  return key;
}

std::vector<uint8_t> SelectKey() {
  std::vector<uint8_t> builtIn = SelectBuiltInKey();
  std::optional<std::string> setting = platform::GetEnv(kDatabaseKeyVariable);
  if (!setting || setting->empty()) return builtIn;
  std::optional<std::vector<uint8_t>> key = ParseHexKey(*setting);
  if (!key) {
    trace::Warning(trace::ids::kMemoryFile, kMalformedKeySetting,
                   u"VELA_DATABASE_KEY is not an even number of hexadecimal digits; the "
                   u"built-in key is used");
    return builtIn;
  }
  return *key;
}

}  // namespace

void Rc4(const uint8_t* key, size_t keyLength, void* destination, const void* source,
         size_t length) {
  static const uint8_t kZeroKey = 0;
  if (keyLength == 0) {
    key = &kZeroKey;
    keyLength = 1;
  }
  if (keyLength > 256) keyLength = 256;
  uint8_t state[256];
  for (int i = 0; i < 256; ++i) state[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + state[i] + key[i % keyLength]);
    std::swap(state[i], state[j]);
  }
  const uint8_t* in = static_cast<const uint8_t*>(source);
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint8_t i = 0;
  j = 0;
  for (size_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + state[i]);
    std::swap(state[i], state[j]);
    // The input byte is read before the output byte is written, which is what lets source and
    // destination be the same buffer.
    out[n] = in[n] ^ state[static_cast<uint8_t>(state[i] + state[j])];
  }
}

const std::vector<uint8_t>& DatabaseKey() {
  if (!keyReady.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(KeySetupMutex());
    // Relaxed is enough here because the mutex orders this load after an earlier holder's store;
    // the acquire load above pairs with the release store for callers that skip the lock.
    if (!keyReady.load(std::memory_order_relaxed)) {
      KeyStorage() = SelectKey();
      keyReady.store(true, std::memory_order_release);
    }
  }
  return KeyStorage();
}

bool Decrypt(void* destination, const void* source, uint32_t length) {
  ExecutionTimer timer(u"Decrypt");
  const std::vector<uint8_t>& key = DatabaseKey();
  Rc4(key.data(), key.size(), destination, source, length);
  return true;
}

}  // namespace vela
