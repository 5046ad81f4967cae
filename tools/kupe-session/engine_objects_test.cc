// The engine's containers and session callback, as the library will use them.
#include "engine_objects.h"

#include <gtest/gtest.h>

#include <string>

namespace vela::kupe {
namespace {

// An object that only counts its references.
class Counted final : public IUnknownBase {
 public:
  // Fails every query and nulls the out pointer, so a holder can keep the object but not reach any
  // other interface through it.
  Result QueryInterface(const Guid&, void** out) override {
    *out = nullptr;
    return kFwNoInterface;
  }
  // Release never deletes, so an instance can live on the stack and its count can still be read
  // after the last holder is gone.
  uint64_t AddRef() override { return ++refs; }
  uint64_t Release() override { return --refs; }
  // Starts at 1 for the test's own reference; each holder adds one, and a count back at 1 means
  // every holder has let go.
  uint64_t refs = 1;
};

TEST(EngineValueBagTest, HoldsTextsNumbersAndObjectsApart) {
  RefPtr<EngineValueBag> bag = EngineValueBag::New();
  EXPECT_TRUE(bag->SetString(2, u"VelaWebProtection"));
  EXPECT_TRUE(bag->SetNumber(126, 7));
  EXPECT_TRUE(bag->SetFlag(5, 42));
  Counted object;
  EXPECT_TRUE(bag->SetObject(125, &object));
  // The test's own reference plus the one the bag took.
  EXPECT_EQ(object.refs, 2u);
  EXPECT_EQ(bag->GetCount(), 4u);
  // The keys were stored as 2, 126, 5, 125 and come back in ascending order.
  EXPECT_EQ(bag->Keys(), (std::vector<uint32_t>{2, 5, 125, 126}));

  // A value no length can have, so the check below proves the call wrote it. The length leaves out
  // the terminating zero.
  int64_t length = -5;
  EXPECT_TRUE(bag->GetStringLength(2, &length));
  EXPECT_EQ(length, 17);
  EXPECT_FALSE(bag->GetStringLength(126, &length)) << "a number is no text";
  uint32_t number = 0;
  EXPECT_TRUE(bag->GetNumber(5, &number));
  EXPECT_EQ(number, 1u) << "a flag is 0 or 1";
  EXPECT_FALSE(bag->GetNumber(2, &number));
  IUnknownBase* out = nullptr;
  EXPECT_FALSE(bag->GetObject(2, &out));
  ASSERT_TRUE(bag->GetObject(125, &out));
  EXPECT_EQ(out, &object);
  // GetObject hands out a reference of its own (test, bag and out make 3), which the caller has to
  // release.
  EXPECT_EQ(object.refs, 3u);
  out->Release();
  EXPECT_FALSE(bag->HasValue(3));
  // A null object or text is refused without creating an entry, so key 3 is still absent
  // afterwards.
  EXPECT_FALSE(bag->SetObject(3, nullptr));
  EXPECT_FALSE(bag->SetString(3, nullptr));
  EXPECT_FALSE(bag->HasValue(3));
}

TEST(EngineValueBagTest, GetStringNeedsRoomForTheTerminatingZero) {
  RefPtr<EngineValueBag> bag = EngineValueBag::New();
  bag->SetString(3, u"abc");
  char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
  // Sizes count char16_t units: "abc" and its zero need 4, so 3 fails as a whole instead of
  // cutting the text short.
  EXPECT_FALSE(bag->GetString(3, buffer, 3));
  EXPECT_EQ(buffer[0], u'x') << "nothing written";
  ASSERT_TRUE(bag->GetString(3, buffer, 4));
  EXPECT_EQ(std::u16string(buffer), u"abc");
  bag->SetString(4, u"");
  // An empty text still takes one unit for its zero.
  EXPECT_TRUE(bag->GetString(4, buffer, 1));
  EXPECT_EQ(buffer[0], u'\0');
}

TEST(EngineValueBagTest, ReplacingOrDestroyingReleasesTheObjects) {
  Counted first;
  Counted second;
  {
    RefPtr<EngineValueBag> bag = EngineValueBag::New();
    bag->SetObject(1, &first);
    bag->SetObject(1, &first);  // the same object again under its own key
    // Storing the same object again takes one reference and gives one back, so the count stays at
    // 2.
    EXPECT_EQ(first.refs, 2u);
    bag->SetObject(2, &second);
    // A number stored over an object drops the bag's reference to it, taking second from 2 to 1.
    bag->SetNumber(2, 9);
    EXPECT_EQ(second.refs, 1u);
    // A container inside another lives as long as either holds it.
    RefPtr<EngineValueBag> inner = EngineValueBag::New();
    inner->SetObject(0, &second);
    bag->SetObject(3, inner.get());
    // From here only the outer bag keeps inner alive, and inner in turn holds second.
    inner.Reset();
    EXPECT_EQ(second.refs, 2u);
  }
  // The end of the block destroys bag, which releases first and inner; inner's end then releases
  // second.
  EXPECT_EQ(first.refs, 1u);
  EXPECT_EQ(second.refs, 1u);
}

TEST(EngineValueBagTest, AnswersItsInterfaceOnly) {
  RefPtr<EngineValueBag> bag = EngineValueBag::New();
  void* out = nullptr;
  EXPECT_EQ(bag->QueryInterface(kValueBagInterfaceId, &out), kFwSuccess);
  EXPECT_EQ(out, static_cast<IValueBag*>(bag.get()));
  // The successful query added a reference; this gives it back, leaving the one that bag holds.
  EXPECT_EQ(bag->Release(), 1u);
  EXPECT_EQ(bag->QueryInterface(kSessionCallbackInterfaceId, &out), kFwNoInterface);
  // A failed query clears the pointer left over from the successful one.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(bag->QueryInterface(kValueBagInterfaceId, nullptr), kFwInvalidArgument);
}

TEST(EngineValueBagTest, ValuesReadAsJson) {
  RefPtr<EngineValueBag> names = EngineValueBag::New();
  names->SetString(0, u"WebProtectionDefs");
  RefPtr<EngineValueBag> list = EngineValueBag::New();
  // Builds two levels, names inside list inside event. Each container becomes a JSON object whose
  // member names are the keys in decimal.
  list->SetObject(0, names.get());
  RefPtr<EngineValueBag> event = EngineValueBag::New();
  event->SetObject(124, list.get());
  event->SetNumber(900, 0x20100001);
  Counted other;
  event->SetObject(125, &other);
  EXPECT_EQ(ValueToJson(event.get(), 124), nlohmann::json::parse(R"({"0": {"0": "WebProtectionDefs"}})"));
  EXPECT_EQ(ValueToJson(event.get(), 900), 0x20100001u);
  // An object that is no value bag reads as null, just as the absent key 1 does.
  EXPECT_TRUE(ValueToJson(event.get(), 125).is_null());
  EXPECT_TRUE(ValueToJson(event.get(), 1).is_null());
  EXPECT_TRUE(ValueToJson(event.get(), 124, 0).is_null()) << "no level left to follow";
}

TEST(EngineSessionCallbackTest, RecordsEveryCallInOrder) {
  RefPtr<EngineSessionCallback> callback = EngineSessionCallback::New();
  ISessionCallback* engine = callback.get();
  EXPECT_EQ(engine->SetItemCode(3, u"WebProtectionDefs", 500), kOk);
  // 1ull << 40 does not fit in 32 bits, so the record shows that the value keeps its full width.
  EXPECT_EQ(engine->SetProductValue(3, u"{FF3D8359-103B-1175-AD36-D479E4BBE107}", u"RulesVer", 1ull << 40),
            kOk);
  EXPECT_EQ(engine->NotifyItem(3, nullptr), kOk);
  // The call is refused but still has to appear in the record.
  EXPECT_EQ(engine->Reserved4(), kENotImpl);
  // Comparing ordered_json also checks the order of the fields within each call.
  EXPECT_EQ(callback->Calls(), nlohmann::ordered_json::parse(R"([
    {"call": "SetItemCode", "session": 3, "item": "WebProtectionDefs", "code": 500},
    {"call": "SetProductValue", "session": 3, "product": "{FF3D8359-103B-1175-AD36-D479E4BBE107}",
     "name": "RulesVer", "value": 1099511627776},
    {"call": "NotifyItem", "session": 3, "item": null},
    {"call": "Reserved4"}])"));
  void* out = nullptr;
  EXPECT_EQ(callback->QueryInterface(kSessionCallbackInterfaceId, &out), kFwSuccess);
  EXPECT_EQ(out, engine);
  // Gives back the reference that the query added.
  callback->Release();
}

}  // namespace
}  // namespace vela::kupe
