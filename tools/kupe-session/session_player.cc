/*
 * Plays one planned update session against a handler taken from a loaded library and records the
 * outcome as ordered JSON. PlaySession obtains the handler, a temporary SessionRun sends it the
 * event sequence, and the handler is then released before the library's object count is read. Each
 * event travels in a fresh container, while the item container and the callback last for the whole
 * SessionRun. CancelTimer may call into the handler from a second thread while an event is being
 * handled, so the handler has to outlive the timer. What the handler writes into an event is found
 * by comparing the container's keys before and after the call.
 */
#include "session_player.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "engine_objects.h"
#include "platform/unicode.h"
#include "vela/value_bag.h"

namespace vela::kupe {

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The steady clock keeps intervals correct when the system time is changed during a session, and
// the double keeps fractions of a millisecond.
double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Keys probed in a container of the handler's making.
constexpr uint32_t kKeysProbed = 1024;

// The text at `key`: a text value or a text object.
bool TextAt(IValueBag* bag, uint32_t key, std::string* text) {
  int64_t length = 0;
  // The upper bound keeps length + 1, the room for the terminator, within the uint32_t passed to
  // GetString. A length of 5 gives a buffer of 6 units.
  if (bag->GetStringLength(key, &length) && length >= 0 && length < 0x7FFFFFFF) {
    std::u16string buffer(static_cast<size_t>(length) + 1, u'\0');
    if (!bag->GetString(key, buffer.data(), static_cast<uint32_t>(buffer.size()))) return false;
    // Cuts the buffer at the first null, which drops the spare terminator and anything behind an
    // embedded null.
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    *text = platform::Utf16ToUtf8(buffer);
    return true;
  }
  // No usable text length, so the value is tried as an object that carries text. On failure *text
  // keeps what it had.
  RefPtr<IUnknownBase> object;
  std::u16string objectText;
  if (!bag->GetObject(key, object.Put()) || !TextOfObject(object.get(), &objectText)) return false;
  *text = platform::Utf16ToUtf8(objectText);
  return true;
}

// Returns an empty reference both when there is no object under the key and when the object is not
// a container, so callers need a single test. A failed query resets `inner`, whatever the call
// left in it.
RefPtr<IValueBag> ContainerAt(IValueBag* bag, uint32_t key) {
  RefPtr<IUnknownBase> object;
  RefPtr<IValueBag> inner;
  if (bag->GetObject(key, object.Put()) && object) {
    if (Failed(object->QueryInterface(kValueBagInterfaceId, inner.PutVoid()))) inner.Reset();
  }
  return inner;
}

// The handler status under key 901: component text 0, handler text 1,
// status 2, handler error code 4, result 5; any other key as it stands.
json DecodeStatus(IValueBag* event) {
  RefPtr<IValueBag> status = ContainerAt(event, kHandlerStatusKey);
  // Keeps the raw value under "unreadable", a name the report prints as it stands, so a status of
  // another shape is still visible.
  if (!status) return {{"unreadable", ValueToJson(event, kHandlerStatusKey)}};
  json decoded = json::object();
  std::string text;
  uint32_t number = 0;
  // A key that cannot be read adds no field, which keeps a missing value apart from a stored 0.
  if (TextAt(status.get(), 0, &text)) decoded["component"] = text;
  if (TextAt(status.get(), 1, &text)) decoded["handler"] = text;
  if (status->GetNumber(2, &number)) decoded["status"] = number;
  if (status->GetNumber(4, &number)) decoded["handlerErrorCode"] = number;
  if (status->GetNumber(5, &number)) decoded["result"] = ResultHex(static_cast<Result>(number));
  const uint32_t count = status->GetCount();
  uint32_t seen = 0;
  // Stops as soon as as many keys were found as the container counts, or at the probing limit.
  // With keys 0, 1, 2 and 9 the count is 4, and the loop ends after key 9, having added "key9".
  for (uint32_t key = 0; key < kKeysProbed && seen < count; ++key) {
    if (!status->HasValue(key)) continue;
    ++seen;
    if (key != 0 && key != 1 && key != 2 && key != 4 && key != 5) {
      decoded["key" + std::to_string(key)] = ValueToJson(status.get(), key);
    }
  }
  return decoded;
}

// The component names of the update list under key 124 (value 0, a list of
// texts under 0, 1, 2, ...); the raw value when it is not of that shape.
json DecodeUpdateList(IValueBag* event, bool* namesDefinitions) {
  RefPtr<IValueBag> list = ContainerAt(event, kUpdateListKey);
  // The names sit two containers deep: the list under the event's key, then the container under
  // its value 0. If either is missing, `names` is empty.
  RefPtr<IValueBag> names = list ? ContainerAt(list.get(), 0) : RefPtr<IValueBag>();
  if (!names) return {{"unreadable", ValueToJson(event, kUpdateListKey)}};
  json decoded = json::array();
  const uint32_t count = names->GetCount();
  uint32_t seen = 0;
  const std::string wanted = platform::Utf16ToUtf8(kDefinitionsComponent);
  for (uint32_t key = 0; key < kKeysProbed && seen < count; ++key) {
    if (!names->HasValue(key)) continue;
    ++seen;
    std::string text;
    // An entry that is not text goes in as its raw value, so the array still has one element for
    // each key found.
    if (!TextAt(names.get(), key, &text)) {
      decoded.push_back(ValueToJson(names.get(), key));
      continue;
    }
    // The flag is set but not cleared here, so the caller has to start it at false.
    if (text == wanted) *namesDefinitions = true;
    decoded.push_back(text);
  }
  return decoded;
}

// Calls Cancel on the handler from its own thread `delayMs` after `start`,
// unless the session is over by then.
class CancelTimer {
 public:
  // The handler pointer is borrowed. A negative delay means no cancel is planned, and no thread is
  // started.
  CancelTimer(ISessionEventSink* handler, int64_t delayMs, Clock::time_point start)
      : handler_(handler), delayMs_(delayMs), start_(start) {
    if (delayMs_ < 0) return;
    // The session starts once the timer waits, so that even a delay of 0
    // falls into it.
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    // Run sets armed_ while holding the mutex and gives the mutex up on entering its timed wait,
    // so this wait cannot end before the timer has got that far.
    wake_.wait(lock, [this] { return armed_; });
  }
  // Destroying a joinable std::thread ends the process, so the join must also happen when Play is
  // left by an exception. After an explicit Finish this second call finds nothing to join.
  ~CancelTimer() { Finish(); }

