// The engine's side of one update session: VelaKupe.so loaded with the
// platform's loader, a new handler made through its exports for each
// session, and the session events sent to it with the engine's own
// containers and callback.
//
// Everything runs on the calling thread, except Cancel, which a second
// thread calls when the plan asks for it.
#ifndef VELA_TOOLS_KUPE_SESSION_SESSION_PLAYER_H_
#define VELA_TOOLS_KUPE_SESSION_SESSION_PLAYER_H_

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "component/ref_ptr.h"
#include "platform/module.h"
#include "vela/component.h"
#include "vela/session.h"

namespace vela::kupe {

// The session items the engine names in every event (texts 2 and 3 of the
// container under key 128).
inline constexpr char16_t kSessionItem2[] = u"VelaWebProtection";
inline constexpr char16_t kSessionItem3[] = u"WebProtectionDefs";
// The component whose full download the handler asks for.
inline constexpr char16_t kDefinitionsComponent[] = u"WebProtectionDefs";
// The form-data component, as the engine names it in key 119.
inline constexpr char16_t kFormDataComponentId[] = u"{FF3D8359-103B-1175-AD36-D479E4BBE107}";

// VelaKupe.so, reached only through GetFactory and GetObjectCount.
class HandlerLibrary {
 public:
  HandlerLibrary() = default;
  // Unloads the library when GetObjectCount says it may; otherwise it stays
  // loaded until the process ends, as the engine would keep it.
  ~HandlerLibrary();
  HandlerLibrary(const HandlerLibrary&) = delete;
  HandlerLibrary& operator=(const HandlerLibrary&) = delete;

  // Loads the library at `path` and resolves both exports.
  bool Load(const std::string& path, std::string* problem);
  // A new handler: GetFactory(kHandlerClassId), CreateInstance for
  // kSessionEventSinkId, the factory released. The failing result otherwise.
  Result NewHandler(RefPtr<ISessionEventSink>* handler, std::string* problem);
  // The library's live objects (GetObjectCount).
  uint32_t ObjectCount() const;

 private:
  platform::DynamicModule module_;
  GetFactoryFunction getFactory_ = nullptr;
  GetObjectCountFunction getObjectCount_ = nullptr;
};

// What one session consists of. The events are 11, 12, [12 of the form-data
// component], 14, 10, 15; `update` runs between the 12s and 14.
struct SessionPlan {
  std::string kind = "session";  // "session" or "follow-up", for the record
  uint32_t number = 1;           // the session number under key 126
  bool withCallback = true;      // the callback under key 125 of event 11
  std::string formDataFile;      // delivered with a form-data event 12 when set
  int64_t cancelAfterMs = -1;    // Cancel this long after the start when >= 0
  // The engine's update of the loose files; returns what it did.
  std::function<nlohmann::ordered_json()> update;
};

struct SessionOutcome {
  // kind, number, handler, events [{code, label, result, milliseconds,
  // status, updateList, written}], update, cancel, callback.
  nlohmann::ordered_json record;
  bool handlerCreated = false;
  bool failed = false;                 // an event's result was negative
  std::string failure;                 // the first negative result, in words
  bool fullDownloadRequested = false;  // an update list named kDefinitionsComponent
};

// Plays `plan` with a new handler of `library` and releases the handler.
SessionOutcome PlaySession(HandlerLibrary* library, const SessionPlan& plan);

// "0x8000FFFF" and a few words on what the result means ("" when unknown).
std::string ResultHex(Result r);
std::string ResultMeaning(Result r);

}  // namespace vela::kupe

#endif  // VELA_TOOLS_KUPE_SESSION_SESSION_PLAYER_H_
