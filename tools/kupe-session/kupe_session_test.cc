// kupe-session run as a program: product roots in a temporary directory, the
// library and the framework's components from the build, the sample
// definitions of the source tree.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include "testing/pseudo_terminal.h"
#endif
#include "testing/run_program.h"
#include "testing/test_util.h"
#include "vela/module_suffix.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::RunResult;

constexpr char kNotImplemented[] = "0x80004001";

// The entries of a ZIP archive and the text of one of them.
struct Archive {
  bool opened = false;
  std::set<std::string> names;
  std::string catalog;  // defs.ccs
};

Archive ReadArchive(const std::string& path) {
  Archive a;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (z == nullptr) return a;
  a.opened = true;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) a.names.insert(zip_get_name(z, i, 0));
  if (zip_file_t* f = zip_fopen(z, "defs.ccs", 0)) {
    char buffer[256];
    const zip_int64_t got = zip_fread(f, buffer, sizeof buffer);
    if (got > 0) a.catalog.assign(buffer, static_cast<size_t>(got));
    zip_fclose(f);
  }
  zip_discard(z);
  return a;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class KupeSessionTest : public ::testing::Test {
 protected:
  RunResult Tool(const std::string& arguments) {
    return testing::RunProgram("'" + testing::ToolDir() + "/kupe-session' " + arguments, dir_.path());
  }

  // One run with --json on the root; the summary parsed into *summary.
  RunResult Session(const std::string& arguments, json* summary) {
    RunResult run = Tool("--root '" + root_ + "' --json " + arguments);
    *summary = json::parse(run.out, nullptr, false);
    return run;
  }

  // Skips the test while the library's handler answers every event with
  // "not implemented".
  bool HandlerMissing(const json& summary) {
    return summary["sessions"][0]["events"][0]["result"] == kNotImplemented;
  }

  // The rule counts of the update, as the rule author's tool compiles them.
  json UpdateCounts() {
    const RunResult run =
        testing::RunProgram("'" + testing::ToolDir() + "/kovac' compile '" + testing::SourceDir() +
                                "/examples/defs-update' -o '" + dir_.Join("update.dat") + "' --json",
                            dir_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out);
  }

  void ExpectNoNegativeResult(const json& session) {
    for (const json& event : session["events"]) {
      const auto result = static_cast<int32_t>(std::stoul(event["result"].get<std::string>(), nullptr, 16));
      EXPECT_GE(result, 0) << event.dump();
    }
  }

  // The state a well-ended session leaves: the update compiled and
  // installed, its statistics stored, the package holding the update alone.
  void ExpectUpdateInstalled(const json& session) {
    EXPECT_TRUE(session["database"]["valid"].get<bool>());
    const json counts = UpdateCounts();
    EXPECT_EQ(session["statistics"]["AntiPhishingConfigNumURLRules"], counts["urlRules"]);
    EXPECT_EQ(session["statistics"]["AntiPhishingConfigNumHostnameRules"], counts["hostnameRules"]);
    json lists = counts["lists"];
    for (auto& [name, list] : lists.items()) list.erase("entries");  // the compile's pending entries
    EXPECT_EQ(session["database"]["counts"]["lists"], lists);
    EXPECT_EQ(Names(root_ + "/definitions"), (std::set<std::string>{"VelaDefs.vlz"}));
    const Archive package = ReadArchive(root_ + "/definitions/VelaDefs.vlz");
    ASSERT_TRUE(package.opened);
    EXPECT_EQ(package.names.size(), 11u);
    EXPECT_NE(package.catalog.find("revision=42"), std::string::npos) << package.catalog;
    bool announced = false;
    for (const json& e : session["globalEvents"]) {
      if (e.dump().find("20240319.042") != std::string::npos) announced = true;
    }
    EXPECT_TRUE(announced) << session["globalEvents"].dump();
  }

  testing::TempDir dir_;
  std::string root_ = dir_.Join("root");
};

