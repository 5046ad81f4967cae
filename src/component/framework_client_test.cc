// The client's own part of the framework binding: its wrappers against the
// real bkLib.so, against an older framework's table, and its test hook.
// The services themselves are tested in components/bklib.
#include "component/framework_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/sync.h"
#include "platform/unicode.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;

// Runs the client's wrapper functions against two service tables: the one bound from the real
// library, and a shortened copy whose later slots point to counting stubs. The fixture binds the
// framework before each of its tests, because the wrappers reach the services through the current
// table. The current table and the delete fault outlive a single call, so a test that replaces one
// of them puts the former state back before it ends. Results are judged by return values, by
// output strings left unchanged and by files that still exist or are gone.
std::u16string Wide(const std::string& s) { return platform::Utf8ToUtf16(s); }

class FrameworkClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which matters because a body may
  // dereference Framework() at once.
  void SetUp() override { ASSERT_TRUE(BindFramework()) << "bkLib.so in " << testing::ModuleDir(); }
};

// Services of version 2 that must never be reached through a table whose
// size covers only version 1: each counts its calls.
std::atomic<int> lateCalls{0};

// Stands in for three slots of the same signature. Its null result looks like an ordinary failure
// to a wrapper, so only the counter can show that it was called.
ITextObject* LateText(const char16_t*) {
  ++lateCalls;
  return nullptr;
}
ITextObject* LateJoin(const char16_t*, const char16_t*) {
  ++lateCalls;
  return nullptr;
}
// Claims success without deleting, so a wrapper that reached it would also fail the test by
// returning true.
bool LateDelete(const char16_t*, uint32_t) {
  ++lateCalls;
  return true;
}
WaitableHandle LateCreateEvent(const void*, uint32_t, uint32_t, const char16_t*, uint32_t, uint32_t) {
  ++lateCalls;
  return nullptr;
}
bool LateEvent(WaitableHandle) {
  ++lateCalls;
  return true;
}
bool LateWait(WaitableHandle, uint32_t) {
  ++lateCalls;
  return true;
}
void LateClose(WaitableHandle) { ++lateCalls; }
IValueBag* LateBag() {
  ++lateCalls;
  return nullptr;
}
bool LateReport(Result, const void*, uint32_t, uint32_t) {
  ++lateCalls;
  return true;
}

// A framework of version 1: the bound table's first services, and a size
// that ends before ExpandPathVariable.
FrameworkServices VersionOneTable(const FrameworkServices& bound) {
  FrameworkServices old = {};
  // The offset of a slot equals the number of bytes before it, so this size covers the slots ahead
  // of ExpandPathVariable and not one byte of that slot.
  old.size = offsetof(FrameworkServices, ExpandPathVariable);
  old.version = 1;
  old.GetInstallationDirectory = bound.GetInstallationDirectory;
  old.GetModuleLoader = bound.GetModuleLoader;
  // The slots past the size are filled on purpose: a check for null alone would let these calls
  // through, and only the size can hold them back.
  old.ExpandPathVariable = &LateText;
  old.JoinPath = &LateJoin;
  old.DerivePath = &LateText;
  old.DeleteFile = &LateDelete;
  old.CreateEventObject = &LateCreateEvent;
  old.SignalEventObject = &LateEvent;
  old.ResetEventObject = &LateEvent;
  old.WaitEventObject = &LateWait;
  old.CloseEventObject = &LateClose;
  old.CreateValueBag = &LateBag;
  old.CreateTextObject = &LateText;
  old.SubmitErrorReport = &LateReport;
  return old;
}

TEST_F(FrameworkClientTest, AnOlderFrameworkLacksTheNewServicesAndEachFailsCleanly) {
  const FrameworkServices old = VersionOneTable(*Framework());
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(&old, GetModuleLoader));
  EXPECT_FALSE(VELA_FRAMEWORK_HAS(&old, ExpandPathVariable));
  EXPECT_FALSE(VELA_FRAMEWORK_HAS(&old, SubmitErrorReport));

  testing::TempDir dir;
  const std::string file = dir.Join("qtrw.dat");
  testing::WriteFile(file, "database");
  // Returns the table in use until now. The new one is a local object used by address, so it must
  // be taken out again before this test returns.
  const FrameworkServices* bound = SetFrameworkForTesting(&old);
  std::u16string out = u"untouched";
  EXPECT_FALSE(ExpandPathVariable(u"/no/variables", &out));
  EXPECT_FALSE(JoinPath(u"/data", u"qtrw.dat", &out));
  EXPECT_FALSE(DerivePath(u"/data/FormData.dat", &out));
  EXPECT_EQ(out, u"untouched");
  EXPECT_FALSE(DeleteFileForced(Wide(file)));
  EXPECT_FALSE(CreateValueBag());
  EXPECT_FALSE(CreateTextObject(u"WebProtectionDefs"));
  {
    // The inner scope destroys the event while the old table is still installed, so its destructor
    // is covered by the call count as well.
    FrameworkEvent event;
    EXPECT_FALSE(event.Create(nullptr, 0, 0, nullptr, 0, 0));
    EXPECT_FALSE(event.Signal());
  }
  EXPECT_FALSE(ErrorReport().Submit(ResultCode(0x8007000E), &lateCalls));
  // What version 1 offers still works.
  char16_t buffer[1024];
  uint32_t sizeBytes = sizeof(buffer);
  EXPECT_TRUE(GetInstallationDirectory(buffer, &sizeBytes));
  // Null brings back the bound table, and the result is the table just replaced.
  EXPECT_EQ(SetFrameworkForTesting(nullptr), &old);
  EXPECT_EQ(Framework(), bound);

  // Proves that the failures above came from the size check and not from a stub's null result.
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_TRUE(fs::exists(file));
}

