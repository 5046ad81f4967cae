// A complete component: GetFactory for kTestClassId and GetObjectCount.
#include "component/class_factory.h"
#include "component/testmodules/test_object.h"
#include "vela/export.h"

// The factory type is fixed to TestObject at compile time; the requested class id is passed on
// beside kTestClassId, and GetClassFactory's result is returned unchanged.
VELA_EXPORT vela::Result GetFactory(const vela::Guid* classId, vela::IComponentFactory** out) {
  using Factory = vela::ClassFactory<vela::testmodules::TestObject>;
  return vela::GetClassFactory<Factory>(vela::testmodules::kTestClassId, classId, out);
}

VELA_EXPORT uint32_t GetObjectCount() { return vela::LiveObjectCount(); }