  // Stops waiting and returns what happened (null when no cancel was planned).
  json Finish() {
    {
      // Setting over_ under the mutex closes the gap between Run testing it and going to sleep, in
      // which the notification would be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
    }
    wake_.notify_all();
    // Joined without holding the mutex, because Run takes it again after Cancel returns. A Cancel
    // already under way is waited for.
    if (thread_.joinable()) thread_.join();
    if (delayMs_ < 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // A record that is still null means Run left before calling Cancel. With a delay of 500 ms and
    // a session over after 200, the result says called: false.
    return record_.is_null() ? json{{"afterMs", delayMs_}, {"called", false}} : record_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    armed_ = true;
    wake_.notify_all();
    // The due time counts from the session's start, so the time taken to start the thread does not
    // add to the delay.
    const Clock::time_point due = start_ + std::chrono::milliseconds(delayMs_);
    if (wake_.wait_until(lock, due, [this] { return over_; })) return;
    // Cancel runs without the mutex, so Finish can set over_ meanwhile and then wait in the join.
    lock.unlock();
    const double at = MillisecondsSince(start_);
    const Result r = handler_->Cancel();
    lock.lock();
    record_ = {{"afterMs", delayMs_}, {"called", true}, {"atMilliseconds", at}, {"result", ResultHex(r)}};
  }

  ISessionEventSink* handler_;
  const int64_t delayMs_;
  const Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool armed_ = false;
  bool over_ = false;
  json record_;
  std::thread thread_;
};

// One step of the sequence. `label` goes into the record and failure text, and `formData` makes
// NewEvent add the component id and the delivered file.
struct PlannedEvent {
  int32_t code;
  const char* label;
  bool formData = false;
};

// Refers to the plan, the outcome and the handler without owning them, so all three must outlive
// it.
class SessionRun {
 public:
  SessionRun(ISessionEventSink* handler, const SessionPlan& plan, SessionOutcome* outcome)
      : handler_(handler), plan_(plan), outcome_(outcome) {
    items_->SetString(2, kSessionItem2);
    items_->SetString(3, kSessionItem3);
  }

