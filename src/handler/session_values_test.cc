// The session values against real containers and text objects of the
// framework (bkLib.so), the recording session callback standing in for the
// update engine, and the real global event client (bkGLog.so) writing into
// the event journal of a temporary state directory.
#include "handler/session_values.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/framework_client.h"
#include "component/ref_ptr.h"
#include "platform/unicode.h"
#include "testing/recording_session_callback.h"
#include "testing/test_util.h"
#include "testing/trace_capture.h"
#include "trace/message_ids.h"
#include "vela/events.h"
#include "vela/session.h"

namespace vela {
namespace {

using testing::RecordingSessionCallback;
using trace::Level;

// Differs from the codes the header lists as the functions' own failures (0x8000FFFF, 0x80070057,
// 0x8007000E, 0x80004005), so a function returning it has passed on the callback's answer.
constexpr Result kItemRefused = ResultCode(0x80040001);

// A session event as the engine hands it over: a real container of the
// framework behind a wrapper that records the keys the handler asks about,
// and can refuse to store under a key or run out of memory handing out an
// object.
class ProbeBag final : public IValueBag {
 public:
  // The counter starts at 0, so the AddRef here makes the one reference that Adopt is handed.
  // Dropping that last reference runs the delete in Release.
  static RefPtr<ProbeBag> Wrap(RefPtr<IValueBag> inner) {
    auto* bag = new ProbeBag(std::move(inner));
    bag->AddRef();
    return RefPtr<ProbeBag>::Adopt(bag);
  }

  // Hands out the wrapper itself and not the inner container, so calls made through the queried
  // pointer are still recorded. The AddRef gives the caller a reference of its own.
  Result QueryInterface(const Guid& iid, void** out) override {
    if (iid != kValueBagInterfaceId && iid != kBaseInterfaceId) {
      *out = nullptr;
      return kFwNoInterface;
    }
    *out = static_cast<IValueBag*>(this);
    AddRef();
    return kFwSuccess;
  }
  uint64_t AddRef() override { return ++refs_; }
  uint64_t Release() override {
    // The count is copied first because refs_ no longer exists once the object has deleted itself.
    const uint64_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  uint32_t GetCount() override { return inner_->GetCount(); }
  // The five reading methods go through Ask, so a key counts as asked about even when the
  // container holds nothing under it. GetCount and the setters leave no record.
  bool HasValue(uint32_t key) override { return Ask(key)->HasValue(key); }
  bool GetStringLength(uint32_t key, int64_t* length) override {
    return Ask(key)->GetStringLength(key, length);
  }
  bool GetObject(uint32_t key, IUnknownBase** out) override {
    // Thrown before Ask, so the key of the failing read does not appear in asked.
    if (outOfMemoryOnObject) throw std::bad_alloc();
    return Ask(key)->GetObject(key, out);
  }
  bool GetString(uint32_t key, char16_t* buffer, uint32_t capacity) override {
    return Ask(key)->GetString(key, buffer, capacity);
  }
  bool GetNumber(uint32_t key, uint32_t* value) override { return Ask(key)->GetNumber(key, value); }
  bool SetObject(uint32_t key, IUnknownBase* object) override {
    // A refused key answers false without touching the inner container. Only SetObject looks at
    // refused; the text, number and flag setters pass straight through.
    return refused.count(key) == 0 && inner_->SetObject(key, object);
  }
  bool SetString(uint32_t key, const char16_t* text) override { return inner_->SetString(key, text); }
  bool SetNumber(uint32_t key, uint32_t value) override { return inner_->SetNumber(key, value); }
  bool SetFlag(uint32_t key, uint32_t value) override { return inner_->SetFlag(key, value); }

  // Only grows over the life of the wrapper, so a test that wants to see what a single call read
  // wraps a fresh event for it.
  std::set<uint32_t> asked;
  std::set<uint32_t> refused;
  bool outOfMemoryOnObject = false;

 private:
  explicit ProbeBag(RefPtr<IValueBag> inner) : inner_(std::move(inner)) {}
  // Private, so the object can only live on the heap and go away through Release; an instance on
  // the stack would not compile.
  ~ProbeBag() = default;
  IValueBag* Ask(uint32_t key) {
    asked.insert(key);
    return inner_.get();
  }

  uint64_t refs_ = 0;
  RefPtr<IValueBag> inner_;
};

// The engine's callback refusing to mark or notify one item; every call
// still reaches the recording callback behind it.
class RefusingCallback final : public ISessionCallback {
 public:
  // The recorder is kept as a plain pointer without a reference, so it must outlive this object.
  // The tests pass the fixture's callback_, which outlasts their local variables.
  RefusingCallback(RecordingSessionCallback* recorder, std::u16string refusedItem)
      : recorder_(recorder), refusedItem_(std::move(refusedItem)) {}

