/*
 * Checks Rc4 against fixed vectors, and Decrypt and DatabaseKey on top of it: concurrent first
 * use, the built-in key's bytes, and an in-place round trip with its timing reports. The cases
 * share one process-wide key, so the concurrent one has to stay ahead of the others that call
 * Decrypt or DatabaseKey, or the set-up would already be done when its threads start.
 */
#include "database/decrypt.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "database/memory_file_test_util.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Utf16Le(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// Runs first: many threads meet the one-time key set-up at once.
TEST(DecryptTest, FirstUseFromManyThreadsGivesOneKey) {
  const std::string text = "Kupe rules database";
  std::vector<Bytes> results(8, Bytes(text.size()));
  std::vector<std::thread> threads;
  for (Bytes& out : results) {
    // Each thread writes only its own element, and results keeps its size while they run, so the
    // captured references stay valid.
    threads.emplace_back([&] { Decrypt(out.data(), text.data(), static_cast<uint32_t>(text.size())); });
  }
  for (std::thread& t : threads) t.join();
  for (const Bytes& out : results) EXPECT_EQ(out, results[0]);
}

TEST(DecryptTest, Rc4KnownAnswers) {
  struct Case {
    std::string key, plain, cipherHex;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const Case& c : cases) {
    Bytes out(c.plain.size());
    Rc4(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size(), out.data(), c.plain.data(),
        c.plain.size());
    EXPECT_EQ(out, FromHex(c.cipherHex)) << c.key;
  }
}

TEST(DecryptTest, BuiltInKeyIsTheDecipheredTableEntry) {
  // A variable that is set skips the case even when it is empty, although SelectKey would then
  // still use the built-in key.
  if (std::getenv(kDatabaseKeyVariable) != nullptr) GTEST_SKIP() << "key supplied by the setting";
  EXPECT_EQ(DatabaseKey(), Utf16Le(u"r2UJP%UqruuMFXmTDZdciFQQF+wP"));
  const std::string text = "Kupe rules database";
  Bytes out(text.size());
  EXPECT_TRUE(Decrypt(out.data(), text.data(), static_cast<uint32_t>(text.size())));
  EXPECT_EQ(out, FromHex("9cfb895a0da89b9ab9d97783bc710aad8f3f24"));
}

TEST(DecryptTest, DecipheringTwiceRestoresTheDataInPlace) {
  testing::ReportCapture capture;
  Bytes data = {0, 1, 2, 3, 250, 251, 252, 253, 254, 255};
  const Bytes original = data;
  ASSERT_TRUE(Decrypt(data.data(), data.data(), static_cast<uint32_t>(data.size())));
  // Without this check, a Decrypt that left its input unchanged would pass the round trip.
  EXPECT_NE(data, original);
  ASSERT_TRUE(Decrypt(data.data(), data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(data, original);
  // Each call is timed.
  int timings = 0;
  for (const trace::Message& m : capture.messages()) {
    if (m.messageId != trace::ids::kExecutionTimer || m.arguments.empty()) continue;
    const auto* text = std::get_if<std::u16string>(&m.arguments[0]);
    // rfind with position 0 matches only at the start of the text, so whatever follows the prefix
    // does not affect the count.
    if (text != nullptr && text->rfind(u"Time to execute Decrypt ", 0) == 0) ++timings;
  }
  EXPECT_EQ(timings, 2);
}

}  // namespace
}  // namespace vela
