// bkGEvt and bkGLog loaded for real through the framework's module loader,
// writing into the event journal of a temporary state directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/component_files.h"
#include "component/component_module.h"
#include "component/framework_client.h"
#include "component/ref_ptr.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "testing/test_util.h"
#include "vela/events.h"
#include "vela/module_suffix.h"

namespace vela {
namespace {

using testing::ScopedEnv;

// A plain value container, as the framework or the engine would hand one over.
class TestBag final : public IValueBag {
 public:
  using Value = std::variant<uint32_t, std::u16string, IUnknownBase*>;

  // The count starts at 0 and is raised to 1 for the caller, who hands that reference to
  // RefPtr::Adopt or ends it with Release.
  static TestBag* New() {
    TestBag* bag = new TestBag();
    bag->AddRef();
    return bag;
  }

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
    const uint64_t left = --refs_;
    // The destructor is private, so a bag can only live on the heap and ends here, with its last
    // reference.
    if (left == 0) delete this;
    return left;
  }
  uint32_t GetCount() override { return static_cast<uint32_t>(values_.size()); }
  bool HasValue(uint32_t key) override { return values_.count(key) != 0; }
  bool GetStringLength(uint32_t key, int64_t* length) override {
    auto* text = Get<std::u16string>(key);
    if (text == nullptr) return false;
    *length = static_cast<int64_t>(text->size());
    return true;
  }
  bool GetObject(uint32_t key, IUnknownBase** out) override {
    auto* object = Get<IUnknownBase*>(key);
    if (object == nullptr) return false;
    *out = *object;
    (*out)->AddRef();
    return true;
  }
  bool GetString(uint32_t key, char16_t* buffer, uint32_t capacity) override {
    auto* text = Get<std::u16string>(key);
    // The capacity has to cover the terminating zero too: an empty text still needs room for 1
    // character.
    if (text == nullptr || text->size() + 1 > capacity) return false;
    std::copy(text->begin(), text->end(), buffer);
    buffer[text->size()] = 0;
    return true;
  }
  bool GetNumber(uint32_t key, uint32_t* value) override {
    auto* number = Get<uint32_t>(key);
    if (number == nullptr) return false;
    *value = *number;
    return true;
  }
  bool SetObject(uint32_t key, IUnknownBase* object) override {
    // The new reference is taken before the old value is dropped. If the key already holds this
    // very object and the bag is its last owner, dropping first would destroy it.
    object->AddRef();
    Drop(key);
    values_[key] = object;
    return true;
  }
  bool SetString(uint32_t key, const char16_t* text) override {
    Drop(key);
    values_[key] = std::u16string(text);
    return true;
  }
  bool SetNumber(uint32_t key, uint32_t value) override {
    Drop(key);
    values_[key] = value;
    return true;
  }
  bool SetFlag(uint32_t key, uint32_t value) override { return SetNumber(key, value != 0 ? 1 : 0); }

 private:
  TestBag() = default;
  ~TestBag() {
    // Objects are held as raw pointers, which the variant does not release by itself, so the
    // references taken in SetObject are given back here.
    for (auto& [key, value] : values_) {
      if (auto* object = std::get_if<IUnknownBase*>(&value)) (*object)->Release();
    }
  }
  // Null both for a missing key and for a value of another kind, which is how the getters tell a
  // number, a text and an object apart.
  template <typename T>
  T* Get(uint32_t key) {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::get_if<T>(&it->second);
  }
  // Every setter goes through here before it writes: overwriting the map entry directly would leak
  // the reference of an object stored under the key.
  void Drop(uint32_t key) {
    if (auto* object = Get<IUnknownBase*>(key)) (*object)->Release();
    values_.erase(key);
  }

  uint64_t refs_ = 0;
  std::map<uint32_t, Value> values_;
};

// Parsing throws on a line that is not valid JSON, so a test that reads the journal this way also
// checks that each record is complete and sits on a line of its own.
std::vector<nlohmann::json> JournalLines(const std::string& stateDir) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(testing::ReadFile(stateDir + "/" + kEventJournalName));
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

class EventsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
  // framework.
  void SetUp() override { ASSERT_TRUE(BindFramework()) << "bkLib.so in " << testing::ModuleDir(); }

