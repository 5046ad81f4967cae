// Holders of one loaded component file: ComponentModule loads a file and
// creates objects through its GetFactory; TrustedComponentModule first asks
// the framework's trust verifier whether the file may be loaded.
//
// Paths are zero-terminated UTF-16. Not thread-safe: one holder, one thread.
#ifndef VELA_COMPONENT_COMPONENT_MODULE_H_
#define VELA_COMPONENT_COMPONENT_MODULE_H_

#include "component/ref_ptr.h"
#include "platform/module.h"
#include "vela/component.h"
#include "vela/trust.h"

namespace vela {

class ComponentModule {
 public:
  ComponentModule() = default;
  ComponentModule(const ComponentModule&) = delete;
  ComponentModule& operator=(const ComponentModule&) = delete;
  // Unloads the file if one is loaded.
  virtual ~ComponentModule();
  // Whether `path` may be loaded; the base accepts every file.
  virtual Result VerifyFile(const char16_t* path);

  // Loads `path` unless both entry points are already known (then kFwSuccess).
  // Null path: 0x80010203; rejected by VerifyFile: its result; not loadable:
  // 0x80010300; an entry point missing: 0x80010302 (the file is unloaded).
  Result LoadModule(const char16_t* path);
  // GetFactory(classId) of the file, then the factory's CreateInstance(iid).
  // Null out or no file: 0x80010203. *out is null on failure.
  Result CreateObject(const Guid& classId, const Guid& iid, void** out);

  bool IsLoaded() const { return getFactory_ != nullptr && getObjectCount_ != nullptr; }
  // The file's GetObjectCount; 0 when nothing is loaded.
  uint32_t ObjectCount() const;
  void Unload();

 private:
  platform::DynamicModule module_;
  GetFactoryFunction getFactory_ = nullptr;
  GetObjectCountFunction getObjectCount_ = nullptr;
};

class TrustedComponentModule : public ComponentModule {
 public:
  TrustedComponentModule() = default;
  // Releases the check and the verifier's object, unloads the verifier file,
  // then the holder's own file.
  ~TrustedComponentModule() override;
  // Null path: 0x80010203; missing file: 0x80010300; rejected by the verifier,
  // or no verifier available: 0x80010303 (error trace); else kFwSuccess.
  Result VerifyFile(const char16_t* path) override;

 private:
  // Loads bkVrTrst from the installation directory and enables its check;
  // any failure leaves the verifier unavailable.
  void SetUpVerifier();
  void DropVerifier();

  ComponentModule verifierModule_;
  RefPtr<ITrustVerifier> verifierObject_;
  RefPtr<ITrustCheck> trustCheck_;
};

}  // namespace vela

#endif  // VELA_COMPONENT_COMPONENT_MODULE_H_
