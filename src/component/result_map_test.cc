/*
 * Checks the result conversion with a list of codes and expected HRESULTs, and separately pins
 * which of two rows sharing a framework code is used.
 */
#include "component/result_map.h"

#include <gtest/gtest.h>

namespace vela {
namespace {

TEST(FrameworkResultMapTest, ConvertsEveryRowAndFallsBackBySign) {
  // The fields are unsigned so that codes which are negative as a Result can be written in plain
  // hex. The list covers 25 of the 26 rows, and row 24 is left to the next test.
  struct Case {
    uint32_t framework;
    uint32_t standard;
  } cases[] = {
      {0x00010000, 0x00000000}, {0x8001FFFF, 0x80004005}, {0x80010203, 0x80070057},
      {0x80010200, 0x80004002}, {0x80010201, 0x8007000E}, {0x80010202, 0x80004001},
      {0x80010204, 0x80070005}, {0x80010300, 0x80070003}, {0x80010302, 0x8007007F},
      {0x80010303, 0x8007000B}, {0x00010001, 0x00000001}, {0x80000100, 0x80070490},
      {0x80000200, 0x8007007A}, {0x80000202, 0x8007054F}, {0x80000203, 0x800401F0},
      {0x80000204, 0x80010110}, {0x80000206, 0x800706F8}, {0x80000207, 0x80004011},
      {0x80000208, 0x80028CA0}, {0x8000020D, 0x80070020}, {0x8000020C, 0x80070070},
      {0x8000020F, 0x80070570}, {0x80000213, 0x80071A90}, {0x80000205, 0x8000FFFF},
      {0x80000201, 0x80028CA0},
      // In no row: negative codes are a general failure, the others success.
      {0x80010301, 0x80004005}, {0x80070057, 0x80004005}, {0xFFFFFFFF, 0x80004005},
      {0x00000000, 0x00000000}, {0x00000001, 0x00000000}, {0x00010002, 0x00000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(FrameworkResultMap(ResultCode(c.framework))), c.standard)
        << std::hex << c.framework;
  }
}

// The assertion on the two rows comes first because the lookup below proves nothing about order
// once they stop sharing a code.
TEST(FrameworkResultMapTest, FirstMatchingRowWins) {
  // Rows 3 and 24 share a framework code; row 24 is never reached.
  ASSERT_EQ(kFrameworkResultRows[2].framework, kFrameworkResultRows[23].framework);
  EXPECT_EQ(FrameworkResultMap(kFwInvalidArgument), kEInvalidArg);
}

}  // namespace
}  // namespace vela