TEST(FrameworkHasTest, AServiceCountsOnlyWhenFilledAndSet) {
  FrameworkServices table = {};
  table.size = sizeof(FrameworkServices);
  EXPECT_FALSE(VELA_FRAMEWORK_HAS(static_cast<const FrameworkServices*>(nullptr), DeleteFile));
  EXPECT_FALSE(VELA_FRAMEWORK_HAS(&table, DeleteFile)) << "filled but null";
  table.DeleteFile = &LateDelete;
  EXPECT_TRUE(VELA_FRAMEWORK_HAS(&table, DeleteFile));
  // One byte short of the slot's end: with 8-byte pointers the size covers 7 of the 8 bytes, and
  // the pointer still set there must not count.
  table.size = offsetof(FrameworkServices, DeleteFile) + sizeof(table.DeleteFile) - 1;
  EXPECT_FALSE(VELA_FRAMEWORK_HAS(&table, DeleteFile)) << "a slot only partly filled";
}

TEST_F(FrameworkClientTest, TheDeleteFaultRefusesOnlyWhileSetAndOnlyItsPaths) {
  testing::TempDir dir;
  const std::string kept = dir.Join("VelaDefs.vlz");
  const std::string other = dir.Join("Identifiers.xml");
  testing::WriteFile(kept, "package");
  testing::WriteFile(other, "rules");
  // The callback refers to locals of this test, so it has to be removed before they go out of
  // scope.
  SetDeleteFaultForTesting([&](std::u16string_view path) { return path == Wide(kept); });
  EXPECT_FALSE(DeleteFileForced(Wide(kept)));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(DeleteFileForced(Wide(other)));
  SetDeleteFaultForTesting({});
  EXPECT_TRUE(DeleteFileForced(Wide(kept)));
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(FrameworkClientTest, ATextHoldingAZeroIsRefusedRatherThanCut) {
  testing::TempDir dir;
  const std::string file = dir.Join("qtrw.dat");
  testing::WriteFile(file, "database");
  // Up to the zero this is the path of an existing file. Passed on as zero-terminated text it
  // would delete that file.
  const std::u16string cut = Wide(file) + std::u16string(1, u'\0') + u"more";
  // The explicit length keeps the inner zero; without it the string would end after the first
  // letter.
  const std::u16string zero(u"a\0b", 3);
  std::u16string out = u"untouched";
  EXPECT_FALSE(ExpandPathVariable(zero, &out));
  EXPECT_FALSE(JoinPath(u"/data", zero, &out));
  EXPECT_FALSE(JoinPath(zero, u"qtrw.dat", &out));
  EXPECT_FALSE(DerivePath(zero, &out));
  EXPECT_EQ(out, u"untouched");
  EXPECT_FALSE(CreateTextObject(zero));
  EXPECT_FALSE(DeleteFileForced(cut));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(FrameworkClientTest, NoPlaceForTheResultGivesFalse) {
  EXPECT_FALSE(ExpandPathVariable(u"/data", nullptr));
  EXPECT_FALSE(JoinPath(u"/data", u"qtrw.dat", nullptr));
  EXPECT_FALSE(DerivePath(u"/data", nullptr));
}

TEST_F(FrameworkClientTest, AnEventIsMadeOnceAndItsHandleIsThePlatformEvent) {
  FrameworkEvent event;
  EXPECT_EQ(event.Handle(), nullptr);
  EXPECT_FALSE(event.Signal());
  EXPECT_FALSE(event.Reset());
  EXPECT_FALSE(event.Wait(0));

  ASSERT_TRUE(event.Create(nullptr, 1, 0, nullptr, 0, 0));
  platform::Event* handle = event.Handle();
  ASSERT_NE(handle, nullptr);
  // The two flags are swapped against the first call, so a replaced event would show in its state
  // as well as in its handle.
  EXPECT_FALSE(event.Create(nullptr, 0, 1, nullptr, 0, 0)) << "made already";
  EXPECT_EQ(event.Handle(), handle) << "the first event is kept";
  EXPECT_FALSE(event.Wait(0)) << "and keeps its own state";

  // The long operations of this build wait on the handle directly.
  handle->Signal();
  EXPECT_TRUE(event.Wait(0));
  // The successful wait just before did not consume the signal; only Reset clears it.
  EXPECT_TRUE(handle->IsSignalled()) << "manual reset";
  EXPECT_TRUE(event.Reset());
  EXPECT_FALSE(handle->IsSignalled());
}

}  // namespace
}  // namespace vela
