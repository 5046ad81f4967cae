// The definitions context with the real SignaDCD.so (loaded through the
// trust verifier from the framework's installation directory), the real
// settings store, the real compiler and install, in a temporary product
// root. A framework directory of its own, holding links to the build's
// modules, lets a test take SignaDCD.so away or put something else in its
// place. A scripted definitions object stands in only to inject faults
// the real library never shows.
#include "handler/signa_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "component/framework_client.h"
#include "component/ref_ptr.h"
#include "handler/handler_state.h"
#include "platform/unicode.h"
#include "testing/test_util.h"
#include "testing/trace_capture.h"
#include "trace/exception.h"
#include "trace/message_ids.h"
#include "trace/trace.h"
#include "vela/module_suffix.h"
#include "vela/signa.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
namespace ids = trace::ids;
using testing::ScopedEnv;
using testing::TraceCapture;
using trace::Level;

constexpr char kSignaModule[] = "SignaDCD" VELA_MODULE_SUFFIX;

std::u16string Wide(const std::string& s) { return platform::Utf8ToUtf16(s); }

// The single text argument of a message.
std::u16string TextArgument(const trace::Message& m) {
  if (m.arguments.size() != 1) return u"<arguments: " + Wide(std::to_string(m.arguments.size())) + u">";
  const auto* text = std::get_if<std::u16string>(&m.arguments[0]);
  return text != nullptr ? *text : u"<not a text>";
}

uint32_t NumberArgument(const trace::Message& m) {
  const auto* number = m.arguments.size() == 1 ? std::get_if<uint32_t>(&m.arguments[0]) : nullptr;
  return number != nullptr ? *number : 0xDEADBEEF;
}

// A directory of exactly `length` characters below `base`, created.
std::string DirectoryOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const size_t left = length - path.size() - 1;  // after the separator
    // Leave no remainder too short for a name of its own.
    const size_t name = left > 200 ? (left - 200 < 2 ? 150 : 200) : left;
    path += "/" + std::string(name, 'd');
  }
  fs::create_directories(path);
  return path;
}

// A definitions object that answers as scripted.
class ScriptedDefinitions final : public ISignaDefinitions {
 public:
  Result QueryInterface(const Guid&, void** out) override {
    *out = nullptr;
    return kFwNoInterface;
  }
  uint64_t AddRef() override { return ++refs_; }
  uint64_t Release() override {
    const uint64_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  bool InitWindowsApp(const char16_t*) override { return true; }
  bool ResultToText(uint32_t, char16_t* buffer, uint32_t capacity) override {
    if (resultText.empty() || resultText.size() + 1 > capacity) return false;
    std::copy(resultText.begin(), resultText.end(), buffer);
    buffer[resultText.size()] = 0;
    return true;
  }
  bool UseNewestDefs(bool*) override { return false; }
  bool GetDefsDate(uint16_t*, uint16_t*, uint16_t*, uint32_t*) override { return false; }
  bool GetCurrentDefs(char16_t*, uint32_t) override {
    if (onGetCurrentDefs) onGetCurrentDefs();
    return false;
  }
  uint32_t GetLastResult() override { return lastResult; }
  bool SetDoAuthenticationCheck(bool) override { return true; }
  bool InitBase(const char16_t*) override { return true; }

  uint32_t lastResult = 0;
  std::u16string resultText;  // empty: ResultToText fails
  std::function<void()> onGetCurrentDefs;

 private:
  uint64_t refs_ = 0;
};

RefPtr<ISignaDefinitions> Scripted(ScriptedDefinitions** script) {
  *script = new ScriptedDefinitions();
  return RefPtr<ISignaDefinitions>(*script);
}

class SignaContextTest : public ::testing::Test {
 protected:
  // Bound from the build's module folder, before any test points
  // VELA_FRAMEWORK_DIR elsewhere.
  static void SetUpTestSuite() {
    buildModules_ = fs::absolute(testing::ModuleDir()).string();
    bound_ = BindFramework();
  }

  void SetUp() override {
    ASSERT_TRUE(bound_) << "bkLib.so in " << buildModules_;
    for (const std::string& dir : {state_, locks_, data_, framework_}) fs::create_directories(dir);
    fs::copy(fs::path(testing::SourceDir()) / "examples" / "defs", defs_, fs::copy_options::recursive);
    // Every module of the build, as links; the framework library is found
    // here too.
    for (const auto& entry : fs::directory_iterator(buildModules_)) {
      testing::LinkOrCopy(entry.path().string(), (fs::path(framework_) / entry.path().filename()).string());
    }
  }

  std::string database() const { return data_ + "/qtrw.dat"; }

