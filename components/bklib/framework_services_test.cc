// The services of bkLib.so, loaded for real from the build's lib/ folder
// through the library's framework client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/framework_client.h"
#include "component/ref_ptr.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "services.h"
#include "testing/test_util.h"
#include "vela/framework.h"
#include "vela/module_suffix.h"
#include "vela/value_bag.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Test folders and files are named in UTF-8, while the services take UTF-16.
std::u16string Wide(const std::string& s) { return platform::Utf8ToUtf16(s); }

// The reference count of `object`, read without changing it.
uint64_t RefCount(IUnknownBase* object) {
  // The count can only be learned from what Release returns, so a reference is taken first to be
  // given back: an object with one holder goes from 1 to 2 and back, and the result is 1. The
  // figure is exact only while no other thread takes or drops references.
  object->AddRef();
  return object->Release();
}

class FrameworkServicesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests may use Framework()
  // without checking it for null.
  void SetUp() override { ASSERT_TRUE(BindFramework()) << "bkLib.so in " << testing::ModuleDir(); }
};

// The library fills its table by position, and a member without an initializer becomes null by the
// rules of the language. A service appended to FrameworkServices therefore needs its entry in the
// table and a line here.
TEST_F(FrameworkServicesTest, TheTableIsTheCurrentVersionWithEveryServiceFilled) {
  const FrameworkServices* services = Framework();
  EXPECT_EQ(services->size, sizeof(FrameworkServices));
  EXPECT_EQ(services->version, kFrameworkServicesVersion);
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, GetInstallationDirectory));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, GetModuleLoader));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, ExpandPathVariable));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, JoinPath));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, DerivePath));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, DeleteFile));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, CreateEventObject));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, SignalEventObject));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, ResetEventObject));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, WaitEventObject));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, CloseEventObject));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, CreateValueBag));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, CreateTextObject));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, SubmitErrorReport));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, RegisterModuleName));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, UnregisterModuleName));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, SetSilo));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, SetRegistryHive));
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(services, SetRegistryView));
}

// --- Value containers ---

TEST_F(FrameworkServicesTest, EachKindIsReadBackOnlyAsItsKind) {
  RefPtr<IValueBag> bag = CreateValueBag();
  ASSERT_TRUE(bag);
  RefPtr<ITextObject> object = CreateTextObject(u"WebProtectionDefs");
  ASSERT_TRUE(object);
  EXPECT_EQ(bag->GetCount(), 0u);
  EXPECT_TRUE(bag->SetString(1, u"Vela KupeHandler"));
  // The top bit is set, so the comparison below also shows that all 32 bits come back.
  EXPECT_TRUE(bag->SetNumber(2, 0x80004005));
  // A value other than 0 and 1, so that reading 1 below proves the flag was normalised and not
  // stored as given.
  EXPECT_TRUE(bag->SetFlag(3, 7));
  EXPECT_TRUE(bag->SetFlag(4, 0));
  EXPECT_TRUE(bag->SetObject(5, object.get()));
  EXPECT_EQ(bag->GetCount(), 5u);

  char16_t text[32] = {};
  // Starts at a value no length can have, so a call that succeeds without writing would be
  // noticed.
  int64_t length = -1;
  EXPECT_TRUE(bag->GetStringLength(1, &length));
  // The terminating zero is not counted: 4 for the first word, 1 for the space and 11 for the
  // second make 16.
  EXPECT_EQ(length, 16);
  // The size is given in char16_t units, not in bytes.
  EXPECT_TRUE(bag->GetString(1, text, 32));
  EXPECT_EQ(std::u16string(text), u"Vela KupeHandler");
  uint32_t number = 0;
  EXPECT_TRUE(bag->GetNumber(2, &number));
  EXPECT_EQ(number, 0x80004005u);
  // A flag has no getter of its own here; it is read as a number.
  EXPECT_TRUE(bag->GetNumber(3, &number));
  EXPECT_EQ(number, 1u) << "a flag is stored as 0 or 1";
  EXPECT_TRUE(bag->GetNumber(4, &number));
  EXPECT_EQ(number, 0u);
  RefPtr<IUnknownBase> held;
  EXPECT_TRUE(bag->GetObject(5, held.Put()));
  EXPECT_EQ(held.get(), static_cast<IUnknownBase*>(object.get()));

  // Wrong kinds and missing keys.
  for (uint32_t key : {1u, 5u, 9u}) EXPECT_FALSE(bag->GetNumber(key, &number)) << key;
  // Numbers and flags are not turned into text: 2 is a number, 3 a flag, 5 the object, and nothing
  // was stored under 9.
  for (uint32_t key : {2u, 3u, 5u, 9u}) {
    EXPECT_FALSE(bag->GetStringLength(key, &length)) << key;
    EXPECT_FALSE(bag->GetString(key, text, 32)) << key;
  }
  for (uint32_t key : {1u, 2u, 9u}) EXPECT_FALSE(bag->GetObject(key, held.Put())) << key;
  // HasValue asks only whether the key is there, so it succeeds for an object too.
  EXPECT_TRUE(bag->HasValue(5));
  EXPECT_FALSE(bag->HasValue(9));
}

