// Result codes: signed 32-bit HRESULT-style values; negative means failure.
#ifndef VELA_RESULT_H_
#define VELA_RESULT_H_

#include <cstdint>

namespace vela {

using Result = int32_t;

// Keeps the 32 bits and changes only how they are read, so a code with its top bit set turns
// negative: 0x80004005 becomes -2147467259.
constexpr Result ResultCode(uint32_t value) { return static_cast<Result>(value); }
// Only the sign counts; comparing with kOk instead would take kFwSuccess (65536) for a failure.
constexpr bool Failed(Result r) { return r < 0; }
constexpr bool Succeeded(Result r) { return r >= 0; }

// The framework's own codes.
inline constexpr Result kFwSuccess = ResultCode(0x00010000);
// Passes Succeeded but differs from kFwSuccess, so an equality test against that code misses it.
inline constexpr Result kFwSuccessQualified = ResultCode(0x00010001);
inline constexpr Result kFwNoInterface = ResultCode(0x80010200);
inline constexpr Result kFwOutOfMemory = ResultCode(0x80010201);
inline constexpr Result kFwNotImplemented = ResultCode(0x80010202);
inline constexpr Result kFwInvalidArgument = ResultCode(0x80010203);
inline constexpr Result kFwAccessDenied = ResultCode(0x80010204);
inline constexpr Result kFwNotFound = ResultCode(0x80010300);
inline constexpr Result kFwMissingEntryPoint = ResultCode(0x80010302);
inline constexpr Result kFwUntrusted = ResultCode(0x80010303);
inline constexpr Result kFwFailure = ResultCode(0x8001FFFF);
// Its upper half is 0x8000, not the 0x8001 of the framework failures above, so a test on that half
// would miss it.
inline constexpr Result kFwValueMissing = ResultCode(0x80000100);

// Standard HRESULT values.
inline constexpr Result kOk = 0;
// Nonzero yet a success, since 1 >= 0.
inline constexpr Result kFalse = 1;
inline constexpr Result kENotImpl = ResultCode(0x80004001);
// Differs from kFwNoInterface; Failed catches both, an equality test only one.
inline constexpr Result kENoInterface = ResultCode(0x80004002);
inline constexpr Result kEPointer = ResultCode(0x80004003);
inline constexpr Result kEAbort = ResultCode(0x80004004);
inline constexpr Result kEFail = ResultCode(0x80004005);
inline constexpr Result kEUnexpected = ResultCode(0x8000FFFF);
inline constexpr Result kEOutOfMemory = ResultCode(0x8007000E);
inline constexpr Result kEInvalidArg = ResultCode(0x80070057);

}  // namespace vela

#endif  // VELA_RESULT_H_
