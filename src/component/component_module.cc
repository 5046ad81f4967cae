#include "component/component_module.h"

#include "component/component_files.h"
#include "component/component_trace.h"
#include "platform/file.h"
#include "platform/unicode.h"
#include "trace/trace.h"

namespace vela {

namespace ct = component_trace;

ComponentModule::~ComponentModule() { Unload(); }

Result ComponentModule::VerifyFile(const char16_t*) { return kFwSuccess; }

void ComponentModule::Unload() {
  getFactory_ = nullptr;
  getObjectCount_ = nullptr;
  module_.Unload();
}

uint32_t ComponentModule::ObjectCount() const {
  return getObjectCount_ != nullptr ? getObjectCount_() : 0;
}

Result ComponentModule::LoadModule(const char16_t* path) {
  if (IsLoaded()) return kFwSuccess;
  if (path == nullptr) return kFwInvalidArgument;
  Unload();
  Result r = VerifyFile(path);
  if (Failed(r)) return r;
  // The file's own dependencies come from its directory (its RUNPATH).
  if (!module_.Load(platform::Utf16ToUtf8(path))) return kFwNotFound;
  getFactory_ = reinterpret_cast<GetFactoryFunction>(module_.Resolve(kGetFactoryExport));
  getObjectCount_ = reinterpret_cast<GetObjectCountFunction>(module_.Resolve(kGetObjectCountExport));
  if (getFactory_ == nullptr || getObjectCount_ == nullptr) {
    Unload();
    return kFwMissingEntryPoint;
  }
  return kFwSuccess;
}

Result ComponentModule::CreateObject(const Guid& classId, const Guid& iid, void** out) {
  if (out == nullptr || getFactory_ == nullptr) return kFwInvalidArgument;
  *out = nullptr;
  IComponentFactory* factory = nullptr;
  Result r = getFactory_(&classId, &factory);
  if (!Failed(r) && factory != nullptr) r = factory->CreateInstance(iid, out);
  if (factory != nullptr) factory->Release();
  return r;
}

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
  if (trustCheck_->Enable(true) != kTrustCheckEnabled) {
    DropVerifier();
    return;
  }
  verifierObject_->Enable(true);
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