TEST_F(KupeSessionTest, LaysOutAFreshRootAndReusesIt) {
  json summary;
  RunResult run = Session("", &summary);
  ASSERT_FALSE(summary.is_discarded()) << run.out << run.err;
  EXPECT_TRUE(summary["laidOut"].get<bool>());

  // The framework folder holds every component file the build has.
  std::set<std::string> built;
  for (const char* name : {"VelaKupe" VELA_MODULE_SUFFIX, "bkLib" VELA_MODULE_SUFFIX, "bkSet" VELA_MODULE_SUFFIX, "bkGEvt" VELA_MODULE_SUFFIX, "bkGLog" VELA_MODULE_SUFFIX, "bkVrTrst" VELA_MODULE_SUFFIX,
                           "SignaDCD" VELA_MODULE_SUFFIX, "SgKpCbk" VELA_MODULE_SUFFIX}) {
    if (fs::exists(testing::ModuleDir() + "/" + name)) built.insert(name);
  }
  EXPECT_EQ(Names(root_ + "/framework"), built);
  for (const char* dir : {"definitions", "data", "appdata/Vela", "state", "engine"}) {
    EXPECT_TRUE(fs::is_directory(root_ + "/" + dir)) << dir;
  }
  EXPECT_FALSE(fs::exists(dir_.Join("root.layout")));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".layout-"), std::string::npos)
        << "no layout left beside";
  }

  // A fresh root has no loose files, only the package of the samples.
  if (HandlerMissing(summary)) {
    EXPECT_EQ(Names(root_ + "/definitions"), (std::set<std::string>{"VelaDefs.vlz"}));
    const Archive package = ReadArchive(root_ + "/definitions/VelaDefs.vlz");
    ASSERT_TRUE(package.opened);
    std::set<std::string> samples;
    for (const auto& entry : fs::directory_iterator(testing::SourceDir() + "/examples/defs")) {
      samples.insert(entry.path().filename().string());
    }
    EXPECT_EQ(package.names, samples);
    EXPECT_NE(package.catalog.find("revision=41"), std::string::npos);
    EXPECT_TRUE(summary["sessions"][0]["database"]["valid"].get<bool>());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("returned 0x80004001 (not implemented)"), std::string::npos) << run.err;
  }
  EXPECT_EQ(summary["sessions"][0]["number"], 1);
  EXPECT_EQ(summary["sessions"][0]["objectsLeft"], 0);

  // The second run plays the next session on the same root.
  run = Session("", &summary);
  ASSERT_FALSE(summary.is_discarded()) << run.out << run.err;
  EXPECT_FALSE(summary["laidOut"].get<bool>());
  EXPECT_EQ(summary["sessions"][0]["number"], 2);
}

