// SignaDCD.so loaded for real from the build's module folder (through the
// trust verifier), with the sample definitions in a temporary
// WEBPROTECTIONDEFS and the real settings store in a temporary state
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "component/component_files.h"
#include "component/component_module.h"
#include "component/framework_client.h"
#include "component/ref_ptr.h"
#include "platform/unicode.h"
#include "testing/test_util.h"
#include "vela/signa.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Checks the definitions library through its public interface, with real files and a real settings
// store. The fixture gives each test its own state and definitions directories and points the
// environment at them before any object is created. Most tests replace the catalog, run
// UseNewestDefs on a fresh object and read the version back through another, so what they compare
// has passed through the store. Others keep one object to check the required order of
// initialisation, the result codes, the buffer limits and the object count.
struct Version {
  uint16_t year, month, day;
  uint32_t revision;
  bool operator==(const Version&) const = default;
};

// Takes both values as text so that tests can also write malformed ones. Catalog("20240319", "43")
// gives "date=20240319" and "revision=43", each on a line of its own.
std::string Catalog(const char* date, const char* revision) {
  return std::string("date=") + date + "\nrevision=" + revision + "\n";
}

// The text ResultToText gives for `result`; empty when it gives none.
std::u16string TextOf(ISignaDefinitions* signa, uint32_t result) {
  char16_t buffer[kSignaResultTextChars] = {};
  if (!signa->ResultToText(result, buffer, kSignaResultTextChars)) return u"";
  return buffer;
}

// One definitions object with the module that holds it, as the product
// opens one per processing run.
struct Opened {
  TrustedComponentModule module;
  RefPtr<ISignaDefinitions> signa;
  // The object's code lives in the module, so the object has to be released while the module is
  // still loaded. The member order gives the same: signa is declared last and destroyed first.
  ~Opened() { signa.Reset(); }
};

// The members set up the directories and the environment before SetUp runs, so the framework and
// the store see the temporary paths from the start.
class SignaDefinitionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BindFramework()) << "bkLib.so in " << testing::ModuleDir();
    fs::create_directories(state_);
    // The tests overwrite, remove and link the catalog, so they work on a copy and the samples in
    // the source tree stay unchanged.
    fs::copy(fs::path(testing::SourceDir()) / "examples" / "defs", defs_, fs::copy_options::recursive);
  }

  // Created, not initialised.
  std::unique_ptr<Opened> Create() {
    auto opened = std::make_unique<Opened>();
    // EXPECT rather than ASSERT, because a googletest ASSERT needs a function returning void. A
    // failed load therefore shows up as a null signa, which callers can test.
    EXPECT_EQ(LoadComponentFile(&opened->module, kSignaFile), kFwSuccess);
    EXPECT_EQ(opened->module.CreateObject(kSignaClassId, kSignaClassId, opened->signa.PutVoid()), kFwSuccess);
    return opened;
  }

  // Created and initialised as the product opens it.
  std::unique_ptr<Opened> Open() {
    auto opened = Create();
    // Creation has already reported its failure; returning here avoids calling through a null
    // pointer.
    if (!opened->signa) return opened;
    EXPECT_TRUE(opened->signa->InitBase(kSignaComponent)) << std::hex << opened->signa->GetLastResult();
    EXPECT_TRUE(opened->signa->InitWindowsApp(kSignaComponent)) << std::hex << opened->signa->GetLastResult();
    return opened;
  }

  void WriteCatalog(const std::string& text) { testing::WriteFile(defs_ + "/defs.ccs", text); }

  // UseNewestDefs on a fresh object; "newer" or failure.
  bool SwitchesToNewer() {
    // The object is new on each call, so what it compares the catalog with can only come from the
    // store.
    auto opened = Open();
    if (!opened->signa) return false;
    // With the check on, the catalogs written through this helper must also pass the
    // authentication rules, not just parse.
    EXPECT_TRUE(opened->signa->SetDoAuthenticationCheck(true));
    // Starts as true so that a false result proves UseNewestDefs wrote it.
    bool newer = true;
    EXPECT_TRUE(opened->signa->UseNewestDefs(&newer)) << std::hex << opened->signa->GetLastResult();
    return newer;
  }

  // The version switched to, read by a fresh object.
  Version SwitchedTo() {
    auto opened = Open();
    Version v{};
    EXPECT_TRUE(opened->signa->GetDefsDate(&v.year, &v.month, &v.day, &v.revision));
    return v;
  }

  // The order of these members matters: the paths are built from root_, and the environment
  // objects use the paths. Destruction runs the other way, so the environment objects go before
  // the directory.
  testing::TempDir root_;
  std::string state_ = root_.Join("state");
  std::string defs_ = root_.Join("defs");
  ScopedEnv stateEnv_{"VELA_STATE_DIR", state_};
  ScopedEnv defsEnv_{"WEBPROTECTIONDEFS", defs_};
};

