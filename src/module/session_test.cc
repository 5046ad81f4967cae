// Whole update sessions played through VelaKupe.so's exports, with the real
// stand-in components, real packages, the real store and real files, the
// test standing in for the update engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/unicode.h"
#include "testing/product_root.h"
#include "testing/run_program.h"
#include "testing/test_util.h"
#include "vela/module_suffix.h"
#include "vela/result.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::LoadedLibrary;
using testing::ProductRoot;
using testing::SessionEvents;
using testing::StatusOf;
using testing::UpdateListOf;

// Both flags live in the settings store, so they outlast a handler and carry state from one
// session to the next.
constexpr char16_t kZipInProgress[] = u"DefsZipInProgress";
constexpr char16_t kFullUpdateRequested[] = u"FullUpdateRequested";
// Compared as a whole with an event's update list, so an extra or missing name fails.
const std::vector<std::u16string> kFullUpdateList = {u"WebProtectionDefs"};

// Sorted because directory iteration has no defined order and callers compare the list element by
// element. It holds names only, so a match says nothing about the files' contents.
std::vector<std::string> SampleFiles() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(testing::SourceDir() + "/examples/defs")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Plays the engine's part around one handler. A full session sends 11, 12, 14, 10 and 15 in that
// order, and a test that brings an update writes its files after 12 and before 14. Handlers are
// locals of the tests, so they are released before the library, which in turn goes before the
// product directory it works on.
class SessionTest : public ::testing::Test {
 protected:
  // Plays one event on `handler` with a fresh event container; the container
  // is kept in `last` for the test to read.
  Result Play(ISessionEventSink* handler, int32_t code) {
    // Replaces the previous container, so a test must read an event's status or update list before
    // it plays the next one.
    last = events.NewEvent(code);
    return handler->OnEvent(code, last.get());
  }

  ProductRoot root;
  LoadedLibrary library;
  SessionEvents events;
  RefPtr<IValueBag> last;
};

TEST_F(SessionTest, AWholeSessionUnpacksCompilesInstallsAnnouncesAndPacksAgain) {
  const std::string before = testing::ReadFile(root.Database());
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  ASSERT_TRUE(handler);

  EXPECT_EQ(Play(handler.get(), 11), kOk);
  EXPECT_EQ(Play(handler.get(), 12), kOk);
  EXPECT_FALSE(fs::exists(root.Package())) << "unpacked: the package is gone";
  EXPECT_EQ(root.LooseFiles(), SampleFiles());
  EXPECT_EQ(root.Setting(kZipInProgress), 0u);
  root.DeliverFiles(testing::SourceDir() + "/examples/defs-update");
  EXPECT_EQ(Play(handler.get(), 14), kOk);
  EXPECT_EQ(Play(handler.get(), 10), kOk);
  EXPECT_TRUE(StatusOf(last.get()).empty()) << "no status on success";
  EXPECT_EQ(Play(handler.get(), 15), kOk);

  EXPECT_NE(testing::ReadFile(root.Database()), before) << "a new database is installed";
  EXPECT_TRUE(root.LooseFiles().empty()) << "packed again";
  EXPECT_EQ(root.PackageEntries(), SampleFiles());
  EXPECT_EQ(root.Setting(kZipInProgress), 0u);
  EXPECT_EQ(root.Setting(kFullUpdateRequested), 0u);
  const auto announced = root.VersionAnnouncements();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0], std::make_pair(std::string("20240319.042"), 1));
  EXPECT_EQ(announced[1], std::make_pair(std::string("20240319.042"), 0));
  // The handler is the last object the library counts, so it must go before the count and the
  // unload are checked.
  handler.Reset();
  EXPECT_EQ(library.ObjectCount(), 0u);
  EXPECT_TRUE(library.Unload()) << "nothing keeps the library loaded once its objects are gone";
}