  RefPtr<IGlobalEventProvider> GlobalEvents() {
    RefPtr<IGlobalEventProvider> provider;
    // The check is EXPECT because ASSERT cannot be used in a function that returns a value. On
    // failure the pointer comes back empty, and the tests stop at their own ASSERT_TRUE.
    EXPECT_EQ(CreateFrameworkComponent(kGlobalEventsFile, kGlobalEventProviderClassId,
                                       kGlobalEventProviderInterfaceId, provider.PutVoid()),
              kFwSuccess);
    return provider;
  }
  RefPtr<IEventClientProvider> EventClient() {
    RefPtr<IEventClientProvider> provider;
    EXPECT_EQ(CreateFrameworkComponent(kGlobalEventClientFile, kEventClientProviderClassId,
                                       kEventClientProviderInterfaceId, provider.PutVoid()),
              kFwSuccess);
    return provider;
  }

  // The directory is declared before the variable that names it: it must exist when the path is
  // read, and it is destroyed after the variable has been dealt with. Each test has its own
  // fixture object, and so its own journal.
  testing::TempDir state_;
  ScopedEnv stateEnv_{"VELA_STATE_DIR", state_.path()};
};

TEST_F(EventsTest, GlobalEventIsBroadcastAsOneJournalLine) {
  RefPtr<IGlobalEventProvider> provider = GlobalEvents();
  ASSERT_TRUE(provider);
  RefPtr<IGlobalEventManager> manager;
  ASSERT_EQ(provider->GetEventManager(manager.Put()), kFwSuccess);
  RefPtr<IGlobalEvent> event;
  ASSERT_EQ(manager->CreateEvent(kConfigurationChangedEventId, 1, 0, event.Put()), kFwSuccess);
  Guid type{};
  // Both start at 7, a value the event does not hold, so a GetNumbers that wrote nothing would
  // fail the checks for 1 and 0.
  uint32_t first = 7;
  uint32_t second = 7;
  ASSERT_EQ(event->GetType(&type), kFwSuccess);
  ASSERT_EQ(event->GetNumbers(&first, &second), kFwSuccess);
  EXPECT_EQ(type, kConfigurationChangedEventId);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 0u);

  // Taken before the broadcast, this is a lower bound for the time in the record; an exact
  // comparison could fail when the second changes in between.
  const int64_t before = platform::WallClockSeconds();
  ASSERT_EQ(manager->Broadcast(event.get()), kFwSuccess);
  RefPtr<IGlobalEvent> other;
  // The largest 32-bit number shows that the journal writes it unsigned, as 4294967295 and not as
  // -1.
  ASSERT_EQ(manager->CreateEvent(kDefinitionsVersionEventId, 0xFFFFFFFF, 42, other.Put()), kFwSuccess);
  ASSERT_EQ(manager->Broadcast(other.get()), kFwSuccess);

  const auto lines = JournalLines(state_.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["source"], "bkGEvt");
  EXPECT_EQ(lines[0]["type"], "{CA3F2A90-5A72-403F-8037-74C460AFF1C3}");
  EXPECT_EQ(lines[0]["numbers"], nlohmann::json::array({1, 0}));
  EXPECT_EQ(lines[0]["pid"], platform::ProcessId());
  EXPECT_GE(lines[0]["time"].get<int64_t>(), before);
  EXPECT_EQ(lines[1]["type"], "{27E24364-E5E4-406E-86DA-12EAD9A6217F}");
  EXPECT_EQ(lines[1]["numbers"], nlohmann::json::array({0xFFFFFFFFu, 42}));
}