TEST_F(SignaDefinitionsTest, SwitchesOnceToEachLaterVersionAndRemembersIt) {
  const std::string source = testing::SourceDir() + "/examples/";
  struct Step {
    const char* what;
    std::string catalog;
    bool newer;
    Version switchedTo;
  };
  // The steps build on each other, since each starts from the version the earlier ones left in the
  // store. 20240320 revision 1 beats 20240319 revision 43 because the date decides first, and the
  // steps that are not newer must leave the record alone.
  const Step steps[] = {
      {"first use", testing::ReadFile(source + "defs/defs.ccs"), true, {2024, 3, 12, 41}},
      {"the same catalog again", testing::ReadFile(source + "defs/defs.ccs"), false, {2024, 3, 12, 41}},
      {"the update's later date", testing::ReadFile(source + "defs-update/defs.ccs"), true, {2024, 3, 19, 42}},
      {"a later revision of the same date", Catalog("20240319", "43"), true, {2024, 3, 19, 43}},
      {"a later date with a lower revision", Catalog("20240320", "1"), true, {2024, 3, 20, 1}},
      {"an earlier date", testing::ReadFile(source + "defs-update/defs.ccs"), false, {2024, 3, 20, 1}},
      {"an earlier revision", Catalog("20240320", "0"), false, {2024, 3, 20, 1}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    WriteCatalog(step.catalog);
    EXPECT_EQ(SwitchesToNewer(), step.newer);
    EXPECT_EQ(SwitchedTo(), step.switchedTo);
  }
}

TEST_F(SignaDefinitionsTest, CatalogsWrittenInOtherWaysAreRead) {
  struct Case {
    const char* what;
    std::string catalog;
    Version version;
  };
  // Each later than the one before.
  const Case cases[] = {
      {"revision first, no final line end", "revision=5\ndate=20240401", {2024, 4, 1, 5}},
      {"CR LF line ends and empty lines", "\r\ndate=20240402\r\n\r\nrevision=6\r\n", {2024, 4, 2, 6}},
      {"a UTF-8 mark and other keys", "\xEF\xBB\xBF" "format=1\ndate=20240403\nrevision=7\n", {2024, 4, 3, 7}},
      {"leading zeros and a leap day", Catalog("20280229", "0000000008"), {2028, 2, 29, 8}},
  };
  // All cases share one store, so the dates must keep rising for each catalog to count as newer. A
  // new case goes at the end with a later date, or among the others with one that fits between its
  // neighbours.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteCatalog(c.catalog);
    EXPECT_TRUE(SwitchesToNewer());
    EXPECT_EQ(SwitchedTo(), c.version);
  }
}

