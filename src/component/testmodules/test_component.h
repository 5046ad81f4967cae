// The class and interface of the test components.
#ifndef VELA_COMPONENT_TESTMODULES_TEST_COMPONENT_H_
#define VELA_COMPONENT_TESTMODULES_TEST_COMPONENT_H_

#include <cstdint>

#include "vela/component.h"

namespace vela::testmodules {

inline constexpr Guid kTestClassId = MakeGuid("0B5E3C10-6A2F-4E8D-9C71-2D4F6A8B0C01");
inline constexpr Guid kTestInterfaceId = MakeGuid("0B5E3C10-6A2F-4E8D-9C71-2D4F6A8B0C02");

class ITestObject : public IUnknownBase {
 public:
  virtual uint32_t Answer() = 0;

 protected:
  // Protected, so code that holds an ITestObject pointer cannot delete the object through it and
  // has to give up its reference with Release; the final class TestObject can still destroy this
  // base.
  ~ITestObject() = default;
};

inline constexpr uint32_t kTestAnswer = 42;

}  // namespace vela::testmodules

#endif  // VELA_COMPONENT_TESTMODULES_TEST_COMPONENT_H_