TEST_F(SessionTest, AMissingPackageAtEvent12IsReportedWithStatus7AndNotForwarded) {
  fs::remove(root.Package());
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  EXPECT_EQ(Play(handler.get(), 11), kOk);
  // kFalse is not a failure code: the event ends normally although nothing was staged, and the
  // details travel in its container.
  EXPECT_EQ(Play(handler.get(), 12), kFalse);
  const auto status = StatusOf(last.get());
  EXPECT_EQ(status.at(2), 7u);
  EXPECT_EQ(status.at(5), 0x80030002u);
  EXPECT_EQ(events.callback->CallsOf("NotifyItem").size(), 2u);
}

TEST_F(SessionTest, WithoutASessionCallbackEvent12FailsWithoutAStatus) {
  fs::remove(root.Package());
  // Cleared before event 11, the first one played. With the same missing package as above, event
  // 12 now returns an error instead of kFalse.
  events.withCallback = false;
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  EXPECT_EQ(Play(handler.get(), 11), kEUnexpected) << "the session values are incomplete";
  EXPECT_EQ(Play(handler.get(), 12), kEUnexpected);
  EXPECT_TRUE(StatusOf(last.get()).empty());
}

// A damaged component is recovered: the package goes, a full download is
// asked for, and the follow-up session with every file delivered compiles
// and packs again.
class RecoveryTest : public SessionTest, public ::testing::WithParamInterface<std::string> {};

// Plays two sessions: the first discovers the damage and asks for the full download, the second
// receives it. The first handler is released at the end of its block and the second is a new one,
// so the request has to survive in the settings store.
TEST_P(RecoveryTest, EndsInAFullDownloadAndTheFollowUpRestoresEverything) {
  const std::string damage = GetParam();
  if (damage == "no database") fs::remove(root.Database());
  if (damage == "not a zip") testing::WriteFile(root.Package(), "not a zip archive");
  if (damage == "zip in progress") root.SetSetting(kZipInProgress, 1);
  {
    // Without a database the engine's component check (event 10) finds the
    // damage before anything is staged; a damaged package shows at event 12.
    RefPtr<ISessionEventSink> handler = library.NewHandler();
    EXPECT_EQ(Play(handler.get(), 11), kOk);
    if (damage != "no database") {
      EXPECT_EQ(Play(handler.get(), 12), kFalse) << "not staged, the items notified";
      EXPECT_EQ(StatusOf(last.get()).at(2), 7u);
      EXPECT_EQ(Play(handler.get(), 14), kOk);
    }
    // Asking for a full download counts as success: the event returns kOk and the request is found
    // in its update list.
    EXPECT_EQ(Play(handler.get(), 10), kOk);
    EXPECT_EQ(UpdateListOf(last.get()), kFullUpdateList);
    EXPECT_FALSE(fs::exists(root.Package()));
    EXPECT_EQ(root.Setting(kFullUpdateRequested), 1u);
    EXPECT_EQ(Play(handler.get(), 15), kOk);
  }
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  EXPECT_EQ(Play(handler.get(), 11), kOk);
  // The package is missing here too, yet the event does not return kFalse as in the
  // missing-package test: "FullUpdateRequested" is at 1, so no package is expected.
  EXPECT_EQ(Play(handler.get(), 12), kOk);
  EXPECT_TRUE(root.LooseFiles().empty()) << "nothing is unpacked";
  root.DeliverFiles(testing::SourceDir() + "/examples/defs-update");
  EXPECT_EQ(Play(handler.get(), 14), kOk);
  EXPECT_EQ(Play(handler.get(), 10), kOk);
  EXPECT_EQ(Play(handler.get(), 15), kOk);
  EXPECT_TRUE(fs::exists(root.Database()));
  EXPECT_EQ(root.PackageEntries(), SampleFiles());
  EXPECT_TRUE(root.LooseFiles().empty());
  EXPECT_EQ(root.Setting(kFullUpdateRequested), 0u);
}

INSTANTIATE_TEST_SUITE_P(Damage, RecoveryTest, ::testing::Values("no database", "not a zip", "zip in progress"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so "not a
                           // zip" becomes "not_a_zip". The copy is needed because the parameter is
                           // const.
                           std::string name = info.param;
                           for (char& c : name) if (c == ' ') c = '_';
                           return name;
                         });

