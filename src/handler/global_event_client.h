// GlobalEventClient: sends global events of one type through the framework's
// global event client component (bkGLog), whose events reach the product's
// other processes.
//
// Holds the component's provider object and the channel of one event type;
// destroying the client releases both. Failures of creation are traced under
// the event client's own message identifier and filed as framework error
// reports. One thread at a time.
#ifndef VELA_HANDLER_GLOBAL_EVENT_CLIENT_H_
#define VELA_HANDLER_GLOBAL_EVENT_CLIENT_H_

#include "component/ref_ptr.h"
#include "vela/events.h"
#include "vela/guid.h"
#include "vela/result.h"
#include "vela/value_bag.h"

namespace vela {

class GlobalEventClient {
 public:
  GlobalEventClient() = default;
  GlobalEventClient(const GlobalEventClient&) = delete;
  GlobalEventClient& operator=(const GlobalEventClient&) = delete;

  // Creates the provider from bkGLog in the framework's installation
  // directory and takes the channel of `eventType`. The channel's result
  // (not negative) on success; 0x8007000E when the provider could not be
  // made or no channel was given; the provider's failure otherwise.
  Result Create(const Guid& eventType);

  // Sends `data` as one event of the channel. 0x8000FFFF when the provider
  // is missing or not ready, 0x80004003 without a channel; else the result
  // of the send.
  Result Send(IValueBag* data);

 private:
  // Whether the provider says events can be sent now.
  bool IsReady();

  RefPtr<IEventClientProvider> provider_;
  RefPtr<IEventChannel> channel_;
};

}  // namespace vela

#endif  // VELA_HANDLER_GLOBAL_EVENT_CLIENT_H_