// A key holds one value, whatever its kind. Storing the text drops the number, so the count stays
// at 1 and GetNumber fails instead of giving the old 5.
TEST_F(FrameworkServicesTest, StoringUnderAKeyReplacesItsValueOfAnyKind) {
  RefPtr<IValueBag> bag = CreateValueBag();
  ASSERT_TRUE(bag);
  EXPECT_TRUE(bag->SetNumber(0, 5));
  EXPECT_TRUE(bag->SetString(0, u"now a text"));
  EXPECT_EQ(bag->GetCount(), 1u);
  uint32_t number = 0;
  EXPECT_FALSE(bag->GetNumber(0, &number));
  int64_t length = 0;
  EXPECT_TRUE(bag->GetStringLength(0, &length));
  EXPECT_EQ(length, 10);
  // An empty text is still a value: the length call succeeds and gives 0, where a missing key
  // would make it fail.
  EXPECT_TRUE(bag->SetString(0, u""));
  EXPECT_TRUE(bag->GetStringLength(0, &length));
  EXPECT_EQ(length, 0);
}

TEST_F(FrameworkServicesTest, ATextIsGivenOnlyIntoABufferWithRoomForItsZero) {
  RefPtr<IValueBag> bag = CreateValueBag();
  ASSERT_TRUE(bag);
  ASSERT_TRUE(bag->SetString(7, u"RulesVer"));
  char16_t buffer[16];
  // With no zero in the buffer beforehand, the comparison at the end works only if GetString
  // writes the terminator itself. The fill also shows whether a failed read touched the first
  // place.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // The text has 8 characters and needs 9 places with its zero, so 8 is one too few and the 9
  // below is just enough.
  EXPECT_FALSE(bag->GetString(7, buffer, 8));
  EXPECT_FALSE(bag->GetString(7, buffer, 0));
  EXPECT_EQ(buffer[0], u'#') << "a failed read leaves the buffer alone";
  EXPECT_TRUE(bag->GetString(7, buffer, 9));
  EXPECT_EQ(std::u16string(buffer), u"RulesVer");
}

TEST_F(FrameworkServicesTest, AHeldObjectIsReleasedOnReplaceAndWithTheContainer) {
  RefPtr<ITextObject> object = CreateTextObject(u"WebProtectionDefs");
  ASSERT_TRUE(object);
  RefPtr<IValueBag> bag = CreateValueBag();
  ASSERT_TRUE(bag);
  EXPECT_EQ(RefCount(object.get()), 1u);
  ASSERT_TRUE(bag->SetObject(0, object.get()));
  // One reference is the test's own, the other the container's.
  EXPECT_EQ(RefCount(object.get()), 2u);
  {
    RefPtr<IUnknownBase> out;
    ASSERT_TRUE(bag->GetObject(0, out.Put()));
    EXPECT_EQ(RefCount(object.get()), 3u) << "GetObject gives a reference to the caller";
  }
  // The container takes a reference for the new value and gives up the one for the old, so the
  // count ends at 2 again. A leaked reference would show as 3, one dropped too often as 1.
  ASSERT_TRUE(bag->SetObject(0, object.get()));  // the same object again
  EXPECT_EQ(RefCount(object.get()), 2u);
  ASSERT_TRUE(bag->SetNumber(0, 1));
  EXPECT_EQ(RefCount(object.get()), 1u);

  // Stored afresh, because the number above made the container let go of the object; the Reset
  // below then has a reference to give back.
  ASSERT_TRUE(bag->SetObject(3, object.get()));
  EXPECT_EQ(RefCount(object.get()), 2u);
  // This drops the container's last reference, and its destruction must release what it still
  // holds.
  bag.Reset();
  EXPECT_EQ(RefCount(object.get()), 1u);
}

