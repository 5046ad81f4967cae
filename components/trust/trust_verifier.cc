// The trust verifier: a file may be loaded when it is a regular file owned by
// root or by the user the process runs as, and nobody else may write it.
#include <atomic>
#include <string>

#include "component/class_factory.h"
#include "component/component_object.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "vela/export.h"
#include "vela/trust.h"

namespace vela {

namespace {

bool IsTrustedFile(const std::string& path) {
  platform::FileOwnership ownership;
  if (!platform::GetFileOwnership(path, &ownership)) return false;
  const bool ownerTrusted = ownership.ownerId == 0 || ownership.ownerId == platform::CurrentUserId();
  return ownership.regularFile && ownerTrusted && !ownership.writableByGroupOrOthers;
}

class TrustVerifier final : public ComponentObject, public ITrustVerifier, public ITrustCheck {
 public:
  Result QueryInterface(const Guid& iid, void** out) override {
    if (iid == kTrustCheckInterfaceId) {
      return AnswerInterface<ITrustCheck>(this, iid, {kTrustCheckInterfaceId}, out);
    }
    return AnswerInterface<ITrustVerifier>(this, iid, {kBaseInterfaceId, kTrustVerifierId}, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  Result EnableVerification(bool enable) override {
    verifying_.store(enable);
    return kFwSuccess;
  }

  uint32_t EnableCheck(bool enable) override {
    checking_.store(enable);
    return enable ? kTrustCheckEnabled : 0;
  }

  uint32_t CheckFile(const char16_t* path, uint32_t) override {
    if (!checking_.load() || path == nullptr) return kTrustVerdictRejected;
    return IsTrustedFile(platform::Utf16ToUtf8(path)) ? kTrustVerdictTrusted : kTrustVerdictRejected;
  }

 private:
  std::atomic<bool> verifying_{false};
  std::atomic<bool> checking_{false};
};

}  // namespace

}  // namespace vela

VELA_EXPORT vela::Result GetFactory(const vela::Guid* classId, vela::IComponentFactory** out) {
  return vela::GetClassFactory<vela::ClassFactory<vela::TrustVerifier>>(vela::kTrustVerifierId, classId, out);
}

VELA_EXPORT uint32_t GetObjectCount() { return vela::LiveObjectCount(); }
