// The object the test components create.
#ifndef VELA_COMPONENT_TESTMODULES_TEST_OBJECT_H_
#define VELA_COMPONENT_TESTMODULES_TEST_OBJECT_H_

#include "component/component_object.h"
#include "component/testmodules/test_component.h"

namespace vela::testmodules {

class TestObject final : public ComponentObject, public ITestObject {
 public:
  Result QueryInterface(const Guid& iid, void** out) override {
    // Either listed id, the base interface's or the test interface's, is to be answered with the
    // object's ITestObject base.
    return AnswerInterface<ITestObject>(this, iid, {kBaseInterfaceId, kTestInterfaceId}, out);
  }
  // AddRef and Release forward to the inherited counter, so references taken through ITestObject
  // share the object's one count.
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }
  uint32_t Answer() override { return kTestAnswer; }
};

}  // namespace vela::testmodules

#endif  // VELA_COMPONENT_TESTMODULES_TEST_OBJECT_H_
