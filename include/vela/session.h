// The interfaces of the session handler, as the update engine sees them.
#ifndef VELA_SESSION_H_
#define VELA_SESSION_H_

#include <cstdint>

#include "vela/component.h"

namespace vela {

class IValueBag;  // the values of one session event

// The handler's main interface; also offered by the definitions library's
// session callback.
class ISessionEventSink : public IUnknownBase {
 public:
  // One session event: 0 or 1 on success, negative on failure. `event` may be null.
  virtual Result OnEvent(int32_t code, IValueBag* event) = 0;
  // Asks a running OnEvent to stop; may be called from another thread.
  virtual Result Cancel() = 0;

 protected:
  ~ISessionEventSink() = default;
};

// The handler's second interface.
class IHandlerAux : public IUnknownBase {
 public:
  virtual Result Invoke() = 0;

 protected:
  ~IHandlerAux() = default;
};

// The only class GetFactory of VelaKupe accepts.
inline constexpr Guid kHandlerClassId = MakeGuid("60066E5A-76B2-41D5-9C00-EDF1A613F047");
inline constexpr Guid kSessionEventSinkId = MakeGuid("9838697D-8A7B-4AE0-841E-37BBAA932D0B");
inline constexpr Guid kHandlerAuxId = MakeGuid("F2F65DED-03B6-49B7-8DA7-F4A30353512A");

}  // namespace vela

#endif  // VELA_SESSION_H_