TEST_F(EventsTest, DefinitionsVersionIsSentWithItsContainer) {
  RefPtr<IEventClientProvider> provider = EventClient();
  ASSERT_TRUE(provider);
  bool ready = false;
  ASSERT_EQ(provider->IsReady(&ready), kFwSuccess);
  EXPECT_TRUE(ready);
  RefPtr<IEventChannel> channel;
  ASSERT_EQ(provider->GetChannel(kDefinitionsVersionEventId, channel.Put()), kFwSuccess);
  ASSERT_TRUE(channel);

  // The event's value 1 is the data: the version text and the flag. The text
  // carries what a JSON writer must escape.
  const std::u16string version = u"20171110.003 \"q\" \\ \t\u00E9\U0001F600";
  auto event = RefPtr<TestBag>::Adopt(TestBag::New());
  auto data = RefPtr<TestBag>::Adopt(TestBag::New());
  ASSERT_TRUE(data->SetString(0, version.c_str()));
  ASSERT_TRUE(data->SetFlag(1, 1));
  // The event keeps a pointer to the data, not a copy. The changes made to the data after the
  // first Send therefore show up in the second one without another SetObject.
  ASSERT_TRUE(event->SetObject(1, data.get()));
  ASSERT_EQ(channel->Send(event.get()), kFwSuccess);

  // An empty text is sent as well.
  ASSERT_TRUE(data->SetString(0, u""));
  ASSERT_TRUE(data->SetFlag(1, 0));
  ASSERT_EQ(channel->Send(event.get()), kFwSuccess);

  const auto lines = JournalLines(state_.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["source"], "bkGLog");
  EXPECT_EQ(lines[0]["type"], "{27E24364-E5E4-406E-86DA-12EAD9A6217F}");
  // The path follows the nesting: "data" is added by Send, "1" is the key in the event, and "0"
  // the key in the inner container, which the journal reaches through QueryInterface.
  EXPECT_EQ(lines[0]["data"]["1"]["0"], platform::Utf16ToUtf8(version));
  EXPECT_EQ(lines[0]["data"]["1"]["1"], 1);
  // An empty text must come out as "" and not as null. Its length is 0, so the journal asks with a
  // capacity of 1, which just holds the zero.
  EXPECT_EQ(lines[1]["data"]["1"]["0"], "");
  EXPECT_EQ(lines[1]["data"]["1"]["1"], 0);
}

TEST_F(EventsTest, RefusesNullArgumentsAndUnknownIdentifiers) {
  RefPtr<IGlobalEventProvider> provider = GlobalEvents();
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->GetEventManager(nullptr), kFwInvalidArgument);
  RefPtr<IGlobalEventManager> manager;
  ASSERT_EQ(provider->GetEventManager(manager.Put()), kFwSuccess);
  EXPECT_EQ(manager->Broadcast(nullptr), kFwInvalidArgument);
  EXPECT_EQ(manager->CreateEvent(kConfigurationChangedEventId, 1, 0, nullptr), kFwInvalidArgument);
  // The pointer starts out non-null, so the null check below proves that the refused
  // QueryInterface cleared it.
  void* out = &out;
  EXPECT_EQ(provider->QueryInterface(kEventClientProviderInterfaceId, &out), kFwNoInterface);
  EXPECT_EQ(out, nullptr);

  RefPtr<IEventClientProvider> client = EventClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->GetChannel(kDefinitionsVersionEventId, nullptr), kFwInvalidArgument);
  EXPECT_EQ(client->IsReady(nullptr), kFwInvalidArgument);
  RefPtr<IEventChannel> channel;
  ASSERT_EQ(client->GetChannel(kDefinitionsVersionEventId, channel.Put()), kFwSuccess);
  EXPECT_EQ(channel->Send(nullptr), kFwInvalidArgument);

  // Each file makes only its own class.
  RefPtr<IGlobalEventProvider> wrong;
  // The interface is one this file does offer; only the class identifier belongs to the other
  // file, so the refusal must come from the class.
  EXPECT_TRUE(Failed(CreateFrameworkComponent(kGlobalEventsFile, kEventClientProviderClassId,
                                              kGlobalEventProviderInterfaceId, wrong.PutVoid())));
  EXPECT_FALSE(wrong);
  // The null event and the null container were refused before anything was appended, so the
  // journal file was never created.
  EXPECT_FALSE(std::filesystem::exists(state_.Join(kEventJournalName))) << "nothing was sent";
}

