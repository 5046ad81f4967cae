// TrustedComponentModule: kept apart from ComponentModule so that a module
// that only loads plain components does not pull in the framework binding.
#include "component/component_files.h"
#include "component/component_module.h"
#include "component/component_trace.h"
#include "platform/file.h"
#include "platform/unicode.h"
#include "trace/trace.h"

namespace vela {

namespace ct = component_trace;

TrustedComponentModule::~TrustedComponentModule() {
  DropVerifier();
  verifierModule_.Unload();
  Unload();
}

void TrustedComponentModule::DropVerifier() {
  trustCheck_.Reset();
  verifierObject_.Reset();
}

void TrustedComponentModule::SetUpVerifier() {
  if (!verifierModule_.IsLoaded() && Failed(LoadComponentFile(&verifierModule_, kTrustVerifierFile))) {
    return;
  }
  Result r = verifierModule_.CreateObject(kTrustVerifierId, kTrustVerifierId, verifierObject_.PutVoid());
  if (Failed(r) || !verifierObject_) {
    verifierObject_.Reset();
    return;
  }
  RefPtr<ITrustCheck> check;
  verifierObject_->QueryInterface(kTrustCheckInterfaceId, check.PutVoid());
  trustCheck_ = std::move(check);
  if (!trustCheck_) {
    verifierObject_.Reset();
    return;
  }
  if (trustCheck_->EnableCheck(true) != kTrustCheckEnabled) {
    DropVerifier();
    return;
  }
  verifierObject_->EnableVerification(true);
}

Result TrustedComponentModule::VerifyFile(const char16_t* path) {
  if (path == nullptr) return kFwInvalidArgument;
  if (!trustCheck_ || !verifierObject_) SetUpVerifier();
  if (!platform::Exists(platform::Utf16ToUtf8(path))) return kFwNotFound;
  // Code is loaded only after a check: without a verifier nothing is trusted.
  if (!trustCheck_) {
    trace::Error(ct::kComponentModel, ct::kNoVerifier, path);
    return kFwUntrusted;
  }
  const uint32_t verdict = trustCheck_->CheckFile(path, kTrustCheckFlags);
  if (verdict == kTrustVerdictRejected) {
    trace::Warning(ct::kComponentModel, ct::kRejected, path, verdict);
    return kFwUntrusted;
  }
  return kFwSuccess;
}

}  // namespace vela
