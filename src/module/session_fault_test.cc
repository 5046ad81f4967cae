// Whole update sessions through VelaKupe.so's exports with one file
// operation of the process failed at a time (testing/fault_injection.h):
// every open, read, write, flush, rename, delete, directory flush and lock
// of one session with an update and a form-data file, whoever makes it (the
// handler, libzip, SQLite, the stand-in components).
//
// After each failure: a session that reported no failure has done all a
// clean session does; "qtrw.dat" is the old or the new database and loads;
// every definition file is loose or in the package, whole, unless the
// product asked for a full download; the form-data file is the old or the
// new one; and the next session without a fault (with the follow-up a full
// download asks for) succeeds and leaves the product as a clean session
// does, with no temporary file left. (That a failed flush is reported the
// install and package walks check; here the form-data copy may take its
// second attempt.)
//
// CTest runs a sample of the calls; VELA_FAULT_SAMPLE=all walks every one.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "gtest/gtest.h"
#include "platform/unicode.h"
#include "testing/fault_injection.h"
#include "testing/product_root.h"
#include "testing/test_util.h"
#include "vela/result.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::Counting;
using testing::FaultInjector;
using testing::FileOp;
using testing::LoadedLibrary;
using testing::ProductRoot;
using testing::SessionEvents;
using Files = std::map<std::string, std::string>;  // name -> bytes

constexpr size_t kDefaultSample = 48;
constexpr char16_t kZipInProgress[] = u"DefsZipInProgress";
constexpr char16_t kFullUpdateRequested[] = u"FullUpdateRequested";
constexpr char16_t kFormDataComponent[] = u"{FF3D8359-103B-1175-AD36-D479E4BBE107}";

Files FilesOf(const std::string& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = testing::ReadFile(entry.path().string());
  }
  return files;
}

bool Loads(const std::string& path) {
  Configuration configuration;
  IndicatorsData indicators;
  ConfigurationMgr loader;
  return loader.LoadConfigFile(platform::Utf8ToUtf16(path), &configuration, &indicators);
}

