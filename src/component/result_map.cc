/*
 * Translates a framework result code into a standard HRESULT by walking a fixed table from the
 * top, with a fallback on the code's sign when no row matches.
 */
#include "component/result_map.h"

namespace vela {

// Order matters where a framework code occurs twice: 0x80010203 gives 0x80070057 from row 3, and
// moving row 24 above it would change the answer to 0x80004003. The size 26 is repeated in the
// header's declaration, so adding a row means changing both.
const FrameworkResultRow kFrameworkResultRows[26] = {
    {ResultCode(0x00010000), ResultCode(0x00000000)},
    {ResultCode(0x8001FFFF), ResultCode(0x80004005)},
    {ResultCode(0x80010203), ResultCode(0x80070057)},
    {ResultCode(0x80010200), ResultCode(0x80004002)},
    {ResultCode(0x80010201), ResultCode(0x8007000E)},
    {ResultCode(0x80010202), ResultCode(0x80004001)},
    {ResultCode(0x80010204), ResultCode(0x80070005)},
    {ResultCode(0x80010300), ResultCode(0x80070003)},
    {ResultCode(0x80010302), ResultCode(0x8007007F)},
    {ResultCode(0x80010303), ResultCode(0x8007000B)},
    {ResultCode(0x00010001), ResultCode(0x00000001)},
    {ResultCode(0x80000100), ResultCode(0x80070490)},
    {ResultCode(0x80000200), ResultCode(0x8007007A)},
    {ResultCode(0x80000202), ResultCode(0x8007054F)},
    {ResultCode(0x80000203), ResultCode(0x800401F0)},
    {ResultCode(0x80000204), ResultCode(0x80010110)},
    {ResultCode(0x80000206), ResultCode(0x800706F8)},
    {ResultCode(0x80000207), ResultCode(0x80004011)},
    {ResultCode(0x80000208), ResultCode(0x80028CA0)},
    {ResultCode(0x8000020D), ResultCode(0x80070020)},
    {ResultCode(0x8000020C), ResultCode(0x80070070)},
    {ResultCode(0x8000020F), ResultCode(0x80070570)},
    {ResultCode(0x80000213), ResultCode(0x80071A90)},
    {ResultCode(0x80010203), ResultCode(0x80004003)},  // never reached: row 3 matches first
    {ResultCode(0x80000205), ResultCode(0x8000FFFF)},
    {ResultCode(0x80000201), ResultCode(0x80028CA0)},
};

Result FrameworkResultMap(Result frameworkCode) {
  for (const FrameworkResultRow& row : kFrameworkResultRows) {
    if (row.framework == frameworkCode) return row.standard;
  }
  // Standard codes do not pass through unchanged. Converting 0x80010203 twice gives 0x80070057 and
  // then 0x80004005, because 0x80070057 is in no row.
  return Failed(frameworkCode) ? kEFail : kOk;
}

}  // namespace vela