TEST_F(SessionTest, NothingNewerSkipsTheCompileButClearsTheFlagAndPacks) {
  {
    // The first session brings the product to a settled state; what it installs is the reference
    // for the second.
    RefPtr<ISessionEventSink> first = library.NewHandler();
    for (int32_t code : {11, 12, 14, 10, 15}) EXPECT_EQ(Play(first.get(), code), kOk) << code;
  }
  const std::string installed = testing::ReadFile(root.Database());
  const auto journalBefore = root.Journal().size();
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  for (int32_t code : {11, 12, 14, 10, 15}) EXPECT_EQ(Play(handler.get(), code), kOk) << code;
  EXPECT_EQ(testing::ReadFile(root.Database()), installed);
  EXPECT_EQ(root.PackageEntries(), SampleFiles());
  EXPECT_EQ(root.Setting(kFullUpdateRequested), 0u);
  // Starts at the old journal length to look at the second session's entries alone. An entry
  // without a "source" reads as an empty string and passes.
  for (size_t i = journalBefore; i < root.Journal().size(); ++i) {
    EXPECT_NE(root.Journal()[i].value("source", ""), "bkGEvt") << "no database change announced";
  }
}

TEST_F(SessionTest, ACompileFailureReportsStatus4AndKeepsTheOldDatabaseAndTheStagedFiles) {
  const std::string installed = testing::ReadFile(root.Database());
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  EXPECT_EQ(Play(handler.get(), 11), kOk);
  EXPECT_EQ(Play(handler.get(), 12), kOk);
  root.DeliverFiles(testing::SourceDir() + "/examples/defs-update");
  // Removed after the delivery, which could otherwise put the file back.
  fs::remove(root.defs + "/Resources.xml");  // a rule source the compile cannot do without
  EXPECT_EQ(Play(handler.get(), 14), kOk);
  EXPECT_EQ(Play(handler.get(), 10), kEUnexpected);
  const auto status = StatusOf(last.get());
  EXPECT_EQ(status.at(2), 4u);
  // The result value is the handler error code, which the install itself
  // leaves at 0: so no result value.
  EXPECT_EQ(status.at(4), 0u);
  EXPECT_EQ(status.count(5), 0u);
  EXPECT_EQ(testing::ReadFile(root.Database()), installed);
  // The loose files are what a later attempt compiles, as the next test shows, so a failure must
  // not pack or delete them.
  EXPECT_FALSE(root.LooseFiles().empty()) << "still staged, not packed";
  EXPECT_FALSE(fs::exists(root.Package()));
}

// The definitions library has switched to the update by the time the
// compile fails, and reports it newer no more: processing again at event 15
// must still compile it, not pack the update over the old database.
TEST_F(SessionTest, AfterACompileFailureEvent15CompilesTheUpdateItWasSwitchedTo) {
  const std::string installed = testing::ReadFile(root.Database());
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  EXPECT_EQ(Play(handler.get(), 11), kOk);
  EXPECT_EQ(Play(handler.get(), 12), kOk);
  root.DeliverFiles(testing::SourceDir() + "/examples/defs-update");
  const std::string resources = root.defs + "/Resources.xml";
  const std::string kept = testing::ReadFile(resources);
  fs::remove(resources);
  EXPECT_EQ(Play(handler.get(), 14), kOk);
  EXPECT_EQ(Play(handler.get(), 10), kEUnexpected);
  EXPECT_TRUE(testing::ReadFile(root.Database()) == installed);

  testing::WriteFile(resources, kept);
  // Event 10 is not repeated: event 15 alone has to do the outstanding compile, the install and
  // the packing.
  EXPECT_EQ(Play(handler.get(), 15), kOk);
  EXPECT_FALSE(testing::ReadFile(root.Database()) == installed) << "the update is compiled and installed";
  EXPECT_EQ(root.PackageEntries(), SampleFiles());
  EXPECT_TRUE(root.LooseFiles().empty());
}