  // Answers no interface at all, so the tests put this object directly into
  // HandlerState::sessionCallback instead of sending it through an event.
  Result QueryInterface(const Guid&, void** out) override {
    *out = nullptr;
    return kFwNoInterface;
  }
  uint64_t AddRef() override { return 1; }  // lives on the test's stack
  // The fixed count means that a RefPtr letting go never deletes the object, which belongs to the
  // stack frame that declared it.
  uint64_t Release() override { return 1; }
  Result SetProductValue(uint32_t n, const char16_t* p, const char16_t* v, uint64_t value) override {
    return recorder_->SetProductValue(n, p, v, value);
  }
  Result Reserved1() override { return recorder_->Reserved1(); }
  Result Reserved2() override { return recorder_->Reserved2(); }
  Result SetItemCode(uint32_t n, const char16_t* item, uint32_t code) override {
    // Recorded before the refusal is decided, so calls also lists the refused item and the order
    // of attempts can be checked. The comparison below is by content, as refusedItem_ is a string
    // object.
    const Result r = recorder_->SetItemCode(n, item, code);
    return item == refusedItem_ ? kItemRefused : r;
  }
  Result Reserved3() override { return recorder_->Reserved3(); }
  Result Reserved4() override { return recorder_->Reserved4(); }
  Result Reserved5() override { return recorder_->Reserved5(); }
  Result NotifyItem(uint32_t n, const char16_t* item) override {
    // Same order as in SetItemCode: the refused notification is still in the recorder's list, and
    // only the returned result changes.
    const Result r = recorder_->NotifyItem(n, item);
    return item == refusedItem_ ? kItemRefused : r;
  }

 private:
  RecordingSessionCallback* recorder_;
  std::u16string refusedItem_;
};

// Probes keys 0 to 999 one by one, which covers the keys the header names (124 and 901) but would
// not show a key of 1000 or more. On a ProbeBag it would mark all of these keys as asked.
std::set<uint32_t> Keys(IValueBag* bag) {
  std::set<uint32_t> keys;
  for (uint32_t key = 0; key < 1000; ++key) {
    if (bag->HasValue(key)) keys.insert(key);
  }
  return keys;
}

// Gives null alike for a missing key, a null object and an object that is no container. The
// query's result is dropped because the empty pointer already tells, so callers check the pointer
// before using it.
RefPtr<IValueBag> Container(IValueBag* bag, uint32_t key) {
  RefPtr<IUnknownBase> object;
  RefPtr<IValueBag> container;
  if (bag->GetObject(key, object.Put()) && object) {
    (void)object->QueryInterface(kValueBagInterfaceId, container.PutVoid());
  }
  return container;
}

// The text of the text object at `key`; "<none>" when there is none.
std::u16string TextObject(IValueBag* bag, uint32_t key) {
  RefPtr<IUnknownBase> object;
  RefPtr<ITextObject> text;
  // The checks run from left to right: the object is queried only when it was read and is not
  // null. A marker is returned instead of an empty text because an empty text is a legitimate
  // stored value.
  if (!bag->GetObject(key, object.Put()) || !object ||
      Failed(object->QueryInterface(kTextObjectInterfaceId, text.PutVoid())) || !text) {
    return u"<none>";
  }
  return text->GetText();
}

uint32_t Number(IValueBag* bag, uint32_t key) {
  // Preset to a value no case expects, so a failed read is not mistaken for a stored 0.
  // EXPECT_TRUE reports the key and lets the caller go on.
  uint32_t value = 0xDEADBEEF;
  EXPECT_TRUE(bag->GetNumber(key, &value)) << "key " << key;
  return value;
}

// Also checks the argument's type and presence: std::get throws for another type and at() for an
// index out of range, and either one fails the running test.
uint32_t Arg32(const trace::Message& m, size_t i) { return std::get<uint32_t>(m.arguments.at(i)); }
std::u16string ArgText(const trace::Message& m, size_t i) {
  return std::get<std::u16string>(m.arguments.at(i));
}

class SessionValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without the framework each
    // test stops here with the directory named and does not go on to use null containers.
    ASSERT_TRUE(BindFramework()) << "bkLib.so in " << testing::ModuleDir();
    ASSERT_TRUE(CreateValueBag()) << "the framework creates no value containers";
  }

  static RefPtr<IValueBag> NewBag() {
    RefPtr<IValueBag> bag = CreateValueBag();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(bag);
    return bag;
  }

  // An event carrying the session-items value with texts 2 and 3.
  static RefPtr<IValueBag> ItemsEvent(const std::u16string& text2, const std::u16string& text3) {
    // Builds two levels: the event holds a container under kSessionItemsKey, and that container
    // holds the texts under keys 2 and 3.
    RefPtr<IValueBag> event = NewBag();
    RefPtr<IValueBag> items = NewBag();
    EXPECT_TRUE(items->SetString(2, text2.c_str()));
    EXPECT_TRUE(items->SetString(3, text3.c_str()));
    EXPECT_TRUE(event->SetObject(kSessionItemsKey, items.get()));
    return event;
  }

