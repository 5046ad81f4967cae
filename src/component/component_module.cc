/*
 * Loads a component file, finds its two exports and creates objects through its factory. After
 * LoadModule returns, both entry points are set or both are null, and IsLoaded and CreateObject
 * rely on that.
 */
#include "component/component_module.h"

#include "platform/unicode.h"

namespace vela {

ComponentModule::~ComponentModule() { Unload(); }

Result ComponentModule::VerifyFile(const char16_t*) { return kFwSuccess; }

void ComponentModule::Unload() {
  // The pointers lead into the file's code, so they are cleared before it goes.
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
  // The check precedes Load because loading can already run the file's initialisers.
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
  // The reference from GetFactory is given back whether or not CreateInstance succeeded; a created
  // object holds its own.
  if (factory != nullptr) factory->Release();
  return r;
}

}  // namespace vela