TEST_F(SessionTest, ASecondEvent15DoesNothing) {
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  for (int32_t code : {11, 12, 14, 10, 15}) EXPECT_EQ(Play(handler.get(), code), kOk) << code;
  const auto journal = root.Journal().size();
  // The first event 15 has already packed the files, so this one finds nothing to do and still
  // returns kOk.
  EXPECT_EQ(Play(handler.get(), 15), kOk);
  EXPECT_EQ(root.Journal().size(), journal + 1) << "only the forwarded event is journalled";
}

TEST_F(SessionTest, CancelBeforeAnyEventSucceeds) {
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  EXPECT_EQ(handler->Cancel(), kOk);
}

TEST_F(SessionTest, ACancelledUnpackStagesNothingAndTheNextSessionRunsNormally) {
  {
    RefPtr<ISessionEventSink> handler = library.NewHandler();
    EXPECT_EQ(Play(handler.get(), 11), kOk);
    // The cancel arrives while nothing runs and must be remembered until event 12, whose unpack it
    // stops.
    EXPECT_EQ(handler->Cancel(), kOk);
    EXPECT_EQ(Play(handler.get(), 12), kFalse) << "not staged, the items notified";
    EXPECT_EQ(StatusOf(last.get()).at(5), static_cast<uint32_t>(kEAbort));
    EXPECT_TRUE(fs::exists(root.Package()));
    EXPECT_TRUE(root.LooseFiles().empty());
    EXPECT_EQ(Play(handler.get(), 10), kOk) << "nothing staged, nothing to process";
  }
  // A new handler starts without the earlier cancel, and the package was left in place, so the
  // usual sequence works.
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  for (int32_t code : {11, 12, 14, 10, 15}) EXPECT_EQ(Play(handler.get(), code), kOk) << code;
  EXPECT_EQ(root.PackageEntries(), SampleFiles());
}

TEST_F(SessionTest, AnEventOfAnotherCodeIsNotForwarded) {
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  EXPECT_EQ(Play(handler.get(), 11), kOk);
  const auto journal = root.Journal().size();
  EXPECT_EQ(Play(handler.get(), 13), kOk);
  // A forwarded event adds a journal entry, as the second event 15 above does; an equal size means
  // this one was not passed on.
  EXPECT_EQ(root.Journal().size(), journal);
}

TEST_F(SessionTest, WithoutTheDefinitionsLibrarysCallbackEveryEventFailsWith2000) {
  // A framework directory with every module of the build but SgKpCbk.
  const std::string framework = root.Join("framework");
  fs::create_directories(framework);
  for (const auto& entry : fs::directory_iterator(testing::ModuleDir())) {
    if (entry.path().filename() != "SgKpCbk" VELA_MODULE_SUFFIX) {
      testing::LinkOrCopy(entry.path().string(), (fs::path(framework) / entry.path().filename()).string());
    }
  }
  // Declared before the handler and therefore destroyed after it, so the override covers the
  // handler's whole life.
  testing::ScopedEnv frameworkDir("VELA_FRAMEWORK_DIR", framework);
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  ASSERT_TRUE(handler) << "the construction does not fail";
  for (int32_t code : {11, 12, 14, 10, 15}) {
    EXPECT_EQ(Play(handler.get(), code), kEUnexpected) << code;
    EXPECT_TRUE(StatusOf(last.get()).empty()) << "no callback captured, so no status is attached";
  }
  EXPECT_TRUE(fs::exists(root.Package()));
  EXPECT_TRUE(root.LooseFiles().empty());
}