TEST_F(FrameworkServicesTest, ContainersNestAndAnswerTheirInterfaces) {
  RefPtr<IValueBag> outer = CreateValueBag();
  RefPtr<IValueBag> list = CreateValueBag();
  ASSERT_TRUE(outer && list);
  RefPtr<ITextObject> name = CreateTextObject(u"WebProtectionDefs");
  ASSERT_TRUE(name);
  // The count serves as the next free key when a container is used as a list: it is 0 here, so the
  // name goes under key 0, where it is read back below.
  ASSERT_TRUE(list->SetObject(list->GetCount(), name.get()));
  ASSERT_TRUE(outer->SetObject(0, list.get()));
  // From here on only the outer container keeps the list alive, so the reads below depend on
  // SetObject having taken a reference of its own.
  list.Reset();

  RefPtr<IUnknownBase> object;
  ASSERT_TRUE(outer->GetObject(0, object.Put()));
  RefPtr<IValueBag> inner;
  // GetObject gives only the base interface; the caller has to ask for the one it needs.
  ASSERT_EQ(object->QueryInterface(kValueBagInterfaceId, inner.PutVoid()), kFwSuccess);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->GetCount(), 1u);
  RefPtr<IUnknownBase> first;
  ASSERT_TRUE(inner->GetObject(0, first.Put()));
  RefPtr<ITextObject> text;
  ASSERT_EQ(first->QueryInterface(kTextObjectInterfaceId, text.PutVoid()), kFwSuccess);
  EXPECT_EQ(std::u16string(text->GetText()), u"WebProtectionDefs");

  RefPtr<IUnknownBase> base;
  EXPECT_EQ(inner->QueryInterface(kBaseInterfaceId, base.PutVoid()), kFwSuccess);
  EXPECT_TRUE(base);
  // Any address that is not null will do: the null found after the refused query then proves that
  // QueryInterface clears the result when it fails.
  void* none = &base;
  EXPECT_EQ(inner->QueryInterface(kTextObjectInterfaceId, &none), kFwNoInterface);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(text->QueryInterface(kValueBagInterfaceId, &none), kFwNoInterface);
  EXPECT_EQ(inner->QueryInterface(kValueBagInterfaceId, nullptr), kFwInvalidArgument);
}

TEST_F(FrameworkServicesTest, NullArgumentsGiveFalse) {
  RefPtr<IValueBag> bag = CreateValueBag();
  ASSERT_TRUE(bag);
  ASSERT_TRUE(bag->SetString(0, u"text"));
  EXPECT_FALSE(bag->SetObject(1, nullptr));
  EXPECT_FALSE(bag->SetString(1, nullptr));
  EXPECT_FALSE(bag->GetStringLength(0, nullptr));
  // Ten places would be enough for the text, so the null buffer is the only reason to refuse.
  EXPECT_FALSE(bag->GetString(0, nullptr, 10));
  EXPECT_FALSE(bag->GetNumber(0, nullptr));
  EXPECT_FALSE(bag->GetObject(0, nullptr));
  // The two refused stores under key 1 must not leave an empty entry behind.
  EXPECT_EQ(bag->GetCount(), 1u);
  EXPECT_EQ(Framework()->CreateTextObject(nullptr), nullptr);
}

// Four threads take and drop 10000 references each. With a count that is not atomic, updates would
// be lost, and the object would end with a count other than 1 or be destroyed while in use.
TEST_F(FrameworkServicesTest, ReferencesMayBeTakenAndDroppedFromManyThreads) {
  RefPtr<IValueBag> bag = CreateValueBag();
  ASSERT_TRUE(bag);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        RefPtr<IValueBag> copy(bag.get());
        (void)copy->GetCount();
      }
    });
  }
  // The threads use the container by reference, so they must end before it does, and before its
  // count is read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(RefCount(bag.get()), 1u);
}

// --- Text objects ---