  // A failed event does not stop the sequence: the later events and the update still run, and Send
  // notes the first failure.
  void Play() {
    const Clock::time_point start = Clock::now();
    CancelTimer cancel(handler_, plan_.cancelAfterMs, start);
    json events = json::array();
    events.push_back(Send({kEventSessionStart, "session start"}));
    events.push_back(Send({kEventPreUpdate, "pre-update"}));
    if (!plan_.formDataFile.empty()) {
      events.push_back(Send({kEventPreUpdate, "pre-update of the form data", true}));
    }
    json update;
    // Runs after the pre-update events and before the post-update event. Without an update
    // function `update` stays null and no field is recorded.
    if (plan_.update) update = plan_.update();
    events.push_back(Send({kEventPostUpdate, "post-update"}));
    events.push_back(Send({kEventComponentSync, "component sync"}));
    events.push_back(Send({kEventPostSession, "post-session"}));
    outcome_->record["events"] = std::move(events);
    if (!update.is_null()) outcome_->record["update"] = std::move(update);
    // Taken before Finish, which may have to wait for a running Cancel that is not part of the
    // session's time.
    outcome_->record["milliseconds"] = MillisecondsSince(start);
    if (json c = cancel.Finish(); !c.is_null()) outcome_->record["cancel"] = std::move(c);
    // Null means no callback was offered, while an empty list means it was offered and not called.
    // The report words the two differently.
    outcome_->record["callback"] = plan_.withCallback ? callback_->Calls() : json(nullptr);
  }

 private:
  RefPtr<EngineValueBag> NewEvent(const PlannedEvent& planned, std::set<uint32_t>* given) {
    RefPtr<EngineValueBag> event = EngineValueBag::New();
    event->SetObject(kSessionItemsKey, items_.get());
    if (planned.code == kEventSessionStart) {
      if (plan_.withCallback) event->SetObject(kSessionCallbackKey, callback_.get());
      event->SetNumber(kSessionNumberKey, plan_.number);
    }
    if (planned.formData) {
      event->SetString(kComponentIdKey, kFormDataComponentId);
      event->SetString(kDeliveredFileKey, platform::Utf8ToUtf16(plan_.formDataFile).c_str());
    }
    // Must come after the last Set call, since Send takes any key missing from `given` for the
    // handler's work.
    for (uint32_t key : event->Keys()) given->insert(key);
    return event;
  }

  json Send(const PlannedEvent& planned) {
    std::set<uint32_t> given;
    RefPtr<EngineValueBag> event = NewEvent(planned, &given);
    const Clock::time_point start = Clock::now();
    // The clock is read directly around this call, so building the container and decoding the
    // answer are not counted.
    const Result r = handler_->OnEvent(planned.code, event.get());
    const double ms = MillisecondsSince(start);

    json record = {
        {"code", planned.code}, {"label", planned.label}, {"result", ResultHex(r)}, {"milliseconds", ms}};
    if (!ResultMeaning(r).empty()) record["meaning"] = ResultMeaning(r);
    // Keeps the first failure as the session's reason. Later ones still show in their own event
    // records.
    if (Failed(r) && !outcome_->failed) {
      outcome_->failed = true;
      outcome_->failure = "event " + std::to_string(planned.code) + " (" + planned.label + ") of " + plan_.kind +
                          " " + std::to_string(plan_.number) + " returned " + ResultHex(r) +
                          (ResultMeaning(r).empty() ? "" : " (" + ResultMeaning(r) + ")");
    }
    json written = json::object();
    for (uint32_t key : event->Keys()) {
      // A key that was there at the start is skipped, even if the handler gave it a new value.
      if (given.count(key) != 0) continue;
      if (key == kHandlerStatusKey) {
        record["status"] = DecodeStatus(event.get());
      } else if (key == kUpdateListKey) {
        bool names = false;
        record["updateList"] = DecodeUpdateList(event.get(), &names);
        if (names) outcome_->fullDownloadRequested = true;
      } else {
        written[std::to_string(key)] = ValueToJson(event.get(), key);
      }
    }
    if (!written.empty()) record["written"] = std::move(written);
    return record;
  }