TEST_F(SignaDefinitionsTest, GetDefsDateFailsBeforeAnySwitch) {
  auto opened = Open();
  // The sevens are markers: if they are still there after the failed call, GetDefsDate wrote none
  // of its outputs.
  Version v{7, 7, 7, 7};
  EXPECT_FALSE(opened->signa->GetDefsDate(&v.year, &v.month, &v.day, &v.revision));
  EXPECT_EQ(opened->signa->GetLastResult(), kSignaNoVersion);
  EXPECT_EQ(v, (Version{7, 7, 7, 7}));
  EXPECT_FALSE(TextOf(opened->signa.get(), kSignaNoVersion).empty());

  // The same object gives the version once it switched.
  bool newer = false;
  // The record is read from the store on each call, so the object that failed above finds the
  // version now without being opened again.
  ASSERT_TRUE(opened->signa->UseNewestDefs(&newer));
  EXPECT_TRUE(newer);
  ASSERT_TRUE(opened->signa->GetDefsDate(&v.year, &v.month, &v.day, &v.revision));
  EXPECT_EQ(v, (Version{2024, 3, 12, 41}));
}

TEST_F(SignaDefinitionsTest, ABadCatalogFailsNamedAndSwitchesNothing) {
  struct Case {
    const char* what;
    std::string catalog;
    uint32_t result;
  };
  // Well formed but for its size: other keys are ignored.
  const std::string big = Catalog("20240401", "1") + "note=" + std::string(70 * 1024, 'n') + "\n";
  // Each row breaks one rule. 2023 is no leap year, so 20230229 names no day, and 4294967296 is
  // one more than a 32-bit number can hold.
  const Case cases[] = {
      {"no revision", "date=20240401\n", kSignaCatalogMalformed},
      {"no date", "revision=1\n", kSignaCatalogMalformed},
      {"an empty file", "", kSignaCatalogMalformed},
      {"a line without '='", Catalog("20240401", "1") + "comment\n", kSignaCatalogMalformed},
      {"a date of seven digits", Catalog("2024041", "1"), kSignaCatalogMalformed},
      {"a day that is none", Catalog("20230229", "1"), kSignaCatalogMalformed},
      {"month 13", Catalog("20241301", "1"), kSignaCatalogMalformed},
      {"a signed revision", Catalog("20240401", "+1"), kSignaCatalogMalformed},
      {"a revision beyond 32 bits", Catalog("20240401", "4294967296"), kSignaCatalogMalformed},
      {"the date twice", Catalog("20240401", "1") + "date=20240402\n", kSignaCatalogMalformed},
      {"spaces around the value", "date= 20240401\nrevision=1\n", kSignaCatalogMalformed},
      {"a catalog beyond 64 KiB", big, kSignaCatalogMalformed},
  };
  // No case may switch, so the store stays without a version throughout and the order of the rows
  // does not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteCatalog(c.catalog);
    auto opened = Open();
    bool newer = true;
    EXPECT_FALSE(opened->signa->UseNewestDefs(&newer));
    EXPECT_FALSE(newer);
    EXPECT_EQ(opened->signa->GetLastResult(), c.result);
    // The text has to name the file at fault, so that a person reading it knows what to correct.
    EXPECT_NE(TextOf(opened->signa.get(), c.result).find(u"defs.ccs"), std::u16string::npos);
    Version v{};
    EXPECT_FALSE(opened->signa->GetDefsDate(&v.year, &v.month, &v.day, &v.revision)) << "nothing switched";
  }
}

TEST_F(SignaDefinitionsTest, AMissingCatalogFailsAndKeepsTheVersionSwitchedTo) {
  // Puts a version on record first; without it the last check of the loop would have nothing to
  // find preserved.
  ASSERT_TRUE(SwitchesToNewer());
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "a directory in its place" : "removed");
    // remove_all copes with a file as well as a directory, so the same line prepares both rounds.
    fs::remove_all(defs_ + "/defs.ccs");
    if (directory) fs::create_directory(defs_ + "/defs.ccs");
    // Opening still succeeds, because InitBase asks only for the directory and not for the catalog
    // in it.
    auto opened = Open();
    bool newer = true;
    EXPECT_FALSE(opened->signa->UseNewestDefs(&newer));
    EXPECT_FALSE(newer);
    EXPECT_EQ(opened->signa->GetLastResult(), kSignaCatalogMissing);
    EXPECT_NE(TextOf(opened->signa.get(), kSignaCatalogMissing).find(u"missing"), std::u16string::npos);
    EXPECT_EQ(SwitchedTo(), (Version{2024, 3, 12, 41}));
  }
}