// A state directory that cannot be made: not ready, nothing sent.
TEST_F(EventsTest, WithoutAStateDirectoryNothingIsSent) {
  // A regular file takes the place of the parent folder, so the state directory below it cannot be
  // created.
  testing::WriteFile(state_.Join("file"), "");
  ScopedEnv blocked("VELA_STATE_DIR", state_.Join("file/state"));
  RefPtr<IEventClientProvider> client = EventClient();
  ASSERT_TRUE(client);
  bool ready = true;
  // Not being ready is no error: the call succeeds and gives its answer through the flag, which
  // starts as true so that the false must have been written.
  ASSERT_EQ(client->IsReady(&ready), kFwSuccess);
  EXPECT_FALSE(ready);
  RefPtr<IEventChannel> channel;
  ASSERT_EQ(client->GetChannel(kDefinitionsVersionEventId, channel.Put()), kFwSuccess);
  auto event = RefPtr<TestBag>::Adopt(TestBag::New());
  // The empty container itself is valid data; the send fails because AppendEvent finds no journal
  // path.
  EXPECT_TRUE(Failed(channel->Send(event.get())));

  RefPtr<IGlobalEventProvider> provider = GlobalEvents();
  ASSERT_TRUE(provider);
  RefPtr<IGlobalEventManager> manager;
  ASSERT_EQ(provider->GetEventManager(manager.Put()), kFwSuccess);
  RefPtr<IGlobalEvent> global;
  // Creating an event needs no journal, so this still succeeds and only the broadcast fails.
  ASSERT_EQ(manager->CreateEvent(kConfigurationChangedEventId, 1, 0, global.Put()), kFwSuccess);
  EXPECT_TRUE(Failed(manager->Broadcast(global.get())));
}

// Each file counts its own live objects, so it can be unloaded at 0.
class EventsModuleTest : public ::testing::Test {
 protected:
  void Load(const char* name) {
    const std::u16string path = platform::Utf8ToUtf16(testing::ModuleDir() + "/" + name);
    ASSERT_EQ(module_.LoadModule(path.c_str()), kFwSuccess);
    // A count of 0 right after loading is the baseline that lets the tests compare with absolute
    // numbers afterwards.
    EXPECT_EQ(module_.ObjectCount(), 0u);
  }
  // As a fixture member the module outlives the pointers local to a test body, so their objects
  // are released while its code is still loaded.
  ComponentModule module_;
};

TEST_F(EventsModuleTest, GlobalEventsCountTheirObjects) {
  Load("bkGEvt" VELA_MODULE_SUFFIX);
  RefPtr<IGlobalEventProvider> provider;
  ASSERT_EQ(module_.CreateObject(kGlobalEventProviderClassId, kGlobalEventProviderInterfaceId,
                                 provider.PutVoid()),
            kFwSuccess);
  EXPECT_EQ(module_.ObjectCount(), 1u) << "the factory is gone, the provider lives";
  RefPtr<IGlobalEventManager> manager;
  ASSERT_EQ(provider->GetEventManager(manager.Put()), kFwSuccess);
  RefPtr<IGlobalEvent> event;
  ASSERT_EQ(manager->CreateEvent(kConfigurationChangedEventId, 1, 0, event.Put()), kFwSuccess);
  // Provider, manager and event make 3 live objects, each counted by the module that created it.
  EXPECT_EQ(module_.ObjectCount(), 3u);
  event.Reset();
  manager.Reset();
  provider.Reset();
  EXPECT_EQ(module_.ObjectCount(), 0u);
}

TEST_F(EventsModuleTest, EventClientCountsItsObjects) {
  Load("bkGLog" VELA_MODULE_SUFFIX);
  RefPtr<IEventClientProvider> provider;
  ASSERT_EQ(module_.CreateObject(kEventClientProviderClassId, kEventClientProviderInterfaceId,
                                 provider.PutVoid()),
            kFwSuccess);
  RefPtr<IEventChannel> channel;
  ASSERT_EQ(provider->GetChannel(kDefinitionsVersionEventId, channel.Put()), kFwSuccess);
  // Provider and channel make 2; the factory that created the provider no longer counts.
  EXPECT_EQ(module_.ObjectCount(), 2u);
  // The provider goes first while its channel is still held. The channel keeps only the event type
  // and no pointer to the provider, so this order works as well.
  provider.Reset();
  channel.Reset();
  EXPECT_EQ(module_.ObjectCount(), 0u);
}

}  // namespace
}  // namespace vela