  ISessionEventSink* handler_;
  const SessionPlan& plan_;
  SessionOutcome* outcome_;
  RefPtr<EngineValueBag> items_ = EngineValueBag::New();
  RefPtr<EngineSessionCallback> callback_ = EngineSessionCallback::New();
};

}  // namespace

bool HandlerLibrary::Load(const std::string& path, std::string* problem) {
  if (!module_.Load(path)) {
    *problem = "cannot load " + path + ": " + module_.loadErrorText();
    return false;
  }
  getFactory_ = reinterpret_cast<GetFactoryFunction>(module_.Resolve(kGetFactoryExport));
  getObjectCount_ = reinterpret_cast<GetObjectCountFunction>(module_.Resolve(kGetObjectCountExport));
  // Both exports are required. When both are missing, the message names the factory export.
  if (getFactory_ == nullptr || getObjectCount_ == nullptr) {
    *problem =
        path + " lacks the export " + (getFactory_ == nullptr ? kGetFactoryExport : kGetObjectCountExport);
    module_.Unload();
    return false;
  }
  return true;
}

Result HandlerLibrary::NewHandler(RefPtr<ISessionEventSink>* handler, std::string* problem) {
  IComponentFactory* raw = nullptr;
  Result r = getFactory_(&kHandlerClassId, &raw);
  // Adopt takes over the reference GetFactory handed out, so the factory is released on every way
  // out of this method.
  RefPtr<IComponentFactory> factory = RefPtr<IComponentFactory>::Adopt(raw);
  if (Failed(r) || !factory) {
    *problem = "GetFactory returned " + ResultHex(r);
    // Success with a null pointer is turned into kEPointer, so the caller gets a failing result
    // along with the message.
    return Failed(r) ? r : kEPointer;
  }
  r = factory->CreateInstance(kSessionEventSinkId, handler->PutVoid());
  if (Failed(r) || !*handler) {
    *problem = "CreateInstance returned " + ResultHex(r);
    return Failed(r) ? r : kEPointer;
  }
  return r;
}

// The moved module lives in a heap object that is deliberately not deleted, so its destructor does
// not run and the code stays mapped. The loaded check comes first because ObjectCount calls into
// the library.
HandlerLibrary::~HandlerLibrary() {
  if (module_.IsLoaded() && ObjectCount() != 0) {
    // Objects of the library are still alive: never unmap their code.
    new platform::DynamicModule(std::move(module_));
  }
}

uint32_t HandlerLibrary::ObjectCount() const { return getObjectCount_ != nullptr ? getObjectCount_() : 0; }

SessionOutcome PlaySession(HandlerLibrary* library, const SessionPlan& plan) {
  SessionOutcome outcome;
  outcome.record = {{"kind", plan.kind}, {"number", plan.number}};
  RefPtr<ISessionEventSink> handler;
  std::string problem;
  const Result created = library->NewHandler(&handler, &problem);
  outcome.record["handler"] = ResultHex(created);
  if (Failed(created) || !handler) {
    outcome.failed = true;
    outcome.failure = "no handler for " + plan.kind + " " + std::to_string(plan.number) + ": " + problem;
    return outcome;
  }
  outcome.handlerCreated = true;
  SessionRun(handler.get(), plan, &outcome).Play();
  // The callback and item container went with the temporary SessionRun, and the handler goes here,
  // so the count below does not include this session's own reference to the handler.
  handler.Reset();
  outcome.record["objectsLeft"] = library->ObjectCount();
  return outcome;
}

// The cast prints a negative result as its eight hex digits. The text takes 10 characters and a
// terminator, which fits the 16.
std::string ResultHex(Result r) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(r));
  return text;
}

std::string ResultMeaning(Result r) {
  static const std::pair<uint32_t, const char*> kMeanings[] = {
      {0x00000001, "not staged; the session items were notified"},
      {0x80004001, "not implemented"},
      {0x80004003, "invalid pointer"},
      {0x80004005, "failed"},
      {0x8000FFFF, "unexpected failure"},
      {0x80030002, "file not found"},
      {0x80070003, "path not found"},
      {0x8007000E, "out of memory"},
      {0x80070057, "invalid argument"},
  };
  for (const auto& [code, meaning] : kMeanings) {
    if (static_cast<uint32_t>(r) == code) return meaning;
  }
  return std::string();
}

}  // namespace vela::kupe