  // The framework directory with `what` in place of SignaDCD.so: "missing",
  // "directory", or the name of another module of the build.
  void ReplaceSigna(const std::string& what) {
    const fs::path signa = fs::path(framework_) / kSignaModule;
    fs::remove(signa);
    if (what == "directory") {
      fs::create_directory(signa);
    } else if (what != "missing") {
      testing::LinkOrCopy((fs::path(buildModules_) / what).string(), signa.string());
    }
  }

  static inline std::string buildModules_;
  static inline bool bound_ = false;
  testing::TempDir root_;
  std::string state_ = root_.Join("state");
  std::string locks_ = root_.Join("locks");
  std::string data_ = root_.Join("data");
  std::string defs_ = root_.Join("defs");
  std::string framework_ = root_.Join("framework");
  ScopedEnv stateEnv_{"VELA_STATE_DIR", state_};
  ScopedEnv lockEnv_{"VELA_LOCK_DIR", locks_};
  ScopedEnv defsEnv_{"WEBPROTECTIONDEFS", defs_};
  ScopedEnv dataEnv_{"VelaDataDir", data_};
  ScopedEnv frameworkEnv_{"VELA_FRAMEWORK_DIR", framework_};
  TraceCapture traces_;
};

TEST_F(SignaContextTest, OpenSignaOpensTheLibraryForWebProtectionDefs) {
  SignaContext context;
  ASSERT_EQ(OpenSigna(context), kOk);
  EXPECT_TRUE(context.definitions);
  EXPECT_TRUE(context.module.IsLoaded());
  EXPECT_EQ(traces_.Find(ids::kDefsContext, 10, Level::kInformation).size(), 1u);
  const auto initApp = traces_.Find(ids::kDefsContext, 12, Level::kInformation);
  const auto opened = traces_.Find(ids::kDefsContext, 13, Level::kInformation);
  ASSERT_EQ(initApp.size(), 1u);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(TextArgument(initApp[0]), u"WebProtectionDefs");
  EXPECT_EQ(TextArgument(opened[0]), u"WebProtectionDefs");
  EXPECT_EQ(traces_.Count(ids::kDefsContext, 11), 0u);
  EXPECT_EQ(traces_.Count(ids::kDefsContext, 14), 0u);

  // The library is ready for the run's calls.
  EXPECT_TRUE(context.definitions->SetDoAuthenticationCheck(true));
  bool newer = false;
  EXPECT_TRUE(context.definitions->UseNewestDefs(&newer));
  EXPECT_TRUE(newer);
}

TEST_F(SignaContextTest, ALibraryThatCannotBeLoadedIsNeverInitialised) {
  struct Case {
    const char* inPlace;
    Result framework;
    Result converted;
  };
  const Case cases[] = {
      {"missing", ResultCode(0x80010300), ResultCode(0x80070003)},
      {"directory", ResultCode(0x80010303), ResultCode(0x8007000B)},  // rejected by the verifier
      {"vela_test_no_object_count" VELA_MODULE_SUFFIX, ResultCode(0x80010302), ResultCode(0x8007007F)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inPlace);
    ReplaceSigna(c.inPlace);
    traces_.messages.clear();
    SignaContext context;
    EXPECT_EQ(OpenSigna(context), c.converted);
    EXPECT_FALSE(context.definitions);
    EXPECT_FALSE(context.module.IsLoaded());
    const auto failed = traces_.Find(ids::kDefsContext, 11, Level::kError);
    const auto converted = traces_.Find(ids::kResultConversion, 10, Level::kError);
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_EQ(converted.size(), 1u);
    EXPECT_EQ(NumberArgument(failed[0]), static_cast<uint32_t>(c.framework));
    EXPECT_EQ(NumberArgument(converted[0]), static_cast<uint32_t>(c.framework));
    EXPECT_EQ(traces_.Count(ids::kDefsContext, 12), 0u) << "no InitBase, no InitWindowsApp";
    EXPECT_EQ(traces_.Count(ids::kDefsContext, 14), 0u);
  }
}

TEST_F(SignaContextTest, AFailingInitialisationIsLoggedAndFails) {
  struct Case {
    const char* what;
    const char* variable;
    std::string value;
    bool initWindowsAppReached;
    uint32_t libraryResult;
  };
  testing::WriteFile(root_.Join("file"), "");
  const Case cases[] = {
      {"no definitions directory", "WEBPROTECTIONDEFS", "", false, kSignaNoDefsDirectory},
      {"no settings store", "VELA_STATE_DIR", root_.Join("file/state"), true, kSignaStoreFailure},
  };
  for (const Case& c : cases) {
    for (bool detail : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (detail ? ", detailed" : ", brief"));
      ScopedEnv env(c.variable, c.value);
      traces_.messages.clear();
      SignaContext context;
      context.detailFlag = detail;
      EXPECT_EQ(OpenSigna(context), kEFail);
      EXPECT_EQ(traces_.Count(ids::kDefsContext, 12), c.initWindowsAppReached ? 1u : 0u);
      EXPECT_EQ(traces_.Count(ids::kDefsContext, 13), 0u);
      EXPECT_EQ(traces_.Find(ids::kDefsContext, 14, Level::kInformation).size(), 1u);
      EXPECT_EQ(traces_.Find(ids::kDefsContext, 15, Level::kWarning).size(), detail ? 0u : 1u);
      const auto detailed = traces_.Find(ids::kDefsContext, 16, Level::kError);
      ASSERT_EQ(detailed.size(), detail ? 1u : 0u);
      EXPECT_EQ(traces_.Count(ids::kDefsContext, 17), detail ? 1u : 0u);
      if (!detail) continue;
      char16_t text[kSignaResultTextChars] = {};
      ASSERT_TRUE(context.definitions->ResultToText(c.libraryResult, text, kSignaResultTextChars));
      const std::u16string call = c.initWindowsAppReached ? u"InitWindowsApp" : u"InitBase";
      const std::u16string hex = c.initWindowsAppReached ? u"E0530008" : u"E0530003";
      EXPECT_EQ(TextArgument(detailed[0]), u" Signa->" + call + u" failed. dr = 0x" + hex + u". " + text);
      EXPECT_EQ(context.lastResult, c.libraryResult);
    }
  }
}

