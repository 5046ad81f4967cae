// The package's transfers with one file operation of the process failed at
// a time (testing/fault_injection.h): every call of one unpack and of one
// pack, the handler's, libzip's and the settings store's. A transfer that
// reports success has moved every file and flushed each it extracted; one
// that fails has lost none: each definition is loose or in the package,
// whole, and "DefsZipInProgress" stays 1 unless the package is as it was.
//
// CTest runs a sample of the calls; VELA_FAULT_SAMPLE=all walks every one.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "handler/handler_settings.h"
#include "handler/package.h"
#include "platform/unicode.h"
#include "testing/product_root.h"
#include "testing/fault_injection.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using testing::Counting;
using testing::FaultInjector;
using Files = std::map<std::string, std::string>;

constexpr size_t kDefaultSample = 40;

// The definition files below `dir`, by their '/'-separated names.
Files LooseFiles(const std::string& dir) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).generic_string();
    const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
    if (entry.is_regular_file() && (ext == ".xml" || ext == ".ccs")) {
      files[name] = testing::ReadFile(entry.path().string());
    }
  }
  return files;
}

class PackageFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FaultInjector::Available());
    for (const std::string& dir : {state_, locks_, defs_}) fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(testing::SourceDir() + "/examples/defs")) {
      sample_[entry.path().filename().string()] = testing::ReadFile(entry.path().string());
    }
    sample_["sub/Extra.xml"] = "<extra>one</extra>\n";
    sample_["sub/deeper/More.ccs"] = std::string(3000, 'c');
  }

  // The sample loose, or `packed`, with the settings store in place.
  void Lay(bool packed) {
    for (const std::string& dir : {state_, defs_}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    for (const auto& [name, bytes] : sample_) {
      fs::create_directories(fs::path(defs_ + "/" + name).parent_path());
      testing::WriteFile(defs_ + "/" + name, bytes);
    }
    HandlerState clean;
    clean.defsDirectory = platform::Utf8ToUtf16(defs_);
    clean.packagePath = platform::Utf8ToUtf16(package_);
    ASSERT_EQ(packed ? PackDefinitions(clean) : SetDefsZipInProgress(clean, false), kOk);
  }

  // One transfer of a new handler's state, counted; its handler error code
  // in *code.
  Result Transfer(bool extract, uint64_t failAt, uint32_t* code) {
    HandlerState state;
    state.defsDirectory = platform::Utf8ToUtf16(defs_);
    state.packagePath = platform::Utf8ToUtf16(package_);
    injector_.Reset(failAt);
    Counting counting(&injector_);
    const Result r = extract ? UnpackPackage(state) : PackDefinitions(state);
    *code = state.handlerErrorCode;
    return r;
  }

  bool InProgress() {
    HandlerState other;
    bool value = false;
    EXPECT_EQ(GetHandlerFlag(other, kDefsZipInProgressName, &value), kOk);
    return value;
  }

  testing::TempDir root_;
  std::string state_ = root_.Join("state");
  std::string locks_ = root_.Join("locks");
  std::string defs_ = root_.Join("defs");
  std::string package_ = defs_ + "/VelaDefs.vlz";
  testing::ScopedEnv stateEnv_{"VELA_STATE_DIR", state_};
  testing::ScopedEnv lockEnv_{"VELA_LOCK_DIR", locks_};
  Files sample_;
  FaultInjector injector_;
};

TEST_F(PackageFaultTest, NoFailedFileOperationLosesADefinitionOrPassesForAWholeTransfer) {
  uint64_t injected = 0;
  uint64_t failedSteps = 0;
  uint64_t calls = 0;
  for (bool extract : {true, false}) {
    Lay(extract);
    uint32_t code = 0;
    ASSERT_EQ(Transfer(extract, 0, &code), kOk);
    const std::vector<int> points = injector_.points();
    calls += points.size();
    for (uint64_t failAt : testing::WalkCalls(points, kDefaultSample)) {
      if (testing::WalkOutOfTime()) break;
      Lay(extract);
      const Result r = Transfer(extract, failAt, &code);
      const auto fault = injector_.injected();
      if (!fault) continue;
      ++injected;
      const int failuresBefore = testing::FailuresSoFar();
      SCOPED_TRACE(std::string(extract ? "unpack, " : "pack, ") + fault->ToString() + ", result " +
                   std::to_string(static_cast<uint32_t>(r)));
      Files entries;
      const bool whole = testing::PackageContents(package_, &entries);
      const Files loose = LooseFiles(defs_);
      const bool allLoose = loose == sample_ && !fs::exists(package_);
      const bool allPacked = whole && entries == sample_ && loose.empty();
      if (Succeeded(r)) {
        EXPECT_TRUE(extract ? allLoose : allPacked) << "a success moved every file";
      }
      // An extracted file that could not be flushed is no success; SQLite's
      // checkpoint of its log may fail unharmed.
      if (fault->op == testing::FileOp::kFlush && !fault->CameFrom("libsqlite3")) {
        EXPECT_TRUE(Failed(r)) << "an unflushed file is no success";
      }
      // A package that does not open is deleted (2022), and the session
      // asks for the full download of the definitions.
      for (const auto& [name, bytes] : sample_) {
        const bool isLoose = loose.count(name) != 0 && loose.at(name) == bytes;
        const bool packed = whole && entries.count(name) != 0 && entries.at(name) == bytes;
        EXPECT_TRUE(isLoose || packed || code == kErrPackageNotOpened) << name << " is lost";
      }
      if (Failed(r) && !allLoose && !allPacked) {
        EXPECT_TRUE(InProgress()) << "a transfer half done is marked";
      }
      if (testing::FailuresSoFar() == failuresBefore) continue;
      std::printf("the failed call of %s came from:\n%s", fault->ToString().c_str(), fault->Callers().c_str());
      ++failedSteps;
      if (!testing::WalkKeepsGoing()) break;
    }
  }
  testing::RecordFigure("fault_calls", calls);
  testing::RecordFigure("faults_injected", injected);
  testing::RecordFigure("fault_steps_failed", failedSteps);
}

}  // namespace
}  // namespace vela