// Temporary files of the library: the extraction's, libzip's close, the
// form-data install's and the database install's.
bool IsTempName(const std::string& name) {
  const auto endsWith = [&](const std::string& suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return (name.rfind("~VelaDefs", 0) == 0 && endsWith(".tmp")) || name.rfind("VelaDefs.vlz.", 0) == 0 ||
         (name.rfind("FormData", 0) == 0 && endsWith(".tmp")) || name.rfind("KVD", 0) == 0;
}

// The engine's update of the loose definition files between events 12 and 14.
enum class Update {
  kNone,
  kUnpacked,  // the new version over the files the handler unpacked
  kEveryFile,  // a full download: every file of the new version
};

// What the engine learnt from one session.
struct Outcome {
  std::string results;        // "11:0 12:0 ..." in order
  bool failed = false;        // a negative result, or 1 from event 12
  bool statusAttached = false;
  bool fullDownload = false;  // an update list named WebProtectionDefs
  bool formDataDone = false;
  bool formDataFailed = false;
  bool followedUp = false;    // a follow-up session delivered a full download

  bool ReportedFailure() const { return failed || statusAttached || fullDownload || formDataFailed; }
};

class SessionFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FaultInjector::Available());
    update_ = testing::SourceDir() + "/examples/defs-update";
    delivered_ = root_.Join("FormData.delivered");
    oldFormData_ = std::string(24, 'o') + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    newFormData_ = std::string(24, 'n') + std::string("\x11\x12\x13\x14\x15\x16\x17\x08", 8);
    testing::WriteFile(delivered_, newFormData_);
    testing::WriteFile(FormData(), oldFormData_);
    oldDefinitions_ = FilesOf(testing::SourceDir() + "/examples/defs");
    newDefinitions_ = FilesOf(update_);

    // A product after one session: the settings and the definitions
    // library's version in the store. That state is what every step of the
    // walk starts from.
    const Outcome warmUp = Session(Update::kNone, false);
    ASSERT_FALSE(warmUp.ReportedFailure()) << warmUp.results;
    oldDatabase_ = testing::ReadFile(root_.Database());
    template_ = root_.Join("template");
    fs::create_directories(template_);
    for (const std::string* dir : Dirs()) {
      fs::copy(*dir, template_ + "/" + fs::path(*dir).filename().string(), fs::copy_options::recursive);
    }
  }

  std::string FormData() const { return root_.appData + "/Vela/FormData.dat"; }
  std::vector<const std::string*> Dirs() const {
    return {&root_.defs, &root_.data, &root_.appData, &root_.state, &root_.locks};
  }

  // The product as the warm-up session left it.
  void Restore() {
    for (const std::string* dir : Dirs()) {
      fs::remove_all(*dir);
      fs::copy(template_ + "/" + fs::path(*dir).filename().string(), *dir, fs::copy_options::recursive);
    }
  }

  std::vector<std::string> TempFiles() const {
    std::vector<std::string> found;
    for (const std::string* dir : Dirs()) {
      for (const auto& entry : fs::recursive_directory_iterator(*dir)) {
        if (IsTempName(entry.path().filename().string())) found.push_back(entry.path().string());
      }
    }
    return found;
  }

  // Every file of the product last changed well before now: what a later
  // session finds of an earlier one.
  void AgeFiles() {
    const auto past = fs::file_time_type::clock::now() - std::chrono::seconds(5);
    for (const std::string* dir : Dirs()) {
      for (const auto& entry : fs::recursive_directory_iterator(*dir)) {
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), past);
      }
    }
  }

  // One event sent to `handler`, counted when the injector runs.
  Result Send(ISessionEventSink* handler, RefPtr<IValueBag> event, int32_t code, Outcome* outcome) {
    Result r;
    if (countedEvent_ == 0 || countedEvent_ == code) {
      Counting counting(&injector_);
      r = handler->OnEvent(code, event.get());
    } else {
      r = handler->OnEvent(code, event.get());
    }
    outcome->results += std::to_string(code) + ":" + std::to_string(static_cast<uint32_t>(r)) + " ";
    if (Failed(r) || r == kFalse) outcome->failed = true;
    if (!testing::StatusOf(event.get()).empty()) outcome->statusAttached = true;
    for (const std::u16string& name : testing::UpdateListOf(event.get())) {
      if (name == u"WebProtectionDefs") outcome->fullDownload = true;
    }
    return r;
  }

  // Events 11, 12, the form-data 12 (with `formData`), the engine's
  // `update`, 14, 10, 15, with a new handler that is released at the end.
  Outcome Session(Update update, bool formData) {
    Outcome outcome;
    RefPtr<ISessionEventSink> handler;
    {
      Counting counting(&injector_);
      if (countedEvent_ != 0) injector_.Pause();
      handler = library_.NewHandler();
    }
    if (!handler) {
      outcome.failed = true;
      return outcome;
    }
    Send(handler.get(), events_.NewEvent(11), 11, &outcome);
    Send(handler.get(), events_.NewEvent(12), 12, &outcome);
    if (formData) {
      RefPtr<IValueBag> event = events_.NewEvent(12);
      event->SetString(kComponentIdKey, kFormDataComponent);
      event->SetString(kDeliveredFileKey, platform::Utf8ToUtf16(delivered_).c_str());
      if (Failed(Send(handler.get(), event, 12, &outcome))) outcome.formDataFailed = true;
      uint32_t number = 0;
      outcome.formDataDone = event->GetNumber(kInstallDoneKey, &number) && number == kInstallDoneValue;
      if (event->GetNumber(kInstallFailedKey, &number)) outcome.formDataFailed = true;
    }
    UpdateDefinitions(update);
    for (int32_t code : {14, 10, 15}) Send(handler.get(), events_.NewEvent(code), code, &outcome);
    Counting counting(&injector_);
    if (countedEvent_ != 0) injector_.Pause();
    handler.Reset();
    return outcome;
  }

  void UpdateDefinitions(Update update) {
    if (update == Update::kNone) return;
    for (const auto& [name, bytes] : newDefinitions_) {
      const std::string path = root_.defs + "/" + name;
      if (update == Update::kEveryFile || fs::exists(path)) testing::WriteFile(path, bytes);
    }
  }

  // Sessions without a fault: one with the update, or, when `owed` (the
  // last session asked for it), with the full download; and the follow-up
  // that delivers a full download asked for on the way.
  Outcome CleanSessions(bool owed) {
    injector_.Reset(0);
    Outcome first = Session(owed ? Update::kEveryFile : Update::kUnpacked, true);
    first.followedUp = owed;
    if (!first.fullDownload) return first;
    Outcome followUp = Session(Update::kEveryFile, false);
    followUp.results = first.results + "| " + followUp.results;
    followUp.followedUp = true;
    return followUp;
  }

  // Fails, one at a time, the calls counted in a clean session, and checks
  // each step (see the top of the file); `countedEvent` (0: all) and
  // `onlyPoint` (a libfiu failure point) narrow what is counted. Returns the calls of the clean session.
  size_t Walk(int32_t countedEvent, const std::string& onlyPoint, size_t defaultSample);

  // The state a clean session with the update leaves.
  void ExpectUpdated() {
    EXPECT_TRUE(testing::ReadFile(root_.Database()) == newDatabase_) << "the new database";
    Files entries;
    EXPECT_TRUE(testing::PackageContents(root_.Package(), &entries));
    EXPECT_TRUE(entries == newDefinitions_) << "the package holds the update";
    EXPECT_TRUE(root_.LooseFiles().empty());
    EXPECT_TRUE(testing::ReadFile(FormData()) == newFormData_) << "the new form-data file";
    EXPECT_EQ(root_.Setting(kZipInProgress), 0u);
    EXPECT_EQ(root_.Setting(kFullUpdateRequested), 0u);
  }

  // The definitions neither loose nor in the package, whole, in the old or
  // the new version.
  std::vector<std::string> LostDefinitions() {
    Files entries;
    const bool whole = testing::PackageContents(root_.Package(), &entries);
    std::vector<std::string> lost;
    for (const auto& [name, bytes] : newDefinitions_) {
      const auto known = [&](const std::string& found) { return found == bytes || found == oldDefinitions_[name]; };
      const std::string loose = root_.defs + "/" + name;
      const bool isLoose = fs::exists(loose) && known(testing::ReadFile(loose));
      const bool packed = whole && entries.count(name) != 0 && known(entries[name]);
      if (!isLoose && !packed) lost.push_back(name);
    }
    return lost;
  }

  ProductRoot root_;
  LoadedLibrary library_;
  SessionEvents events_;
  FaultInjector injector_;
  std::string update_, delivered_, template_;
  std::string oldFormData_, newFormData_, oldDatabase_, newDatabase_;
  Files oldDefinitions_, newDefinitions_;
  int32_t countedEvent_ = 0;
};

