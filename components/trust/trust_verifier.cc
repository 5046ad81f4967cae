// The trust verifier: a file may be loaded when
// - on POSIX systems: it is a regular file owned by root or by the user the
//   process runs as, and nobody else may write it;
// - on Windows, where an owner is a security identifier and not a number: it
//   is a regular file (not a directory, device or link) that lies directly in
//   the framework's installation directory, the folder only the product's
//   installer writes. The directory is compared as text, ASCII letters
//   without regard to case and either slash as the separator; a path that
//   reaches the folder another way ("..", a link, a short name) is refused.
#include <atomic>
#include <string>

#include "component/class_factory.h"
#include "component/component_files.h"
#include "component/component_object.h"
#include "component/framework_client.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "vela/export.h"
#include "vela/trust.h"

namespace vela {

namespace {

#ifdef _WIN32
// `path` without trailing separators, '/' as '\\', ASCII letters in lower case.
std::string Comparable(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  return path;
}

// The framework's installation directory; empty when it cannot be had.
std::string FrameworkDirectory() {
  if (!BindFramework()) return "";
  // The path of a name in it, by the rule the component files are found by.
  std::u16string inside;
  if (Failed(LocateComponentFileGrowing(u"x", &inside))) return "";
  return platform::DirName(platform::Utf16ToUtf8(inside));
}

bool IsTrustedFile(const std::string& path) {
  if (platform::IsSymbolicLink(path) || platform::KindOfPath(path) != platform::PathKind::kRegularFile) {
    return false;
  }
  const std::string framework = FrameworkDirectory();
  return !framework.empty() && Comparable(platform::DirName(path)) == Comparable(framework);
}
#else
bool IsTrustedFile(const std::string& path) {
  platform::FileOwnership ownership;
  if (!platform::GetFileOwnership(path, &ownership)) return false;
  const bool ownerTrusted = ownership.ownerId == 0 || ownership.ownerId == platform::CurrentUserId();
  return ownership.regularFile && ownerTrusted && !ownership.writableByGroupOrOthers;
}
#endif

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