TEST_F(FrameworkServicesTest, ATextObjectHoldsACopyOfItsText) {
  std::u16string source = u"Vela KupeHandler";
  RefPtr<ITextObject> text = CreateTextObject(source);
  ASSERT_TRUE(text);
  // Changing the source after the object was made would show through if the object only pointed at
  // it.
  source[0] = u'X';
  EXPECT_EQ(std::u16string(text->GetText()), u"Vela KupeHandler");
  EXPECT_EQ(text->GetLength(), 16u);
  RefPtr<IUnknownBase> base;
  EXPECT_EQ(text->QueryInterface(kBaseInterfaceId, base.PutVoid()), kFwSuccess);

  RefPtr<ITextObject> empty = CreateTextObject(u"");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetLength(), 0u);
  // An empty text still gives a pointer to a terminating zero, so callers need no special case for
  // it.
  EXPECT_EQ(empty->GetText()[0], u'\0');
}

// --- Paths ---

TEST_F(FrameworkServicesTest, PathVariablesAreExpandedFromTheEnvironment) {
  ScopedEnv defs("WEBPROTECTIONDEFS", "/opt/vela/defs");
  ScopedEnv data("VelaDataDir", "/var/lib/vela");
  // The accented letter takes two bytes in UTF-8 and one unit in UTF-16, so the value has to be
  // converted, not widened byte by byte.
  ScopedEnv appData("APPDATA", "/home/user/données");
  ScopedEnv empty("VELA_TEST_EMPTY_VARIABLE", "");
  // Removed explicitly, in case the environment the tests run in defines it.
  platform::UnsetEnv("VELA_TEST_UNSET_VARIABLE");
  struct Case {
    std::u16string text;
    bool ok;
    std::u16string expanded;
  };
  // A text is expanded whole or not at all: one unset or empty variable fails it even when an
  // earlier one was found. An unclosed sign, an empty name and a name with an equals sign fail as
  // well. In the case ending in two percent signs, the first two signs of the text form a pair and
  // the third stays open. A text without variables, even an empty one, succeeds unchanged.
  const Case cases[] = {
      {u"%WEBPROTECTIONDEFS%", true, u"/opt/vela/defs"},
      {u"%VelaDataDir%/qtrw.dat", true, u"/var/lib/vela/qtrw.dat"},
      {u"%APPDATA%", true, u"/home/user/données"},
      {u"[%VelaDataDir%|%WEBPROTECTIONDEFS%]", true, u"[/var/lib/vela|/opt/vela/defs]"},
      {u"/no/variables/here", true, u"/no/variables/here"},
      {u"", true, u""},
      {u"%VELA_TEST_UNSET_VARIABLE%", false, u""},
      {u"%VELA_TEST_EMPTY_VARIABLE%", false, u""},
      {u"%VelaDataDir%/%VELA_TEST_UNSET_VARIABLE%", false, u""},
      {u"%VelaDataDir", false, u""},
      {u"%VelaDataDir%%", false, u""},
      {u"%%", false, u""},
      {u"%A=B%", false, u""},
#ifdef _WIN32
      // Variable names are case-insensitive, as the environment's are.
      {u"%VELADATADIR%", true, u"/var/lib/vela"},
#else
      // Variable names are case-sensitive, as the environment's are.
      {u"%VELADATADIR%", false, u""},
#endif
  };
  for (const Case& c : cases) {
    // The marker shows that a failed call leaves the caller's string as it was.
    std::u16string out = u"untouched";
    EXPECT_EQ(ExpandPathVariable(c.text, &out), c.ok) << platform::Utf16ToUtf8(c.text);
    EXPECT_EQ(out, c.ok ? c.expanded : u"untouched") << platform::Utf16ToUtf8(c.text);
  }
}