size_t SessionFaultTest::Walk(int32_t countedEvent, const std::string& onlyPoint, size_t defaultSample) {
  countedEvent_ = countedEvent;
  // The calls of one session with an update, and the state it leaves.
  Restore();
  injector_.Reset(0, onlyPoint);
  const Outcome clean = Session(Update::kUnpacked, true);
  EXPECT_FALSE(clean.ReportedFailure()) << clean.results;
  const std::vector<int> points = injector_.points();
  newDatabase_ = testing::ReadFile(root_.Database());
  EXPECT_NE(newDatabase_, oldDatabase_);
  ExpectUpdated();
  if (::testing::Test::HasFailure()) return points.size();

  uint64_t injected = 0;
  uint64_t reported = 0;
  uint64_t fullDownloads = 0;
  uint64_t failedSteps = 0;
  for (uint64_t failAt : testing::WalkCalls(points, defaultSample)) {
    if (testing::WalkOutOfTime()) break;
    Restore();
    injector_.Reset(failAt, onlyPoint);
    const Outcome outcome = Session(Update::kUnpacked, true);
    const auto fault = injector_.injected();
    if (!fault) continue;  // this session took another way, with fewer calls
    if (testing::WalkVerbose()) std::printf("%s; results %s\n", fault->ToString().c_str(), outcome.results.c_str());
    ++injected;
    const int failuresBefore = testing::FailuresSoFar();
    if (outcome.ReportedFailure()) ++reported;
    SCOPED_TRACE(fault->ToString() + "; results " + outcome.results);

    // What the faulted session left.
    const std::string database = testing::ReadFile(root_.Database());
    EXPECT_TRUE(database == oldDatabase_ || database == newDatabase_) << "the old database or the new one";
    EXPECT_TRUE(Loads(root_.Database()));
    const std::string formData = testing::ReadFile(FormData());
    EXPECT_TRUE(formData == (outcome.formDataDone ? newFormData_ : oldFormData_))
        << (outcome.formDataDone ? "installed: the new form-data file" : "not installed: the old one");
    if (!outcome.ReportedFailure()) {
      ExpectUpdated();
      EXPECT_EQ(TempFiles(), std::vector<std::string>{});
    }
    const std::vector<std::string> lost = LostDefinitions();

    // The next sessions, without a fault.
    AgeFiles();
    const Outcome recovery = CleanSessions(outcome.fullDownload);
    EXPECT_FALSE(recovery.ReportedFailure()) << "recovered: " << recovery.results;
    if (!lost.empty()) {
      EXPECT_TRUE(outcome.fullDownload || recovery.followedUp)
          << lost.size() << " definition files lost, " << lost.front() << " first, and no full download";
    }
    if (outcome.fullDownload || recovery.followedUp) ++fullDownloads;
    ExpectUpdated();
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
    if (testing::FailuresSoFar() == failuresBefore) continue;
    std::printf("the failed call of %s came from:\n%s", fault->ToString().c_str(), fault->Callers().c_str());
    ++failedSteps;
    if (!testing::WalkKeepsGoing()) break;
  }
  std::printf("%zu calls counted, %llu failed one at a time, %llu reported as failures, "
              "%llu recovered through a full download\n",
              points.size(), static_cast<unsigned long long>(injected), static_cast<unsigned long long>(reported),
              static_cast<unsigned long long>(fullDownloads));
  EXPECT_TRUE(injected > 0 || testing::WalkOutOfTime());
  testing::RecordFigure("fault_calls", points.size());
  testing::RecordFigure("faults_injected", injected);
  testing::RecordFigure("fault_steps_failed", failedSteps);
  return points.size();
}

TEST_F(SessionFaultTest, NoFailedFileOperationLosesAnythingOrPassesForSuccess) {
  Walk(0, "", kDefaultSample);
  for (size_t op = 0; op < testing::kFileOpCount; ++op) {
    EXPECT_GT(injector_.callsOf(static_cast<FileOp>(op)), 0u)
        << "a session makes " << testing::FileOpName(static_cast<FileOp>(op)) << " calls";
  }
}

// Every read of the settings store in the processing (event 10) failed in
// turn. Once the definitions library has switched to the update it reports
// it newer no more, so whatever failed after the switch (reading
// "FullUpdateRequested", for one), a later processing must still compile it.
TEST_F(SessionFaultTest, EveryFailedSettingsReadOfTheProcessingEndsWithTheUpdateInstalled) {
  EXPECT_GT(Walk(kEventComponentSync, "posix/io/rw/pread", 0), 0u);
}

}  // namespace
}  // namespace vela