TEST_F(SessionTest, TheFormDataEventIsTakenOverByThePreFilter) {
  const std::string delivered = root.Join("FormData.delivered");
  testing::WriteFile(delivered, std::string(40, 'f'));
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  EXPECT_EQ(Play(handler.get(), 11), kOk);
  const auto journal = root.Journal().size();
  // Built by hand rather than with Play, because the component and the delivered file must be set
  // before the event is sent.
  last = events.NewEvent(12);
  // The identifier sets this event 12 apart from the ordinary one: the delivered file is installed
  // and the package stays packed.
  last->SetString(kComponentIdKey, u"{FF3D8359-103B-1175-AD36-D479E4BBE107}");
  last->SetString(kDeliveredFileKey, platform::Utf8ToUtf16(delivered).c_str());
  EXPECT_EQ(handler->OnEvent(12, last.get()), kOk);
  EXPECT_EQ(testing::ReadFile(root.appData + "/Vela/FormData.dat"), std::string(40, 'f'));
  uint32_t done = 0;
  EXPECT_TRUE(last->GetNumber(kInstallDoneKey, &done));
  EXPECT_EQ(done, kInstallDoneValue);
  EXPECT_EQ(root.Journal().size(), journal) << "not forwarded";
  EXPECT_TRUE(fs::exists(root.Package())) << "not unpacked";
}

// A cancel from the engine's second thread ends a long compile: the event
// fails well before the compile alone would have finished, and the old
// database stays.
TEST_F(SessionTest, CancelDuringALongCompileEndsTheEventAndKeepsTheOldDatabase) {
  const std::string large = root.Join("large");
  testing::WriteLargeUpdate(large, 300000);
  // The compile alone, before and after the cancelled one: the slower of the
  // two is the measure, so that a moment of load in between does not count.
  auto compileAlone = [&] {
    const auto start = std::chrono::steady_clock::now();
    const testing::RunResult compiled = testing::RunProgram(
        "'" + testing::ToolDir() + "/kovac' compile '" + large + "' -o '" + root.Join("alone.dat") + "'",
        root.Join(""));
    // A failed run could be short and make a worthless measure, so the exit status is checked.
    EXPECT_EQ(compiled.status, 0) << compiled.err;
    return std::chrono::steady_clock::now() - start;
  };
  // Measured first because the delay of the cancel is derived from it.
  const auto before = compileAlone();

  const std::string installed = testing::ReadFile(root.Database());
  RefPtr<ISessionEventSink> handler = library.NewHandler();
  EXPECT_EQ(Play(handler.get(), 11), kOk);
  EXPECT_EQ(Play(handler.get(), 12), kOk);
  root.DeliverFiles(large);
  EXPECT_EQ(Play(handler.get(), 14), kOk);
  // Sleeps for a fifth of the measured time, for example 200 ms of a 1000 ms compile, so that the
  // cancel falls while event 10 is busy on the main thread. It starts before Play, which does not
  // return until the event is over.
  std::thread engine([&] {
    std::this_thread::sleep_for(before / 5);
    EXPECT_EQ(handler->Cancel(), kOk);
  });
  const auto eventStart = std::chrono::steady_clock::now();
  EXPECT_EQ(Play(handler.get(), 10), kEUnexpected);
  const auto cancelled = std::chrono::steady_clock::now() - eventStart;
  // The thread uses `handler` by reference, and a std::thread must be joined before it is
  // destroyed. The check before this line is an EXPECT, which cannot leave the function early and
  // skip the join.
  engine.join();
  // Compiles again after the event and takes the longer time: with 1000 ms before and 1400 ms
  // after, the limit is 1400 ms.
  const auto alone = std::max(before, compileAlone());
  using std::chrono::milliseconds;
  std::printf("compile alone %lld ms, cancelled event %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(alone).count()),
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(cancelled).count()));
  EXPECT_LT(cancelled, alone) << "the cancel ended the compile early";
  // The cancelled compile is reported like the compile failure above, with 4, and leaves the same
  // state behind: the old database and the loose files.
  EXPECT_EQ(StatusOf(last.get()).at(2), 4u);
  EXPECT_EQ(testing::ReadFile(root.Database()), installed);
  EXPECT_FALSE(root.LooseFiles().empty()) << "still staged";
}

}  // namespace
}  // namespace vela
