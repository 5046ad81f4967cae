// The state of one session handler that its operations share: the values
// taken from the session's events, the places of the definitions, the
// progress of a transfer and the last failure. The handler owns one; the
// operations of the session values, the settings and the package take it by
// reference, so each can be driven on its own.
//
// Everything is used from the thread of OnEvent, except `cancelRequested`,
// which Cancel sets from any thread.
#ifndef VELA_HANDLER_HANDLER_STATE_H_
#define VELA_HANDLER_HANDLER_STATE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "component/framework_client.h"
#include "component/ref_ptr.h"
#include "vela/session.h"
#include "vela/settings.h"

namespace vela {

// Codes of the last failure the handler met, reported with every status.
enum HandlerErrorCode : uint32_t {
  kErrNoSignaSink = 2000,
  kErrNotifyNoEvent = 2006,
  kErrNotifyNoCallback = 2007,
  kErrNotifyText3 = 2009,
  kErrNotifyText2 = 2010,
  kErrPackageNotDeleted = 2012,
  kErrRequestNoEvent = 2013,
  kErrNoUpdateList = 2014,
  kErrNoComponentList = 2015,
  kErrNameNotAdded = 2016,
  kErrListNotStored = 2017,
  kErrUpdateListNotStored = 2018,
  kErrSignaNotOpened = 2019,
  kErrUseNewestDefs = 2020,
  kErrPackageNotOpened = 2022,
  kErrUnpack = 2023,
  kErrPackageNotCreated = 2024,
  kErrAddXml = 2025,
  kErrAddCcs = 2026,
  kErrPack = 2027,
  kErrSessionValues = 2028,
  kErrFullUpdateNotRead = 2029,
  kErrFullUpdateNotSet = 2030,
  kErrFullUpdateNotCleared = 2031,
  kErrAuthenticationCheck = 2032,
  kErrNoDataDir = 2033,
  kErrGetCurrentDefs = 2044,
  kErrListNotAContainer = 2045,
};

inline constexpr char16_t kComponentName[] = u"WebProtectionDefs";
inline constexpr char16_t kPackageFileName[] = u"VelaDefs.vlz";
inline constexpr char16_t kDefsDirVariable[] = u"%WEBPROTECTIONDEFS%";
inline constexpr char16_t kDataDirVariable[] = u"%VelaDataDir%";

struct HandlerState {
  // Texts 3 and 2 of the session-items value.
  std::u16string sessionText3;
  std::u16string sessionText2;
  // The engine's callback and the session's number, from the first event 11.
  RefPtr<ISessionCallback> sessionCallback;
  uint32_t sessionNumber = 0xFFFFFFFF;
  // Never reset: a later success leaves the last code in place.
  uint32_t handlerErrorCode = 0;

  // The loose definition files and the package "VelaDefs.vlz" among them.
  std::u16string defsDirectory;
  std::u16string packagePath;
  // Loose files are staged and must be processed and packed.
  bool defsStaged = false;
  // The last value read of the setting "FullUpdateRequested".
  bool fullUpdateRequested = false;
  // The definitions library switched to newer definitions that are not yet
  // compiled: once it has switched it reports them newer no more, so a
  // processing after a failed compile must compile all the same.
  bool compileOwed = false;
  // Stored names of the entries extracted during this handler's life.
  std::vector<std::u16string> extractedNames;
  // Cancel was called; never reset.
  std::atomic<bool> cancelRequested{false};

  // Created on first use.
  RefPtr<ISettingsStore> settingsStore;
  // Signalled by Cancel; created by the first event.
  FrameworkEvent stopEvent;
};

}  // namespace vela

#endif  // VELA_HANDLER_HANDLER_STATE_H_