TEST_F(FrameworkServicesTest, JoinPutsExactlyOneSeparatorBetween) {
  // With 4000 bytes of folder and 1 of separator, a name of 94 makes 4095 and fits, while 95 makes
  // 4096 and is refused.
  const std::u16string dir4000(4000, u'd');
  // Only 2000 units long, so a limit counted in UTF-16 units would wrongly accept the name of 95:
  // 2000 + 1 + 95 is 2096.
  const std::u16string accented2000(2000, u'é');  // 4000 bytes in UTF-8
  // The separator put between (a slash counts as one on Windows too).
  const std::u16string s(1, static_cast<char16_t>(platform::PathSeparator()));
  struct Case {
    std::u16string dir, name;
    bool ok;
    std::u16string joined;
  };
  // Slashes on either side of the seam are reduced to one separator, while those inside the name
  // stay. The root keeps its own slash, which is why its result is not built with the platform's
  // separator. A name made of slashes alone counts as empty.
  const Case cases[] = {
      {u"/data", u"qtrw.dat", true, u"/data" + s + u"qtrw.dat"},
      {u"/data/", u"qtrw.dat", true, u"/data" + s + u"qtrw.dat"},
      {u"/data", u"/qtrw.dat", true, u"/data" + s + u"qtrw.dat"},
      {u"/data//", u"//qtrw.dat", true, u"/data" + s + u"qtrw.dat"},
      {u"/", u"qtrw.dat", true, u"/qtrw.dat"},
      {u"data", u"Vela/FormData.dat", true, u"data" + s + u"Vela/FormData.dat"},
      {u"", u"qtrw.dat", false, u""},
      {u"/data", u"", false, u""},
      {u"/data", u"/", false, u""},
      // The platform's limit is 4095 bytes of UTF-8.
      {dir4000, std::u16string(94, u'n'), true, dir4000 + s + std::u16string(94, u'n')},
      {dir4000, std::u16string(95, u'n'), false, u""},
      {accented2000, std::u16string(94, u'n'), true, accented2000 + s + std::u16string(94, u'n')},
      {accented2000, std::u16string(95, u'n'), false, u""},
  };
  for (const Case& c : cases) {
    std::u16string out = u"untouched";
    // Cut to ten characters, or the long cases would flood the message.
    const std::string label = platform::Utf16ToUtf8(c.dir.substr(0, 10)) + " + " +
                              platform::Utf16ToUtf8(c.name.substr(0, 10));
    EXPECT_EQ(JoinPath(c.dir, c.name, &out), c.ok) << label;
    EXPECT_EQ(out, c.ok ? c.joined : u"untouched") << label;
  }
}

TEST_F(FrameworkServicesTest, TheDerivedPathIsThePathItself) {
  std::u16string out;
  ASSERT_TRUE(DerivePath(u"/home/user/Vela/FormData.dat", &out));
  // The service adds no suffix; a caller that wants a backup name appends its own.
  EXPECT_EQ(out + u".bak", u"/home/user/Vela/FormData.dat.bak");
  out = u"untouched";
  EXPECT_FALSE(DerivePath(u"", &out));
  EXPECT_EQ(out, u"untouched");
}

// --- Files ---

TEST_F(FrameworkServicesTest, DeleteRemovesOnlyAFileThatIsThere) {
  testing::TempDir dir;
  const std::string file = dir.Join("qtrw.dat");
  const std::string folder = dir.Join("folder.dat");
  testing::WriteFile(file, "database");
  // Named like a file, so that only its being a directory can be the reason to refuse it.
  fs::create_directory(folder);

  EXPECT_TRUE(DeleteFileForced(Wide(file)));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(DeleteFileForced(Wide(file))) << "nothing left to delete";
  EXPECT_FALSE(DeleteFileForced(Wide(folder)));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(DeleteFileForced(u""));
  // Goes through the table so that the null pointer reaches the library's own function.
  EXPECT_FALSE(Framework()->DeleteFile(nullptr, kDeleteForce));
}

TEST_F(FrameworkServicesTest, AReadOnlyFileIsDeletedOnlyWhenForced) {
  testing::TempDir dir;
  const std::string file = dir.Join("FormData.dat");
  testing::WriteFile(file, "form data");
  // On POSIX systems removing a file depends on the permissions of its directory, not on its own.
  // The refusal without the flag must therefore come from a look at the file itself.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_FALSE(Framework()->DeleteFile(Wide(file).c_str(), 0));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(DeleteFileForced(Wide(file)));
  EXPECT_FALSE(fs::exists(file));
}

// --- Events ---

TEST_F(FrameworkServicesTest, AnEventOfSixZeroArgumentsResetsItselfAndStartsUnsignalled) {
  FrameworkEvent event;
  EXPECT_FALSE(event.IsCreated());
  ASSERT_TRUE(event.Create(nullptr, 0, 0, nullptr, 0, 0));
  EXPECT_TRUE(event.IsCreated());
  // A timeout of 0 only asks for the state and does not block.
  EXPECT_FALSE(event.Wait(0));
  EXPECT_TRUE(event.Signal());
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0)) << "one wait goes through";
  EXPECT_TRUE(event.Signal());
  // The signal was not yet taken by a wait, so Reset has something to clear; without it the next
  // wait would succeed.
  EXPECT_TRUE(event.Reset());
  EXPECT_FALSE(event.Wait(0));
}

