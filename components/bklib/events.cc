// The framework's event objects: each handle is the address of a
// platform::Event made here, so code of the same build may use it directly.
#include <new>

#include "platform/sync.h"
#include "services.h"

namespace vela::bklib {

namespace {

platform::Event* EventOf(WaitableHandle handle) { return static_cast<platform::Event*>(handle); }

}  // namespace

WaitableHandle CreateEventObject(const void* security, uint32_t manualReset, uint32_t initialState,
                                 const char16_t* name, uint32_t flags, uint32_t access) {
  // Events of one process only: no named, shared or secured events.
  if (security != nullptr || name != nullptr || flags != 0 || access != 0) return nullptr;
  return new (std::nothrow) platform::Event(manualReset != 0, initialState != 0);
}

bool SignalEventObject(WaitableHandle event) {
  if (event == nullptr) return false;
  EventOf(event)->Signal();
  return true;
}

bool ResetEventObject(WaitableHandle event) {
  if (event == nullptr) return false;
  EventOf(event)->Reset();
  return true;
}

bool WaitEventObject(WaitableHandle event, uint32_t timeoutMs) {
  return event != nullptr && EventOf(event)->Wait(timeoutMs);
}

void CloseEventObject(WaitableHandle event) { delete EventOf(event); }

}  // namespace vela::bklib