TEST_F(SignaDefinitionsTest, TheAuthenticationCheckRefusesACatalogThatIsNoRegularFile) {
  fs::remove(defs_ + "/defs.ccs");
#ifdef _WIN32
  // No device to link to here: a folder of that name is no regular file either.
  fs::create_directory(defs_ + "/defs.ccs");
#else
  // The device can be opened and reads as empty, and an empty catalog is malformed. The
  // kSignaCatalogMissing expected below thus shows that the kind of file is tested, not just its
  // content.
  fs::create_symlink("/dev/null", defs_ + "/defs.ccs");
#endif
  // The same entry gives two results: without the check it counts as missing, with the check as
  // not authentic.
  for (bool check : {false, true}) {
    auto opened = Open();
    ASSERT_TRUE(opened->signa->SetDoAuthenticationCheck(check));
    bool newer = true;
    EXPECT_FALSE(opened->signa->UseNewestDefs(&newer));
    EXPECT_EQ(opened->signa->GetLastResult(), check ? kSignaCatalogNotAuthentic : kSignaCatalogMissing);
  }

  const std::string elsewhere = root_.Join("defs.ccs");
  testing::WriteFile(elsewhere, Catalog("20240401", "2"));
  fs::remove_all(defs_ + "/defs.ccs");
#ifdef _WIN32
  // An owner is no number here: a link to a catalog is refused, whatever it
  // leads to.
  std::error_code linked;
  // The overload with an error code reports a failure instead of throwing, so the test can skip
  // where links cannot be made.
  fs::create_symlink(elsewhere, defs_ + "/defs.ccs", linked);
  if (linked) GTEST_SKIP() << "no symbolic links here (Wine makes none): " << linked.message();
  auto opened = Open();
  ASSERT_TRUE(opened->signa->SetDoAuthenticationCheck(true));
  bool newer = true;
  EXPECT_FALSE(opened->signa->UseNewestDefs(&newer));
  EXPECT_EQ(opened->signa->GetLastResult(), kSignaCatalogNotAuthentic);
#else
  // A link to a catalog the product's user owns is followed and accepted.
  fs::create_symlink(elsewhere, defs_ + "/defs.ccs");
  // SwitchesToNewer turns the check on, so this shows that the rules apply to the file the link
  // leads to. Nothing was switched before, so the catalog counts as newer.
  EXPECT_TRUE(SwitchesToNewer());
  EXPECT_EQ(SwitchedTo(), (Version{2024, 4, 1, 2}));
#endif
}