  // The same with the session callback and number of an event 11.
  RefPtr<IValueBag> SessionEvent(const std::u16string& text2, const std::u16string& text3) {
    RefPtr<IValueBag> event = ItemsEvent(text2, text3);
    EXPECT_TRUE(event->SetObject(kSessionCallbackKey, callback_.get()));
    EXPECT_TRUE(event->SetNumber(kSessionNumberKey, 77));
    return event;
  }

  // The state after an event 11 that gave the callback and both texts.
  void StartSession(const std::u16string& text2 = u"item2", const std::u16string& text3 = u"item3") {
    // Writes the state directly instead of going through CaptureSessionProperties, so the marking
    // and notifying tests do not depend on the capture working.
    state_.sessionText2 = text2;
    state_.sessionText3 = text3;
    state_.sessionCallback = RefPtr<ISessionCallback>(callback_.get());
    state_.sessionNumber = 77;
  }

  // The text argument of the handler's first information trace `number`.
  std::u16string InfoText(uint16_t number) const {
    const auto found = traces_.Find(trace::ids::kHandler, number, Level::kInformation);
    // Returns a marker when nothing was traced, so the caller's comparison fails readably instead
    // of indexing an empty result. Only the first match counts when there are several.
    return found.empty() ? u"<no trace>" : ArgText(found[0], 0);
  }