TEST_F(FrameworkServicesTest, AManualResetEventStaysSignalledUntilReset) {
  FrameworkEvent event;
  // The two ones ask for manual reset and for an event that is signalled from the start, so no
  // Signal call is needed before the first wait.
  ASSERT_TRUE(event.Create(nullptr, 1, 1, nullptr, 0, 0));
  EXPECT_TRUE(event.Wait(0));
  // Had the wait before this one used up the signal, this one would hang instead of failing.
  EXPECT_TRUE(event.Wait(platform::kInfinite));
  EXPECT_TRUE(event.Reset());
  EXPECT_FALSE(event.Wait(0));
}

TEST_F(FrameworkServicesTest, AWaitTimesOutUnlessSignalledFromAnotherThread) {
  FrameworkEvent event;
  ASSERT_TRUE(event.Create(nullptr, 0, 0, nullptr, 0, 0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.Wait(30));
  // Five milliseconds less than the timeout, to leave room for a timer that fires slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));

  std::atomic<bool> woken{false};
  std::thread waiter([&] { woken = event.Wait(platform::kInfinite); });
  // Gives the waiter time to block first. The result does not depend on it: a signal that comes
  // earlier stays until a wait takes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(event.Signal());
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(event.Wait(0)) << "the waiter took the signal";
}

TEST_F(FrameworkServicesTest, OnlyUnnamedUnsecuredEventsAreMade) {
  // The library compares the pointer with null and does not read what it points at, so any object
  // will do.
  const int security = 0;
  const FrameworkServices* services = Framework();
  // Each of these four calls departs from the accepted arguments in one place: security, name,
  // flags, access. Each refusal is thus tested by itself.
  EXPECT_EQ(services->CreateEventObject(&security, 0, 0, nullptr, 0, 0), nullptr);
  EXPECT_EQ(services->CreateEventObject(nullptr, 0, 0, u"StopEvent", 0, 0), nullptr);
  EXPECT_EQ(services->CreateEventObject(nullptr, 0, 0, nullptr, 1, 0), nullptr);
  EXPECT_EQ(services->CreateEventObject(nullptr, 0, 0, nullptr, 0, 0x1F0003), nullptr);
  FrameworkEvent event;
  EXPECT_FALSE(event.Create(nullptr, 0, 0, u"StopEvent", 0, 0));
  EXPECT_FALSE(event.IsCreated());
  // Null handles are refused, not followed.
  EXPECT_FALSE(services->SignalEventObject(nullptr));
  EXPECT_FALSE(services->ResetEventObject(nullptr));
  EXPECT_FALSE(services->WaitEventObject(nullptr, 0));
  // Deletes a null pointer in the library, which does nothing.
  services->CloseEventObject(nullptr);
}

// --- Error reports ---

class ErrorReportTest : public FrameworkServicesTest {
 protected:
  // Parsing throws on a line that is not complete JSON, so a damaged record fails the test. Each
  // record ends with its newline, so no empty last line is read.
  std::vector<nlohmann::json> Reports() const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(testing::ReadFile(state_.Join(bklib::kErrorReportFile)));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // Must stay in front of stateDir_, whose initializer uses its path. Both are built before SetUp
  // runs, so the variable is already set when the framework is bound.
  testing::TempDir state_;
  ScopedEnv stateDir_{"VELA_STATE_DIR", state_.path()};
};

TEST_F(ErrorReportTest, EachReportIsOneLineNamingTheModuleOfTheAddress) {
  // An address inside bkLib.so: its table.
  EXPECT_TRUE(ErrorReport().Submit(ResultCode(0x8007000E), Framework(), 1, 2));
  // The two values are left out here and must be recorded as 0.
  EXPECT_TRUE(ErrorReport().Submit(ResultCode(0x80004005), nullptr));
  const std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["code"], "0x8007000E");
  // Only the file name is compared, as the folder depends on where the build put the library.
  EXPECT_EQ(fs::path(reports[0]["module"].get<std::string>()).filename(), kFrameworkLibraryName);
  EXPECT_EQ(reports[0]["value1"], 1);
  EXPECT_EQ(reports[0]["value2"], 2);
  EXPECT_EQ(reports[0]["pid"], platform::ProcessId());
  EXPECT_GT(reports[0]["time"].get<int64_t>(), 0);
  EXPECT_EQ(reports[1]["code"], "0x80004005");
  EXPECT_EQ(reports[1]["module"], "") << "an address in no module names none";
  EXPECT_EQ(reports[1]["value1"], 0);
}