// Takes one object through its states: nothing initialised, failed InitBase calls, InitBase done,
// then InitWindowsApp done. The order of the blocks matters, because the last result carries over
// from one to the next.
TEST_F(SignaDefinitionsTest, OperationsNeedTheirInitialisation) {
  auto opened = Create();
  ISignaDefinitions* signa = opened->signa.get();
  ASSERT_NE(signa, nullptr);
  EXPECT_EQ(signa->GetLastResult(), kSignaOk);
  bool newer = true;
  Version v{};
  char16_t buffer[kSignaDefsPathChars];
  EXPECT_FALSE(signa->UseNewestDefs(&newer));
  // The output is cleared before the initialisation is checked, so a caller who ignores the return
  // value does not see a stale true.
  EXPECT_FALSE(newer);
  EXPECT_EQ(signa->GetLastResult(), kSignaNotInitialised);
  EXPECT_FALSE(signa->GetDefsDate(&v.year, &v.month, &v.day, &v.revision));
  EXPECT_FALSE(signa->GetCurrentDefs(buffer, kSignaDefsPathChars));
  EXPECT_FALSE(signa->SetDoAuthenticationCheck(true));
  EXPECT_FALSE(signa->InitWindowsApp(kSignaComponent));
  EXPECT_EQ(signa->GetLastResult(), kSignaNotInitialised);

  EXPECT_FALSE(signa->InitBase(u"OtherDefs"));
  EXPECT_EQ(signa->GetLastResult(), kSignaUnknownComponent);
  EXPECT_FALSE(signa->InitBase(nullptr));
  EXPECT_EQ(signa->GetLastResult(), kSignaInvalidArgument);
  {
    // The inner scope limits the changed variable to this block; the successful InitBase further
    // down needs the fixture's value again.
    ScopedEnv unset("WEBPROTECTIONDEFS", "");
    EXPECT_FALSE(signa->InitBase(kSignaComponent));
    EXPECT_EQ(signa->GetLastResult(), kSignaNoDefsDirectory);
  }
  {
    // An existing path that is a plain file, so it is the directory test that refuses it and not a
    // test for existence.
    ScopedEnv file("WEBPROTECTIONDEFS", defs_ + "/defs.ccs");
    EXPECT_FALSE(signa->InitBase(kSignaComponent));
    EXPECT_EQ(signa->GetLastResult(), kSignaNoDefsDirectory);
  }

  ASSERT_TRUE(signa->InitBase(kSignaComponent));
  // The code is still the one from the failed call in the block above, as a success does not touch
  // it.
  EXPECT_EQ(signa->GetLastResult(), kSignaNoDefsDirectory) << "a success leaves the last result";
  EXPECT_FALSE(signa->UseNewestDefs(&newer));
  EXPECT_EQ(signa->GetLastResult(), kSignaAppNotInitialised);
  EXPECT_FALSE(signa->InitWindowsApp(u"OtherDefs"));
  EXPECT_EQ(signa->GetLastResult(), kSignaUnknownComponent);
  ASSERT_TRUE(signa->InitWindowsApp(kSignaComponent));
  EXPECT_TRUE(signa->UseNewestDefs(&newer));
  EXPECT_TRUE(newer);
}

TEST_F(SignaDefinitionsTest, AStoreThatCannotBeHadFailsTheProductSide) {
  testing::WriteFile(root_.Join("file"), "");
  // The state directory would have to lie below a plain file, where none can be created. This
  // setting replaces the fixture's for the length of the test.
  ScopedEnv blocked("VELA_STATE_DIR", root_.Join("file/state"));
  auto opened = Create();
  // InitBase does not touch the store and so succeeds; the failure belongs to InitWindowsApp
  // alone.
  ASSERT_TRUE(opened->signa->InitBase(kSignaComponent));
  EXPECT_FALSE(opened->signa->InitWindowsApp(kSignaComponent));
  EXPECT_EQ(opened->signa->GetLastResult(), kSignaStoreFailure);
  bool newer = true;
  EXPECT_FALSE(opened->signa->UseNewestDefs(&newer));
  // The failed InitWindowsApp left no store behind, so the object behaves as if it had not been
  // called.
  EXPECT_EQ(opened->signa->GetLastResult(), kSignaAppNotInitialised);
}