  // Must be declared before stateEnv_, whose initializer uses its path. Members are destroyed in
  // reverse, so the variable's guard goes first and the directory after it.
  testing::TempDir stateDir_;
  testing::ScopedEnv stateEnv_{"VELA_STATE_DIR", stateDir_.path()};
  // Declared before state_ so that state_, which may hold the same callback, is destroyed while
  // this reference still exists.
  RefPtr<RecordingSessionCallback> callback_ =
      RefPtr<RecordingSessionCallback>::Adopt(RecordingSessionCallback::New());
  HandlerState state_;
  // Collects over the whole test, so the tests that loop over cases clear messages before each
  // case; otherwise the counts of one row would include the rows before it.
  testing::TraceCapture traces_;
};

// --- CaptureSessionProperties ---

TEST_F(SessionValuesTest, EventElevenGivesTextsCallbackAndNumber) {
  RefPtr<IValueBag> event = SessionEvent(u"component item", u"product item");
  EXPECT_EQ(CaptureSessionProperties(state_, kEventSessionStart, event.get()), kOk);
  EXPECT_EQ(state_.sessionText2, u"component item");
  EXPECT_EQ(state_.sessionText3, u"product item");
  // Compared as ISessionCallback pointers, the type the state holds, to show that it is the very
  // object put into the event.
  EXPECT_EQ(state_.sessionCallback.get(), static_cast<ISessionCallback*>(callback_.get()));
  EXPECT_EQ(state_.sessionNumber, 77u);
  // The trace numbers run against the text numbers: 99 carries text 3 and 100 carries text 2.
  EXPECT_EQ(InfoText(99), u"product item");
  EXPECT_EQ(InfoText(100), u"component item");
  EXPECT_EQ(traces_.Find(trace::ids::kHandler, 102, Level::kInformation).size(), 1u);
  EXPECT_EQ(traces_.Find(trace::ids::kHandler, 104, Level::kInformation).size(), 1u);
  // Trace 105 carries the result of the whole capture, here 0; MissingItemsStillTakeTheCallback
  // finds 0x8000FFFF in the same place.
  EXPECT_EQ(Arg32(traces_.Find(trace::ids::kHandler, 105, Level::kInformation).at(0), 0), 0u);
}

TEST_F(SessionValuesTest, OtherCodesNeverLookAtCallbackOrNumber) {
  // The event does carry a callback and a number, so their absence from the state afterwards is
  // due to the code and not to missing values.
  auto event = ProbeBag::Wrap(SessionEvent(u"a", u"b"));
  EXPECT_EQ(CaptureSessionProperties(state_, kEventPreUpdate, event.get()), kOk);
  EXPECT_EQ(event->asked, std::set<uint32_t>({kSessionItemsKey}));
  EXPECT_FALSE(state_.sessionCallback);
  // The number a state holds as long as no session number was taken, so it can be told apart from
  // a session 0.
  EXPECT_EQ(state_.sessionNumber, 0xFFFFFFFFu);
  EXPECT_EQ(state_.sessionText2, u"a");
}

TEST_F(SessionValuesTest, TextsAreReadWhileEmptyAndThenKept) {
  // An event without the items value leaves them to the next one.
  EXPECT_EQ(CaptureSessionProperties(state_, kEventPreUpdate, NewBag().get()), kEUnexpected);
  EXPECT_TRUE(state_.sessionText2.empty());
  EXPECT_EQ(CaptureSessionProperties(state_, kEventPreUpdate, ItemsEvent(u"first2", u"first3").get()), kOk);

  auto later = ProbeBag::Wrap(SessionEvent(u"later2", u"later3"));
  EXPECT_EQ(CaptureSessionProperties(state_, kEventSessionStart, later.get()), kOk);
  // With the texts already held, the items value is not even asked for, and skipping it counts as
  // success: the result above is 0.
  EXPECT_EQ(later->asked.count(kSessionItemsKey), 0u);
  EXPECT_EQ(state_.sessionText2, u"first2");
  EXPECT_EQ(state_.sessionText3, u"first3");
  // The callback is taken once: a second event 11 does not look again.
  auto again = ProbeBag::Wrap(SessionEvent(u"x", u"y"));
  EXPECT_EQ(CaptureSessionProperties(state_, kEventSessionStart, again.get()), kOk);
  // Texts and callback are both held by now, so neither read is due and the event is not touched
  // at all.
  EXPECT_TRUE(again->asked.empty());
}

TEST_F(SessionValuesTest, MissingItemsStillTakeTheCallback) {
  RefPtr<IValueBag> event = NewBag();
  ASSERT_TRUE(event->SetObject(kSessionCallbackKey, callback_.get()));
  ASSERT_TRUE(event->SetNumber(kSessionNumberKey, 5));
  // The failure of the items read is returned at the end, yet the callback and number that come
  // after it in the same event are still taken.
  EXPECT_EQ(CaptureSessionProperties(state_, kEventSessionStart, event.get()), kEUnexpected);
  EXPECT_EQ(traces_.Find(trace::ids::kHandler, 97, Level::kError).size(), 1u);
  EXPECT_TRUE(state_.sessionCallback);
  EXPECT_EQ(state_.sessionNumber, 5u);
  EXPECT_EQ(Arg32(traces_.Find(trace::ids::kHandler, 105, Level::kInformation).at(0), 0), 0x8000FFFFu);
}

TEST_F(SessionValuesTest, MissingValuesOfEventElevenAreEachTraced) {
  struct Case {
    const char* name;
    RefPtr<IValueBag> event;  // null: no event at all
    std::vector<uint16_t> errors;
  };
  // A plain container under the callback key. It is present but does not pass as a session
  // callback, and must give the same error 101 as a missing one. No number is set either, hence
  // 103.
  RefPtr<IValueBag> notACallback = ItemsEvent(u"a", u"b");
  ASSERT_TRUE(notACallback->SetObject(kSessionCallbackKey, NewBag().get()));
  const Case cases[] = {
      {"no callback and no number", ItemsEvent(u"a", u"b"), {101, 103}},
      {"an object that is no callback", notACallback, {101, 103}},
      {"no event", RefPtr<IValueBag>(), {97, 101, 103}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each row, since texts or a callback kept from one row would suppress the
    // reads the next row is about.
    HandlerState state;
    traces_.messages.clear();
    EXPECT_EQ(CaptureSessionProperties(state, kEventSessionStart, c.event.get()), kEUnexpected);
    EXPECT_FALSE(state.sessionCallback);
    EXPECT_EQ(state.sessionNumber, 0xFFFFFFFFu);
    // Gathers the error numbers under all identifiers in the order they were traced, so the
    // comparison also catches an extra error or a changed order. Without an event the three reads
    // fail one after another: 97, 101, 103.
    std::vector<uint16_t> errors;
    for (const trace::Message& m : traces_.messages) {
      if (m.level == Level::kError) errors.push_back(m.number);
    }
    EXPECT_EQ(errors, c.errors);
  }
}

TEST_F(SessionValuesTest, ItemTextsMustFitTheirBuffer) {
  // The limit from both sides: 259 characters and the terminating zero fill the 260 exactly, while
  // 260 characters would need 261.
  const std::u16string longest(kSessionTextChars - 1, u'x');
  const std::u16string tooLong(kSessionTextChars, u'x');
  struct Case {
    std::u16string text2, text3;
    Result result;
  } cases[] = {
      {longest, u"3", kOk},
      {tooLong, u"3", kEUnexpected},
      {u"2", tooLong, kEUnexpected},
      {u"", u"", kOk},
  };
  for (const Case& c : cases) {
    // A number that tells the rows apart without printing the long texts: 259 and 1 characters
    // give 259001, 1 and 260 give 1260.
    SCOPED_TRACE(c.text2.size() * 1000 + c.text3.size());
    HandlerState state;
    traces_.messages.clear();
    EXPECT_EQ(CaptureSessionProperties(state, kEventPreUpdate, ItemsEvent(c.text2, c.text3).get()), c.result);
    if (c.result == kOk) {
      // In the row with two empty texts the read succeeds with 0, although the state looks the
      // same afterwards as one that has read nothing.
      EXPECT_EQ(state.sessionText2, c.text2);
      EXPECT_EQ(state.sessionText3, c.text3);
    } else {
      // Neither text is kept: both are read again with the next event.
      EXPECT_EQ(traces_.Find(trace::ids::kHandler, 98, Level::kError).size(), 1u);
      EXPECT_TRUE(state.sessionText2.empty());
      EXPECT_TRUE(state.sessionText3.empty());
    }
  }
}

TEST_F(SessionValuesTest, OutOfMemoryIsReportedAsAnException) {
  auto event = ProbeBag::Wrap(SessionEvent(u"a", u"b"));
  // Makes the wrapper throw std::bad_alloc out of GetObject, in the middle of the capture. The
  // capture must turn it into a result, because an exception that escaped would fail the test.
  event->outOfMemoryOnObject = true;
  EXPECT_EQ(CaptureSessionProperties(state_, kEventSessionStart, event.get()), kEOutOfMemory);
  const auto reports = traces_.Find(trace::ids::kExceptionReport, 12, Level::kError);
  ASSERT_EQ(reports.size(), 1u);
  // rfind with position 0 compares the beginning only, so the report must start with this text
  // while whatever follows the parenthesis is left open.
  EXPECT_EQ(ArgText(reports[0], 0).rfind(u"std::bad_alloc in VelaKupeHandler(", 0), 0u);
  const auto message = traces_.Find(trace::ids::kHandler, 106, Level::kError);
  ASSERT_EQ(message.size(), 1u);
  EXPECT_EQ(ArgText(message[0], 0), u"std::bad_alloc");
  // The body stopped where memory ran out.
  EXPECT_FALSE(state_.sessionCallback);
  // The closing result trace is missing here, whereas a capture whose reads merely fail still
  // writes it.
  EXPECT_EQ(traces_.Count(trace::ids::kHandler, 105), 0u);
}

// --- ReportStatus and MarkSessionItems ---

TEST_F(SessionValuesTest, StatusHoldsTheNamesTheCodeAndWhatIsNotZero) {
  // The keys are the exact set expected in the status container: 0 and 1 for the names and 4 for
  // the handler error code in each row, 2 only for a status other than 0, 5 only for a result
  // other than 0. Status 4 with result 0 thus gives 0, 1, 2, 4.
  struct Case {
    uint32_t status;
    Result result;
    std::set<uint32_t> keys;
  } cases[] = {
      {0, 0, {0, 1, 4}},
      {7, ResultCode(0x80030002), {0, 1, 2, 4, 5}},
      {4, 0, {0, 1, 2, 4}},
      {0, kEUnexpected, {0, 1, 4, 5}},
  };
  // Set to a code other than 0 so that the value under key 4, read below as 2023, is seen to come
  // from the state.
  state_.handlerErrorCode = kErrUnpack;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RefPtr<IValueBag> event = NewBag();
    EXPECT_EQ(ReportStatus(state_, event.get(), c.status, c.result, false), kOk);
    EXPECT_EQ(Keys(event.get()), std::set<uint32_t>({kHandlerStatusKey}));
    RefPtr<IValueBag> status = Container(event.get(), kHandlerStatusKey);
    ASSERT_TRUE(status);
    EXPECT_EQ(Keys(status.get()), c.keys);
    EXPECT_EQ(TextObject(status.get(), 0), u"WebProtectionDefs");
    EXPECT_EQ(TextObject(status.get(), 1), u"Vela KupeHandler");
    EXPECT_EQ(Number(status.get(), 4), 2023u);
    if (c.status != 0) {
      EXPECT_EQ(Number(status.get(), 2), c.status);
    }
    if (c.result != 0) {
      EXPECT_EQ(Number(status.get(), 5), static_cast<uint32_t>(c.result));
    }
  }
  // With markItems false the engine's callback is left alone.
  EXPECT_TRUE(callback_->calls.empty());
}

TEST_F(SessionValuesTest, StatusIsAttachedOnlyAfterTheItemsWereMarked) {
  StartSession(u"item2", u"item3");
  RefPtr<IValueBag> event = NewBag();
  EXPECT_EQ(ReportStatus(state_, event.get(), 4, 0, true), kOk);
  EXPECT_TRUE(Container(event.get(), kHandlerStatusKey));
  // Marking goes text 2 first and then text 3, the reverse of the order in NotifySessionItems.
  ASSERT_EQ(callback_->calls.size(), 2u);
  EXPECT_EQ(callback_->calls[0].operation, "SetItemCode");
  EXPECT_EQ(callback_->calls[0].text, u"item2");
  EXPECT_EQ(callback_->calls[1].text, u"item3");
  for (const auto& call : callback_->calls) {
    EXPECT_EQ(call.sessionNumber, 77u);
    EXPECT_EQ(call.value, 500u);
  }
}

TEST_F(SessionValuesTest, FailedMarkingAttachesNothing) {
  struct Case {
    const char* name;
    bool callback;
    std::u16string text3;
    Result itemResult;
    Result expected;
  } cases[] = {
      {"before any event 11", false, u"item3", kOk, kEUnexpected},
      {"text 3 unknown", true, u"", kOk, kEUnexpected},
      {"the engine refuses the item", true, u"item3", kItemRefused, kItemRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerState state;
    state.sessionText2 = u"item2";
    state.sessionText3 = c.text3;
    if (c.callback) state.sessionCallback = RefPtr<ISessionCallback>(callback_.get());
    // Applies to both items, so in the last row text 2 is refused as well; the expected result is
    // the one for text 3.
    callback_->setItemCodeResult = c.itemResult;
    traces_.messages.clear();
    RefPtr<IValueBag> event = NewBag();
    EXPECT_EQ(ReportStatus(state, event.get(), 4, 0, true), c.expected);
    // The container is empty altogether, so a failed marking leaves no partial status behind
    // either.
    EXPECT_EQ(event->GetCount(), 0u);
    const auto notMarked = traces_.Find(trace::ids::kHandler, 85, Level::kError);
    ASSERT_EQ(notMarked.size(), 1u);
    EXPECT_EQ(Arg32(notMarked[0], 0), static_cast<uint32_t>(c.expected));
  }
}

TEST_F(SessionValuesTest, MarkingSkipsAnEmptyTextTwoAndIgnoresItsFailure) {
  StartSession(u"", u"item3");
  EXPECT_EQ(MarkSessionItems(state_), kOk);
  ASSERT_EQ(callback_->calls.size(), 1u);
  EXPECT_EQ(callback_->calls[0].text, u"item3");
  // An empty text 2 is traced as an error although the marking as a whole returns 0.
  EXPECT_EQ(traces_.Find(trace::ids::kHandler, 110, Level::kError).size(), 1u);

  // Text 2 is marked first; its failure alone does not decide the result.
  RefusingCallback refusing(callback_.get(), u"item2");
  // Declared after refusing, so the state drops its pointer before the callback on the stack goes
  // away.
  HandlerState state;
  state.sessionText2 = u"item2";
  state.sessionText3 = u"item3";
  state.sessionCallback = RefPtr<ISessionCallback>(&refusing);
  EXPECT_EQ(MarkSessionItems(state), kOk);
  // The recorder is shared with the first half of the test: one call from there and two from here,
  // which is why the new ones are at 1 and 2.
  ASSERT_EQ(callback_->calls.size(), 3u);
  EXPECT_EQ(callback_->calls[1].text, u"item2");
  EXPECT_EQ(callback_->calls[2].text, u"item3");
  const auto refused = traces_.Find(trace::ids::kHandler, 109, Level::kError);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(Arg32(refused[0], 0), static_cast<uint32_t>(kItemRefused));
  EXPECT_EQ(traces_.Count(trace::ids::kHandler, 111), 0u);
}

TEST_F(SessionValuesTest, StatusOnNoEventOrAnEventThatRefusesIt) {
  EXPECT_EQ(ReportStatus(state_, nullptr, 4, 0, false), kEInvalidArg);
  EXPECT_EQ(traces_.Find(trace::ids::kHandler, 84, Level::kError).size(), 1u);

  auto event = ProbeBag::Wrap(NewBag());
  // The status container can be built but not stored, which gives 0x80004005, a different result
  // from that of a null event.
  event->refused.insert(kHandlerStatusKey);
  EXPECT_EQ(ReportStatus(state_, event.get(), 4, 0, false), kEFail);
  EXPECT_EQ(traces_.Find(trace::ids::kHandler, 94, Level::kError).size(), 1u);
}

// --- NotifySessionItems ---

TEST_F(SessionValuesTest, ItemsAreNotifiedTextThreeFirstEvenWhenEmpty) {
  StartSession(u"", u"item3");
  EXPECT_EQ(NotifySessionItems(state_, NewBag().get()), kOk);
  ASSERT_EQ(callback_->calls.size(), 2u);
  EXPECT_EQ(callback_->calls[0].operation, "NotifyItem");
  EXPECT_EQ(callback_->calls[0].text, u"item3");
  EXPECT_EQ(callback_->calls[1].operation, "NotifyItem");
  // An empty text 2 is passed on as an empty string, whereas MarkSessionItems leaves it out.
  EXPECT_EQ(callback_->calls[1].text, u"");
  EXPECT_EQ(callback_->calls[1].sessionNumber, 77u);
  EXPECT_EQ(state_.handlerErrorCode, 0u);
}

TEST_F(SessionValuesTest, EachFailedNotificationSetsItsCode) {
  struct Case {
    std::u16string refused;
    Result result;
    uint32_t code;
    uint16_t trace;
  } cases[] = {
      {u"item3", kOk, kErrNotifyText3, 164},
      {u"item2", kItemRefused, kErrNotifyText2, 165},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.refused));
    RefusingCallback refusing(callback_.get(), c.refused);
    HandlerState state;
    state.sessionText2 = u"item2";
    state.sessionText3 = u"item3";
    state.sessionCallback = RefPtr<ISessionCallback>(&refusing);
    traces_.messages.clear();
    // Only the second notification decides the result: with item3 refused it is 0, and the failure
    // shows only in the handler error code and in trace 164. With item2 refused the refusal itself
    // is returned.
    EXPECT_EQ(NotifySessionItems(state, NewBag().get()), c.result);
    EXPECT_EQ(state.handlerErrorCode, c.code);
    EXPECT_EQ(traces_.Find(trace::ids::kHandler, c.trace, Level::kError).size(), 1u);
    EXPECT_EQ(Arg32(traces_.Find(trace::ids::kHandler, 166, Level::kInformation).at(0), 0),
              static_cast<uint32_t>(c.result));
  }
}

