// The interfaces of an update session: the handler as the update engine sees
// it, the engine's session callback, and the keys and codes of the session
// events.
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

// The update engine's callback of one session, offered by the object under
// kSessionCallbackKey of the session's first event. The slots are the
// engine's table: the reserved ones are operations of the engine that the
// library never calls, kept so that every later slot lines up. Results are
// 32-bit codes, negative on failure.
class ISessionCallback : public IUnknownBase {
 public:
  // Reports `value` of the product `productId` under `valueName`.
  virtual Result SetProductValue(uint32_t sessionNumber, const char16_t* productId,
                                 const char16_t* valueName, uint64_t value) = 0;
  virtual Result Reserved1() = 0;
  virtual Result Reserved2() = 0;
  // Marks the session item `item` with `code` (the library passes 500).
  virtual Result SetItemCode(uint32_t sessionNumber, const char16_t* item, uint32_t code) = 0;
  virtual Result Reserved3() = 0;
  virtual Result Reserved4() = 0;
  virtual Result Reserved5() = 0;
  // Tells the engine about the session item `item`.
  virtual Result NotifyItem(uint32_t sessionNumber, const char16_t* item) = 0;

 protected:
  ~ISessionCallback() = default;
};

inline constexpr Guid kSessionCallbackInterfaceId = MakeGuid("A0FAE8B5-F69F-481D-908D-1B675EF69667");

// Session event codes the handler acts on.
inline constexpr int32_t kEventComponentSync = 10;
inline constexpr int32_t kEventSessionStart = 11;
inline constexpr int32_t kEventPreUpdate = 12;
inline constexpr int32_t kEventPostUpdate = 14;
inline constexpr int32_t kEventPostSession = 15;

// Keys of the values of a session event.
inline constexpr uint32_t kInstallFailedKey = 100;     // number, written: 0xA0100000
inline constexpr uint32_t kDeliveredFileKey = 112;     // text: path of a delivered file
inline constexpr uint32_t kComponentIdKey = 119;       // text: the component the event concerns
inline constexpr uint32_t kUpdateListKey = 124;        // container: value 0 lists components to download in full
inline constexpr uint32_t kSessionCallbackKey = 125;   // object offering ISessionCallback
inline constexpr uint32_t kSessionNumberKey = 126;     // number: the session's number
inline constexpr uint32_t kSessionItemsKey = 128;      // container: texts 2 and 3 name the session's items
inline constexpr uint32_t kInstallDoneKey = 900;       // number, written: 0x20100001
inline constexpr uint32_t kHandlerStatusKey = 901;     // container: the handler's status

inline constexpr uint32_t kInstallFailedValue = 0xA0100000;
inline constexpr uint32_t kInstallDoneValue = 0x20100001;

}  // namespace vela

#endif  // VELA_SESSION_H_