TEST_F(SignaDefinitionsTest, GetCurrentDefsGivesTheDirectoryWhenItFits) {
  auto opened = Open();
  const std::u16string dir = platform::Utf8ToUtf16(defs_);
  // Filled with 'x' so that the comparison below holds only if a zero was written right after the
  // path.
  std::vector<char16_t> buffer(kSignaDefsPathChars, u'x');
  ASSERT_TRUE(opened->signa->GetCurrentDefs(buffer.data(), kSignaDefsPathChars));
  EXPECT_EQ(std::u16string(buffer.data()), dir);

  // Exactly as long as the buffer: filled, without a zero.
  std::vector<char16_t> exact(dir.size(), u'x');
  ASSERT_TRUE(opened->signa->GetCurrentDefs(exact.data(), static_cast<uint32_t>(exact.size())));
  // Built from the iterators, because there is no zero at which a plain pointer could stop.
  EXPECT_EQ(std::u16string(exact.begin(), exact.end()), dir);

  // One character short: refused, the buffer untouched.
  std::vector<char16_t> small(dir.size() - 1, u'x');
  EXPECT_FALSE(opened->signa->GetCurrentDefs(small.data(), static_cast<uint32_t>(small.size())));
  EXPECT_EQ(opened->signa->GetLastResult(), kSignaBufferTooSmall);
  EXPECT_EQ(std::u16string(small.begin(), small.end()), std::u16string(small.size(), u'x'));
  EXPECT_FALSE(opened->signa->GetCurrentDefs(nullptr, kSignaDefsPathChars));
  EXPECT_EQ(opened->signa->GetLastResult(), kSignaInvalidArgument);
}

TEST_F(SignaDefinitionsTest, ResultToTextNamesEveryResultOfTheLibrary) {
  // Created without any initialisation, since ResultToText has to work before InitBase has
  // succeeded.
  auto opened = Create();
  ISignaDefinitions* signa = opened->signa.get();
  std::vector<std::u16string> texts;
  for (uint32_t result :
       {kSignaOk, kSignaNotInitialised, kSignaUnknownComponent, kSignaNoDefsDirectory, kSignaAppNotInitialised,
        kSignaCatalogMissing, kSignaCatalogMalformed, kSignaCatalogNotAuthentic, kSignaStoreFailure,
        kSignaNoVersion, kSignaBufferTooSmall, kSignaInvalidArgument, kSignaUnknownResult, kSignaOutOfMemory}) {
    const std::u16string text = TextOf(signa, result);
    EXPECT_FALSE(text.empty()) << std::hex << result;
    // Compares each text with those before it, which covers every pair, so that no two results
    // read alike. A new result code has to be added to the list above by hand.
    for (const std::u16string& other : texts) EXPECT_NE(text, other);
    texts.push_back(text);
  }
  char16_t buffer[kSignaResultTextChars];
  // A code without a row in the library's table fails instead of yielding an empty text.
  EXPECT_FALSE(signa->ResultToText(0x80004005, buffer, kSignaResultTextChars));
  EXPECT_EQ(signa->GetLastResult(), kSignaUnknownResult);
  // The text needs 42 characters with its zero, so a capacity of 8 is refused even though the
  // buffer itself is larger.
  EXPECT_FALSE(signa->ResultToText(kSignaNoVersion, buffer, 8));
  EXPECT_EQ(signa->GetLastResult(), kSignaBufferTooSmall);
  EXPECT_FALSE(signa->ResultToText(kSignaNoVersion, nullptr, kSignaResultTextChars));
  EXPECT_EQ(signa->GetLastResult(), kSignaInvalidArgument);
}

TEST_F(SignaDefinitionsTest, TheModuleCountsItsObjects) {
  auto opened = Open();
  EXPECT_EQ(opened->module.ObjectCount(), 1u) << "the factory is gone, the object lives";
  RefPtr<IUnknownBase> other;
  // The id of the session callback is a valid class id but belongs to another library, so this
  // module's factory has to refuse it.
  EXPECT_EQ(opened->module.CreateObject(kSignaSessionSinkClassId, kSignaClassId, other.PutVoid()),
            kFwInvalidArgument);
  // Releasing the only reference destroys the object. A count of zero also shows that the refused
  // creation above left nothing alive.
  opened->signa.Reset();
  EXPECT_EQ(opened->module.ObjectCount(), 0u);
}

}  // namespace
}  // namespace vela