TEST_F(ErrorReportTest, AReportCarriesTheNameOfItsModuleWhileTheNameObjectLives) {
  {
    // The name is looked up when a report is submitted. The first record therefore keeps it, while
    // the same call after the block finds none.
    ModuleNameObject name(u"FrameworkUnderTest", Framework());
    ASSERT_TRUE(name.IsRegistered());
    EXPECT_TRUE(ErrorReport().Submit(ResultCode(0x8007000E), Framework()));
  }
  EXPECT_TRUE(ErrorReport().Submit(ResultCode(0x8007000E), Framework()));
  EXPECT_FALSE(ModuleNameObject(u"", Framework()).IsRegistered());
  const std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["name"], "FrameworkUnderTest");
  EXPECT_EQ(reports[1]["name"], "") << "the name went with its object";
}

TEST_F(ErrorReportTest, AReportThatCannotBeStoredFails) {
  // A directory in the file's place makes the append fail, and that result is what the library
  // hands back to the caller.
  fs::create_directory(state_.Join(bklib::kErrorReportFile));
  EXPECT_FALSE(ErrorReport().Submit(ResultCode(0x8007000E), Framework()));
}

// --- The silo of an isolated installation ---

constexpr char16_t kSilo[] = u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// A copy of bkLib.so of its own, loaded with its trace going to a file, so
// that what it is told stays with it.
class SiloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Join("framework"));
    // A file of its own is needed: loading the same library again would give the image already in
    // the process, with its globals, and the silo set here would reach the other tests.
    fs::copy_file(testing::ModuleDir() + "/" + kFrameworkLibraryName, dir_.Join("framework/bkLib" VELA_MODULE_SUFFIX));
    {
      // Set only around the load, so the copy has to pick it up there; its trace provider is
      // registered by the constructor of a static object at that moment.
      ScopedEnv trace("VELA_TRACE", "4:" + dir_.Join("trace.txt"));
      ASSERT_TRUE(copy_.Load(dir_.Join("framework/bkLib" VELA_MODULE_SUFFIX))) << copy_.loadErrorText();
    }
    auto entry = reinterpret_cast<GetFrameworkServicesFunction>(copy_.Resolve(kGetFrameworkServicesExport));
    ASSERT_NE(entry, nullptr);
    // The table is a constant inside the copy, so this pointer is good only while copy_ stays
    // loaded.
    services_ = entry();
  }

  // The expansion of `text` by the copy; "<failed>" when it fails.
  std::string Expand(const char16_t* text) const {
    ITextObject* object = services_->ExpandPathVariable(text);
    if (object == nullptr) return "<failed>";
    // The text belongs to the object, so it is copied out before the Release below gives up the
    // reference the caller received.
    std::string expanded = platform::Utf16ToUtf8(std::u16string(object->GetText(), object->GetLength()));
    object->Release();
    return expanded;
  }
  std::string InstallationDirectory() const {
    char16_t buffer[1024];
    // Counted in bytes, unlike the sizes of the value container: 1024 characters are 2048 bytes,
    // which the library compares with twice the length including the zero.
    uint32_t size = sizeof(buffer);
    return services_->GetInstallationDirectory(buffer, &size) ? platform::Utf16ToUtf8(buffer) : "<failed>";
  }

  // Members are destroyed in reverse order, so this folder outlives copy_, whose library and trace
  // file lie in it.
  testing::TempDir dir_;
  testing::TempDir state_;
  ScopedEnv stateDir_{"VELA_STATE_DIR", state_.path()};
  platform::DynamicModule copy_;
  const FrameworkServices* services_ = nullptr;
};