TEST_F(SessionValuesTest, NotifyingWithoutEventOrCallbackFails) {
  // The state has no callback here either, so this result shows that the event is checked first.
  EXPECT_EQ(NotifySessionItems(state_, nullptr), kEInvalidArg);
  EXPECT_EQ(state_.handlerErrorCode, static_cast<uint32_t>(kErrNotifyNoEvent));
  EXPECT_EQ(NotifySessionItems(state_, NewBag().get()), kEUnexpected);
  // The same state is used again: the later failure replaces the error code left by the earlier
  // one.
  EXPECT_EQ(state_.handlerErrorCode, static_cast<uint32_t>(kErrNotifyNoCallback));
  EXPECT_EQ(traces_.Find(trace::ids::kHandler, 163, Level::kError).size(), 1u);
  EXPECT_TRUE(callback_->calls.empty());
}

// --- RequestFullUpdate ---

TEST_F(SessionValuesTest, FullUpdateCreatesTheUpdateList) {
  RefPtr<IValueBag> event = NewBag();
  EXPECT_EQ(RequestFullUpdate(state_, event.get()), kOk);
  // Follows the nesting from the outside in: the event holds the update list under kUpdateListKey,
  // the list holds the component names under key 0, and the names are text objects numbered from
  // 0.
  RefPtr<IValueBag> list = Container(event.get(), kUpdateListKey);
  ASSERT_TRUE(list);
  EXPECT_EQ(Keys(list.get()), std::set<uint32_t>({0}));
  RefPtr<IValueBag> names = Container(list.get(), 0);
  ASSERT_TRUE(names);
  EXPECT_EQ(Keys(names.get()), std::set<uint32_t>({0}));
  EXPECT_EQ(TextObject(names.get(), 0), u"WebProtectionDefs");
  EXPECT_EQ(state_.handlerErrorCode, 0u);
  // Traces 182 and 184 appear once each when both lists had to be made; the next test finds
  // neither when both are already there.
  EXPECT_EQ(traces_.Count(trace::ids::kHandler, 182), 1u);
  EXPECT_EQ(traces_.Count(trace::ids::kHandler, 184), 1u);
  EXPECT_EQ(InfoText(188), u"WebProtectionDefs");
  EXPECT_EQ(traces_.Count(trace::ids::kHandler, 192), 1u);
}