TEST_F(SignaContextTest, LogSignaFailureFormatsTheLibrarysResult) {
  struct Case {
    const char* what;
    std::u16string text;
    uint32_t lastResult;
    std::u16string resultText;
    std::u16string expected;
  };
  const std::u16string longText(600, u'x');
  const Case cases[] = {
      {"with the result's text", u" Signa->UseNewestDefs failed.", 0x1234ABCD, u"Scripted.",
       u" Signa->UseNewestDefs failed. dr = 0x1234ABCD. Scripted."},
      {"without it", u" Signa->UseNewestDefs failed.", 0xA, u"",
       u" Signa->UseNewestDefs failed. dr = 0xA.  SG result could not be converted to string."},
      {"a text too long", longText, 0, u"", longText.substr(0, kSignaFailureTextChars)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool detail : {false, true}) {
      traces_.messages.clear();
      SignaContext context;
      ScriptedDefinitions* script = nullptr;
      context.definitions = Scripted(&script);
      script->lastResult = c.lastResult;
      script->resultText = c.resultText;
      context.detailFlag = detail;
      LogSignaFailure(context, c.text.c_str());
      EXPECT_EQ(traces_.Find(ids::kDefsContext, 14, Level::kInformation).size(), 1u);
      if (!detail) {
        EXPECT_EQ(traces_.messages.size(), 2u) << "only the warning";
        EXPECT_EQ(traces_.Find(ids::kDefsContext, 15, Level::kWarning).size(), 1u);
        EXPECT_EQ(context.lastResult, 0u) << "the library is not asked";
        continue;
      }
      const auto detailed = traces_.Find(ids::kDefsContext, 16, Level::kError);
      ASSERT_EQ(detailed.size(), 1u);
      EXPECT_EQ(TextArgument(detailed[0]), c.expected);
      EXPECT_EQ(context.lastResult, c.lastResult);
      EXPECT_EQ(traces_.Find(ids::kDefsContext, 17, Level::kInformation).size(), 1u);
      EXPECT_EQ(traces_.Count(ids::kDefsContext, 15), 0u);
    }
  }
}

TEST_F(SignaContextTest, CompileCurrentDefinitionsInstallsTheRulesDatabase) {
  SignaContext context;
  ASSERT_EQ(OpenSigna(context), kOk);
  HandlerState state;
  EXPECT_EQ(CompileCurrentDefinitions(state, context), kOk);
  EXPECT_TRUE(fs::is_regular_file(database()));
  EXPECT_GT(fs::file_size(database()), 0u);
  EXPECT_EQ(state.handlerErrorCode, 0u);
  EXPECT_EQ(traces_.Find(ids::kHandler, 75, Level::kInformation).size(), 1u);
  const auto dataDir = traces_.Find(ids::kHandler, 76, Level::kInformation);
  ASSERT_EQ(dataDir.size(), 1u);
  EXPECT_EQ(TextArgument(dataDir[0]), Wide(data_));
  EXPECT_EQ(traces_.Find(ids::kHandler, 81, Level::kInformation).size(), 1u);
  EXPECT_EQ(traces_.Count(ids::kHandler, 80), 0u);
}