TEST_F(SiloTest, WhatTheLibraryTellsIsKeptTracedAndExpandedAndTheSiloHasItsOwnState) {
  // VELA_FRAMEWORK_DIR (the build's lib/ folder) names the ordinary installation.
  EXPECT_EQ(InstallationDirectory(), testing::ModuleDir());
  // Until the library has been told a value, its variable fails like an unset one; the state
  // directory is known from the start.
  EXPECT_EQ(Expand(u"%VelaSiloId%"), "<failed>");
  EXPECT_EQ(Expand(u"%VelaRegistryView%"), "<failed>");
  EXPECT_EQ(Expand(u"%VelaStateDir%"), state_.path());

  ASSERT_TRUE(services_->SetSilo(kSilo));
  ASSERT_TRUE(services_->SetRegistryHive(u"Software\\Morvane\\Isolation"));
  ASSERT_TRUE(services_->SetRegistryView(0x200));
  EXPECT_EQ(Expand(u"%VelaSiloId%|%VelaRegistryHive%|%VelaRegistryView%"),
            "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}|Software\\Morvane\\Isolation|512");
  // A silo's state lies in a folder named after its id, under "silos" in the ordinary state
  // directory.
  const std::string own =
      platform::JoinPath(platform::JoinPath(state_.path(), "silos"), "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(Expand(u"%VelaStateDir%"), own);
  EXPECT_TRUE(fs::is_directory(own));
  // VELA_FRAMEWORK_DIR has not changed since the first check. The silo id, no longer empty, makes
  // the library pass over it and take the folder of its own file.
  EXPECT_EQ(InstallationDirectory(), dir_.Join("framework")) << "a silo's framework is where it lies";
  ASSERT_TRUE(services_->SubmitErrorReport(ResultCode(0x80004005), services_, 0, 0));
  EXPECT_TRUE(fs::is_regular_file(own + "/" + bklib::kErrorReportFile));
  EXPECT_FALSE(fs::exists(state_.Join(bklib::kErrorReportFile)));

  // Read while the copy is still loaded, so the lines must be in the file by now and not wait for
  // the unload.
  const std::string trace = testing::ReadFile(dir_.Join("trace.txt"));
  EXPECT_NE(trace.find("info {5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E30} #1 \"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\""),
            std::string::npos) << trace;
  EXPECT_NE(trace.find("#2 \"Software\\Morvane\\Isolation\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("#3 512(0x200)"), std::string::npos) << trace;
}

TEST_F(SiloTest, MalformedValuesAreRefusedAndWhatWasToldIsKept) {
  ASSERT_TRUE(services_->SetSilo(kSilo));
  ASSERT_TRUE(services_->SetRegistryHive(u"Software\\Silos"));
  ASSERT_TRUE(services_->SetRegistryView(0));
  // One character over the limit; without its first character, as used further down, it has 255
  // and is accepted.
  const std::u16string longHive(256, u'h');
  // The cast gives the list one element type, which a bare nullptr beside the literals would not.
  // The ids are null, empty, a relative path, one digit short, with a slash for a digit, and one
  // digit too long. The id becomes a folder name, so a slash in it would change the path.
  for (const char16_t* silo : {static_cast<const char16_t*>(nullptr), u"", u"../../etc",
                               u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F}", u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1/0}",
                               u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F00}"}) {
    EXPECT_FALSE(services_->SetSilo(silo));
  }
  EXPECT_FALSE(services_->SetRegistryHive(nullptr));
  EXPECT_FALSE(services_->SetRegistryHive(u""));
  EXPECT_FALSE(services_->SetRegistryHive(longHive.c_str()));
  // This replaces the hive set at the start, which is why the expansion below gives 255 letters.
  EXPECT_TRUE(services_->SetRegistryHive(longHive.substr(1).c_str()));
  // 0x300 contains the accepted 0x200 and one more bit, so checking for that bit alone would let
  // it through.
  for (uint32_t view : {1u, 0x300u, 0x10000u}) EXPECT_FALSE(services_->SetRegistryView(view));
  EXPECT_EQ(Expand(u"%VelaSiloId%"), "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(Expand(u"%VelaRegistryHive%"), std::string(255, 'h'));
  // A view of 0 that was set expands to "0", whereas one never set makes the expansion fail.
  EXPECT_EQ(Expand(u"%VelaRegistryView%"), "0");
}

}  // namespace
}  // namespace vela