TEST_F(SessionValuesTest, FullUpdateAppendsAfterTheNamesListed) {
  RefPtr<IValueBag> event = NewBag();
  RefPtr<IValueBag> list = NewBag();
  RefPtr<IValueBag> names = NewBag();
  ASSERT_TRUE(names->SetObject(0, CreateTextObject(u"OtherComponent").get()));
  // The name is already listed, which does not stop the request from adding it again: after keys 0
  // and 1 the new entry goes to key 2.
  ASSERT_TRUE(names->SetObject(1, CreateTextObject(u"WebProtectionDefs").get()));
  ASSERT_TRUE(list->SetObject(0, names.get()));
  ASSERT_TRUE(event->SetObject(kUpdateListKey, list.get()));

  EXPECT_EQ(RequestFullUpdate(state_, event.get()), kOk);
  // The outer container is a temporary that ends with this statement; stored keeps a reference of
  // its own to the inner one.
  RefPtr<IValueBag> stored = Container(Container(event.get(), kUpdateListKey).get(), 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(Keys(stored.get()), std::set<uint32_t>({0, 1, 2}));
  EXPECT_EQ(TextObject(stored.get(), 0), u"OtherComponent");
  EXPECT_EQ(TextObject(stored.get(), 2), u"WebProtectionDefs");
  EXPECT_EQ(traces_.Count(trace::ids::kHandler, 182), 0u);
  EXPECT_EQ(traces_.Count(trace::ids::kHandler, 184), 0u);
}

TEST_F(SessionValuesTest, FullUpdateFailures) {
  EXPECT_EQ(RequestFullUpdate(state_, nullptr), kEInvalidArg);
  EXPECT_EQ(state_.handlerErrorCode, static_cast<uint32_t>(kErrRequestNoEvent));

  // A component list that is not a container is left as it is.
  RefPtr<IValueBag> event = NewBag();
  RefPtr<IValueBag> list = NewBag();
  // A number where the component names are expected. The request must fail without replacing it,
  // which the read of the value 3 at the end of this step confirms.
  ASSERT_TRUE(list->SetNumber(0, 3));
  ASSERT_TRUE(event->SetObject(kUpdateListKey, list.get()));
  EXPECT_EQ(RequestFullUpdate(state_, event.get()), kEUnexpected);
  EXPECT_EQ(state_.handlerErrorCode, static_cast<uint32_t>(kErrListNotAContainer));
  EXPECT_EQ(traces_.Find(trace::ids::kHandler, 186, Level::kError).size(), 1u);
  EXPECT_EQ(Number(list.get(), 0), 3u);

  // An update list the event does not take back still counts as requested.
  auto refusing = ProbeBag::Wrap(NewBag());
  refusing->refused.insert(kUpdateListKey);
  EXPECT_EQ(RequestFullUpdate(state_, refusing.get()), kOk);
  // The result is 0, so this code and trace 191 are the only signs that the list did not reach the
  // event.
  EXPECT_EQ(state_.handlerErrorCode, static_cast<uint32_t>(kErrUpdateListNotStored));
  EXPECT_EQ(traces_.Find(trace::ids::kHandler, 191, Level::kError).size(), 1u);
}

// --- AnnounceDefinitionsVersion ---

std::vector<nlohmann::json> JournalLines(const std::string& path) {
  // The journal holds one JSON value per line. A line that does not parse makes parse throw, which
  // fails the test, so a half-written entry does not go unnoticed.
  std::vector<nlohmann::json> lines;
  std::istringstream in(testing::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST_F(SessionValuesTest, DefinitionsVersionReachesTheEventJournal) {
  // Asks only for success and not for 0, so any success code of the send is accepted.
  EXPECT_TRUE(Succeeded(AnnounceDefinitionsVersion(1, u"20171110.003")));
  // The pending announcement of an empty version is sent as well.
  EXPECT_TRUE(Succeeded(AnnounceDefinitionsVersion(0, u"")));

  const auto lines = JournalLines(stateDir_.Join(kEventJournalName));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["source"], "bkGLog");
  EXPECT_EQ(lines[0]["type"], "{27E24364-E5E4-406E-86DA-12EAD9A6217F}");
  // The version and the flag lie one level down: key 1 of the data holds a container with the text
  // under 0 and the flag under 1.
  EXPECT_EQ(lines[0]["data"], nlohmann::json::parse(R"({"1": {"0": "20171110.003", "1": 1}})"));
  EXPECT_EQ(lines[1]["data"], nlohmann::json::parse(R"({"1": {"0": "", "1": 0}})"));
  // Checks the messages under all identifiers and prints the offending one, so an error traced on
  // the way fails the test even though both entries arrived.
  for (const trace::Message& m : traces_.messages) EXPECT_NE(m.level, Level::kError) << m.Render();
}

TEST_F(SessionValuesTest, DefinitionsVersionWithoutTheEventClient) {
  testing::TempDir emptyFramework;
  // Takes effect only after SetUp has bound the framework, so the containers come from there while
  // the event client is looked for in an empty directory. Declared after the directory, so the
  // guard is gone before the directory is.
  testing::ScopedEnv framework("VELA_FRAMEWORK_DIR", emptyFramework.path());
  EXPECT_EQ(AnnounceDefinitionsVersion(1, u"20171110.003"), kEOutOfMemory);
  const auto noClient = traces_.Find(trace::ids::kHandler, 198, Level::kError);
  ASSERT_EQ(noClient.size(), 1u);
  // Trace 198 carries the same code that is returned, the failure of creating the client.
  EXPECT_EQ(Arg32(noClient[0], 0), 0x8007000Eu);
  EXPECT_EQ(traces_.Find(trace::ids::kGlobalEventClient, 10, Level::kError).size(), 1u);
  // The failure leaves an error report in the state directory, but no journal is started.
  EXPECT_TRUE(std::filesystem::exists(stateDir_.Join("error_reports.jsonl")));
  EXPECT_FALSE(std::filesystem::exists(stateDir_.Join(kEventJournalName)));
}

}  // namespace
}  // namespace vela