TEST_F(SignaContextTest, WithoutADataDirectoryNothingIsCompiled) {
  SignaContext context;
  ASSERT_EQ(OpenSigna(context), kOk);
  HandlerState state;
  ScopedEnv unset("VelaDataDir", "");
  EXPECT_EQ(CompileCurrentDefinitions(state, context), kEFail);
  EXPECT_EQ(state.handlerErrorCode, 2033u);
  EXPECT_EQ(traces_.Find(ids::kHandler, 77, Level::kError).size(), 1u);
  EXPECT_EQ(traces_.Find(ids::kHandler, 78, Level::kInformation).size(), 1u);
  EXPECT_EQ(traces_.Count(ids::kHandler, 76), 0u);
  EXPECT_FALSE(fs::exists(database()));
}

TEST_F(SignaContextTest, ADirectoryFillingTheWholeBufferIsTakenWholeAndALongerOneFails) {
  struct Case {
    size_t length;
    Result result;
    uint32_t handlerErrorCode;
  };
  const Case cases[] = {
      {kSignaDefsPathChars, kOk, 0},
      {kSignaDefsPathChars + 1, kEFail, 2044},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string dir = DirectoryOfLength(root_.Join("long" + std::to_string(c.length)), c.length);
    ASSERT_EQ(dir.size(), c.length);
    for (const auto& entry : fs::directory_iterator(defs_)) {
      testing::CopyFileOver(entry.path().string(), (fs::path(dir) / entry.path().filename()).string());
    }
    ScopedEnv defs("WEBPROTECTIONDEFS", dir);
    fs::remove(database());
    traces_.messages.clear();
    SignaContext context;
    ASSERT_EQ(OpenSigna(context), kOk);
    HandlerState state;
    EXPECT_EQ(CompileCurrentDefinitions(state, context), c.result);
    EXPECT_EQ(state.handlerErrorCode, c.handlerErrorCode);
    EXPECT_EQ(fs::exists(database()), c.result == kOk);
    EXPECT_EQ(traces_.Count(ids::kHandler, 81), c.result == kOk ? 1u : 0u);
    EXPECT_EQ(traces_.Count(ids::kHandler, 79), c.result == kOk ? 0u : 1u);
    EXPECT_EQ(traces_.Count(ids::kDefsContext, 15), c.result == kOk ? 0u : 1u);
  }
}

TEST_F(SignaContextTest, AFailedInstallKeepsTheOldDatabase) {
  SignaContext context;
  ASSERT_EQ(OpenSigna(context), kOk);
  HandlerState state;
  ASSERT_EQ(CompileCurrentDefinitions(state, context), kOk);
  const std::string installed = testing::ReadFile(database());

  // A rule source that cannot be read: a directory in its place.
  fs::remove(defs_ + "/Indicators.xml");
  fs::create_directory(defs_ + "/Indicators.xml");
  traces_.messages.clear();
  const Result r = CompileCurrentDefinitions(state, context);
  EXPECT_EQ(r, kEUnexpected);
  const auto failed = traces_.Find(ids::kHandler, 80, Level::kError);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(NumberArgument(failed[0]), static_cast<uint32_t>(r));
  EXPECT_EQ(traces_.Count(ids::kHandler, 81), 0u);
  EXPECT_EQ(testing::ReadFile(database()), installed);
  EXPECT_EQ(state.handlerErrorCode, 0u) << "the install's failures set no handler code";
}

TEST_F(SignaContextTest, ASignalledStopEventEndsTheCompile) {
  SignaContext context;
  ASSERT_EQ(OpenSigna(context), kOk);
  HandlerState state;
  ASSERT_TRUE(state.stopEvent.Create(nullptr, 1, 1, nullptr, 0, 0));  // stays signalled
  EXPECT_TRUE(Failed(CompileCurrentDefinitions(state, context)));
  EXPECT_EQ(traces_.Count(ids::kHandler, 80), 1u);
  EXPECT_FALSE(fs::exists(database()));
}

TEST_F(SignaContextTest, AnExceptionDuringTheCompileIsReportedAsOutOfMemory) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    bool hasMessage;
  };
  const Case cases[] = {
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, true},
      {"the result-code exception", [] { trace::ThrowResultCode(trace::kThrowOutOfMemory); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    traces_.messages.clear();
    SignaContext context;
    ScriptedDefinitions* script = nullptr;
    context.definitions = Scripted(&script);
    script->onGetCurrentDefs = c.fault;
    HandlerState state;
    EXPECT_EQ(CompileCurrentDefinitions(state, context), kEOutOfMemory);
    EXPECT_EQ(traces_.Find(ids::kExceptionReport, 12, Level::kError).size(), 1u);
    const auto reported = traces_.Find(ids::kHandler, 82, Level::kError);
    ASSERT_EQ(reported.size(), c.hasMessage ? 1u : 0u);
    if (c.hasMessage) {
      EXPECT_FALSE(TextArgument(reported[0]).empty());
    }
    EXPECT_EQ(state.handlerErrorCode, 0u);
    EXPECT_FALSE(fs::exists(database()));
  }
}

}  // namespace
}  // namespace vela