TEST_F(KupeSessionTest, RefusesWhatItCannotSetUp) {
  fs::create_directories(dir_.Join("other"));
  testing::WriteFile(dir_.Join("other/file"), "someone's file");
  const std::string noModules = "--modules '" + dir_.Join("nowhere") + "'";
  struct Case {
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"--root '" + dir_.Join("other") + "'", "not a product root"},
      {"--root '" + root_ + "' " + noModules, "no VelaKupe" VELA_MODULE_SUFFIX " in"},
      {"--root '" + root_ + "' --examples '" + dir_.Join("nowhere") + "'", "no update in"},
      {"--root '" + root_ + "' --update-from '" + dir_.Join("nowhere") + "'", "no update in"},
      {"--root '" + root_ + "' --form-data '" + dir_.Join("nowhere") + "'", "no form-data file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = Tool(c.arguments);
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_EQ(Names(dir_.Join("other")), (std::set<std::string>{"file"}));
  EXPECT_FALSE(fs::exists(root_)) << "nothing half laid out";
}

// A usage error exits 2 naming what is wrong, before anything is laid out;
// --version and --help print on stdout.
TEST_F(KupeSessionTest, UsageErrorsExitTwoAndVersionAndHelpGoToStandardOutput) {
  struct Case {
    std::string arguments;
    std::string message;
  } cases[] = {
      {"", "kupe-session: the option --root is required"},
      {"--root '" + root_ + "' --frob", "kupe-session: unknown option '--frob'"},
      {"play --root '" + root_ + "'", "kupe-session: unknown subcommand 'play' (registry)"},
      {"--root '" + root_ + "' --cancel-after-ms -5", "kupe-session: --cancel-after-ms: "},
      {"registry", "kupe-session registry: a subcommand is required (set, get)"},
      {"registry del K N", "kupe-session registry: unknown subcommand 'del' (set, get)"},
      {"registry get K", "kupe-session registry get: name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = Tool(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(root_));

  const RunResult version = Tool("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("kupe-session (Vela Kupe) ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("\nrules database format "), std::string::npos) << version.out;
  EXPECT_EQ(version.err, "");
  const RunResult help = Tool("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status:\n  0  the session"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  4  a full download was asked for and not delivered"), std::string::npos) << help.out;
}

#ifndef _WIN32  // pseudo-terminals: POSIX alone
// The compile that lays out a new root draws its progress line on a
// terminal (with no delay here: the samples compile at once) and wipes it;
// the summary goes to stdout either way.
TEST_F(KupeSessionTest, TheLayoutCompileShowsItsProgressOnATerminal) {
  const RunResult run = testing::RunWithTerminal(
      "env VELA_PROGRESS_DELAY_MS=0 '" + testing::ToolDir() + "/kupe-session' --json --root '" + root_ + "'",
      dir_.path());
  EXPECT_TRUE(json::parse(run.out, nullptr, false).is_object()) << run.out << run.err;
  EXPECT_EQ(run.err.rfind("\rcompiling: reading Identifiers.xml, 0% of the rule sources read", 0), 0u) << run.err;
  // Wiped before anything else is said: spaces, then the end of the line.
  const size_t end = run.err.rfind('\r');
  ASSERT_NE(end, std::string::npos);
  ASSERT_GT(end, 0u);
  EXPECT_EQ(run.err[end - 1], ' ') << run.err;
  const std::string after = run.err.substr(end + 1);
  EXPECT_TRUE(after.empty() || after.rfind("kupe-session: ", 0) == 0) << after;
}
#endif  // _WIN32

TEST_F(KupeSessionTest, PlaysASuccessfulSession) {
  json summary;
  const RunResult run = Session("", &summary);
  ASSERT_FALSE(summary.is_discarded()) << run.out << run.err;
  if (HandlerMissing(summary)) GTEST_SKIP() << "the handler answers " << kNotImplemented;
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(summary["sessions"].size(), 1u) << "no follow-up";
  const json& session = summary["sessions"][0];
  std::vector<int> codes;
  for (const json& event : session["events"]) codes.push_back(event["code"]);
  EXPECT_EQ(codes, (std::vector<int>{11, 12, 14, 10, 15}));
  ExpectNoNegativeResult(session);
  EXPECT_EQ(session["update"]["copied"].size(), 11u) << "every loose file updated";
  ExpectUpdateInstalled(session);
  EXPECT_EQ(session["settings"]["FullUpdateRequested"], 0);
  EXPECT_TRUE(summary["outcome"]["success"].get<bool>());
}

TEST_F(KupeSessionTest, ADamagedPackageIsRecoveredThroughAFullDownload) {
  json summary;
  const RunResult run = Session("--damage-package", &summary);
  ASSERT_FALSE(summary.is_discarded()) << run.out << run.err;
  if (HandlerMissing(summary)) GTEST_SKIP() << "the handler answers " << kNotImplemented;
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(summary["sessions"].size(), 2u);

  // The session could not stage the definitions and asked for them in full.
  const json& first = summary["sessions"][0];
  ExpectNoNegativeResult(first);
  EXPECT_EQ(first["events"][1]["result"], "0x00000001");
  EXPECT_EQ(first["events"][1]["status"]["status"], 7);
  bool asked = false;
  for (const json& event : first["events"]) {
    if (event.contains("updateList") && event["updateList"] == json::array({"WebProtectionDefs"})) {
      asked = true;
    }
  }
  EXPECT_TRUE(asked) << first.dump(2);
  EXPECT_TRUE(first["update"]["copied"].empty()) << "nothing was unpacked to update";

  // The follow-up delivered the component and left a whole product.
  const json& followUp = summary["sessions"][1];
  EXPECT_EQ(followUp["kind"], "follow-up");
  EXPECT_EQ(followUp["number"], first["number"].get<int>() + 1);
  ExpectNoNegativeResult(followUp);
  EXPECT_EQ(followUp["update"]["copied"].size(), 11u);
  ExpectUpdateInstalled(followUp);
  EXPECT_EQ(followUp["settings"]["FullUpdateRequested"], 0);
}

TEST_F(KupeSessionTest, AFullDownloadNotDeliveredIsNoSuccess) {
  json summary;
  RunResult run = Session("--missing-package --no-follow-up", &summary);
  ASSERT_FALSE(summary.is_discarded()) << run.out << run.err;
  if (HandlerMissing(summary)) GTEST_SKIP() << "the handler answers " << kNotImplemented;
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(summary["sessions"].size(), 1u);
  EXPECT_NE(run.err.find("not delivered"), std::string::npos) << run.err;
  EXPECT_EQ(summary["sessions"][0]["settings"]["FullUpdateRequested"], 1);
}

TEST_F(KupeSessionTest, InstallsADeliveredFormDataFileAndReportsItsVersion) {
  // The version: the 8 bytes at offset 20, little-endian, top four bits cleared.
  std::string file(20, 'F');
  for (const unsigned char byte : {0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xF0})
    file += static_cast<char>(byte);
  testing::WriteFile(dir_.Join("FormData.new"), file + "rest of the form data");
  json summary;
  RunResult run = Session("--form-data '" + dir_.Join("FormData.new") + "'", &summary);
  ASSERT_FALSE(summary.is_discarded()) << run.out << run.err;
  if (HandlerMissing(summary)) GTEST_SKIP() << "the handler answers " << kNotImplemented;
  EXPECT_EQ(run.status, 0) << run.err;
  const json& formData = summary["sessions"][0]["events"][2];
  EXPECT_EQ(formData["label"], "pre-update of the form data");
  EXPECT_EQ(formData["result"], "0x00000000");
  EXPECT_EQ(formData["written"]["900"], 0x20100001u);
  EXPECT_EQ(testing::ReadFile(root_ + "/appdata/Vela/FormData.dat"),
            testing::ReadFile(dir_.Join("FormData.new")));

  // The next session's event 11 reports the installed version.
  run = Session("", &summary);
  ASSERT_FALSE(summary.is_discarded()) << run.out << run.err;
  EXPECT_EQ(summary["sessions"][0]["productValues"]["RulesVer"], 0x0001020304050607ull);
}

TEST_F(KupeSessionTest, WithoutTheCallbackTheSessionFails) {
  json summary;
  const RunResult run = Session("--no-callback", &summary);
  ASSERT_FALSE(summary.is_discarded()) << run.out << run.err;
  if (HandlerMissing(summary)) GTEST_SKIP() << "the handler answers " << kNotImplemented;
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("event 11"), std::string::npos) << run.err;
  const json& start = summary["sessions"][0]["events"][0];
  EXPECT_EQ(start["result"], "0x8000FFFF");
  // Without a callback the session items cannot be marked, so no status is attached.
  EXPECT_FALSE(start.contains("status")) << start.dump();
  EXPECT_TRUE(summary["sessions"][0]["callback"].is_null());
  EXPECT_FALSE(summary["outcome"]["success"].get<bool>());
}

#ifndef _WIN32  // Windows names are UTF-16: one that is not UTF-8 cannot be made
// A file name that is not UTF-8 among the delivered files: the summary
// names it escaped, in JSON and in text, instead of ending the tool.
TEST_F(KupeSessionTest, NamesThatAreNotUtf8AreWrittenEscaped) {
  const std::string update = dir_.Join("update");
  fs::copy(testing::SourceDir() + "/examples/defs-update", update, fs::copy_options::recursive);
  testing::WriteFile(update + "/notes\xFF.txt", "not a definition");
  json summary;
  const RunResult run = Session("--update-from '" + update + "'", &summary);
  ASSERT_FALSE(summary.is_discarded()) << run.status << run.out << run.err;
  EXPECT_NE(summary.dump().find("notes\\\\xFF.txt"), std::string::npos) << summary.dump();
  const RunResult text = Tool("--root '" + dir_.Join("text-root") + "' --update-from '" + update + "'");
  EXPECT_GE(text.status, 0) << "the tool ended normally";
  EXPECT_NE(text.out.find("notes\\xFF.txt"), std::string::npos) << text.out << text.err;
}
#endif  // _WIN32

}  // namespace
}  // namespace vela
