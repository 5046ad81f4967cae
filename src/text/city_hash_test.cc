/*
 * Checks CityHash64 against a file of reference values, each line holding a hash in hex, a space
 * and the input bytes in hex, then checks empty input and the string_view overload directly.
 */
#include "text/city_hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace vela {
namespace {

// Two digits make a byte, so "0aff" gives 0x0a, 0xff. An odd last digit is dropped, and an empty
// string gives no bytes.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Every hashed key of the database must agree with the published function,
// so the whole reference file is checked, not a sample of it.
TEST(CityHash64Test, ReproducesReferenceValues) {
  const std::string path = vela::testing::SourceDir() + "/testdata/cityhash64.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  size_t cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    // Even a line for an empty input needs the space after its hash.
    ASSERT_NE(space, std::string::npos) << line;
    const uint64_t expected = std::stoull(line.substr(0, space), nullptr, 16);
    const std::vector<uint8_t> input = FromHex(line.substr(space + 1));
    EXPECT_EQ(CityHash64(input.data(), input.size()), expected)
        << "input of " << input.size() << " bytes: " << line.substr(space + 1, 40);
    ++cases;
  }
  // Without this, a file cut short or holding only comments would pass.
  EXPECT_GT(cases, 300u);
}

TEST(CityHash64Test, EmptyInputAndStringViewForm) {
  EXPECT_EQ(CityHash64(nullptr, 0), 0x9AE16A3B2F90404FULL);
  EXPECT_EQ(CityHash64(std::string_view()), 0x9AE16A3B2F90404FULL);
  const std::string text = "example.com/a";
  EXPECT_EQ(CityHash64(text), CityHash64(text.data(), text.size()));
}

}  // namespace
}  // namespace vela
