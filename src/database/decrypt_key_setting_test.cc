// The database key supplied by the setting. The key is selected once per
// process, so every case here sets the variable before the first use (a
// death-test child starts from a process that has not selected it yet).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "database/decrypt.h"
#include "platform/system.h"

namespace vela {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DecryptKeySettingDeathTest, MalformedSettingKeepsTheBuiltInKey) {
  for (const char* value : {"4b657", "zz", "4b 65"}) {
    EXPECT_EXIT(
        {
          platform::SetEnv(kDatabaseKeyVariable, value);
          const Bytes& key = DatabaseKey();
          std::_Exit(key.size() == 56 && key[0] == 'r' && key[1] == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << value;
  }
}

TEST(DecryptKeySettingTest, HexSettingReplacesTheKey) {
  platform::SetEnv(kDatabaseKeyVariable, "4B6579");  // "Key"
  EXPECT_EQ(DatabaseKey(), (Bytes{'K', 'e', 'y'}));
  const std::string plain = "Plaintext";
  Bytes out(plain.size());
  ASSERT_TRUE(Decrypt(out.data(), plain.data(), static_cast<uint32_t>(plain.size())));
  EXPECT_EQ(out, (Bytes{0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}));
}

}  // namespace
}  // namespace vela
