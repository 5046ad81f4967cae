// The trust verifier component (bkVrTrst): decides whether a component file
// may be loaded at all.
#ifndef VELA_TRUST_H_
#define VELA_TRUST_H_

#include <cstdint>

#include "vela/component.h"

namespace vela {

// Class and interface identifier of the verifier's object.
inline constexpr Guid kTrustVerifierId = MakeGuid("17C9B88B-8B72-4F4E-AC70-DE0BDF8AC9FB");
inline constexpr Guid kTrustCheckInterfaceId = MakeGuid("D8F30E00-8F44-44FE-986F-F9BCBDF19F6B");

// The verifier's object, created under kTrustVerifierId.
class ITrustVerifier : public IUnknownBase {
 public:
  // Turns the verifier on or off; returns a framework result code.
  virtual Result EnableVerification(bool enable) = 0;

 protected:
  ~ITrustVerifier() = default;
};

inline constexpr uint32_t kTrustCheckEnabled = 1;
inline constexpr uint32_t kTrustCheckFlags = 3;  // the checks the library asks for

enum TrustVerdict : uint32_t {
  kTrustVerdictTrusted = 1,
  kTrustVerdictRejected = 3,
};

// The file check, obtained from the verifier's object by kTrustCheckInterfaceId.
class ITrustCheck : public IUnknownBase {
 public:
  // Returns kTrustCheckEnabled when the check is on after the call.
  virtual uint32_t EnableCheck(bool enable) = 0;
  // The verdict on the file at `path` (zero-terminated UTF-16); a check that
  // is not enabled rejects every file.
  virtual uint32_t CheckFile(const char16_t* path, uint32_t flags) = 0;

 protected:
  ~ITrustCheck() = default;
};

}  // namespace vela

#endif  // VELA_TRUST_H_
