// kupe-session run as a program on isolated installations: the root made
// isolated by --isolated, or by hand with "kupe-session registry set", and
// the summary naming the framework library the library bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/run_program.h"
#include "testing/test_util.h"
#include "vela/module_suffix.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::NativePath;
using testing::RunResult;

// A path of the summary, with the system's separators throughout.
std::string Path(const json& value) { return NativePath(value.get<std::string>()); }

constexpr char kSilo[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
// Repeats the identifier of kSilo, and the two must stay equal: the isolation file names the silo,
// and the framework's folder is looked up under this key.
constexpr char kCoreKey[] =
    "Software\\Morvane\\Isolation\\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\\Brisk Core";

// Each call runs the tool as a new process, so only the files of the root and the registry carry
// state from one session to the next. The root does not exist until the first session lays it out.
class KupeIsolatedTest : public ::testing::Test {
 protected:
  RunResult Tool(const std::string& arguments) {
    return testing::RunProgram("'" + testing::ToolDir() + "/kupe-session' " + arguments, dir_.path());
  }
  // For sessions that must succeed; runs expected to fail go through Tool. Parsing without
  // exceptions turns broken output into a discarded value, so the failure shows what the tool
  // printed.
  json Session(const std::string& arguments) {
    const RunResult run = Tool("--root '" + root_ + "' --json " + arguments);
    json summary = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(summary.is_discarded()) << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    return summary;
  }
  // Puts --root between the action and its arguments: "get 'Software\A' Name" becomes "registry
  // get --root '...' 'Software\A' Name". The arguments need a space after the action, or the
  // second substr throws.
  RunResult Registry(const std::string& arguments) {
    return Tool("registry " + arguments.substr(0, arguments.find(' ')) + " --root '" + root_ + "'" +
                arguments.substr(arguments.find(' ')));
  }
  std::string Framework(const std::string& folder) const { return root_ + "/" + folder + "/bkLib" VELA_MODULE_SUFFIX; }

  testing::TempDir dir_;
  // The order of these members matters: root_ is built from dir_, and registry_ from root_.
  std::string root_ = dir_.Join("root");
  testing::ScopedRegistry registry_{root_ + "/registry", {"Software\\Morvane", "Software\\A"}};
};

TEST_F(KupeIsolatedTest, IsolatedLaysOutTheSilosFrameworkAndTheLibraryBindsIt) {
  json summary = Session("--isolated");
  const std::string silo = summary["isolation"]["silo"];
  // 32 hexadecimal digits, 4 hyphens and 2 braces.
  EXPECT_EQ(silo.size(), 38u) << silo;
  EXPECT_TRUE(fs::is_regular_file(root_ + "/isolate.ini"));
  EXPECT_FALSE(fs::exists(root_ + "/silo-framework/VelaKupe" VELA_MODULE_SUFFIX)) << "the library stays in framework/";
  // A reference into summary, so summary must not be assigned again while it is used.
  const json& framework = summary["framework"];
  EXPECT_EQ(Path(framework["file"]), NativePath(Framework("silo-framework")));
  EXPECT_EQ(framework["isolated"], true);
  EXPECT_EQ(Path(framework["installationDirectory"]), NativePath(root_ + "/silo-framework"));
  EXPECT_EQ(framework["silo"], silo);
  EXPECT_EQ(framework["registryHive"], "Software\\Morvane\\Isolation");
  EXPECT_EQ(framework["registryView"], "0") << "the isolation file asks for the native view";
  EXPECT_EQ(Path(framework["stateDirectory"]), NativePath(root_ + "/state/silos/" + silo));
  EXPECT_EQ(summary["outcome"]["success"], true);

  // The registry entry that the lookup read.
  const RunResult get =
      Registry("get --view native 'Software\\Morvane\\Isolation\\" + silo + "\\Brisk Core' BKRootX64");
  EXPECT_EQ(get.status, 0) << get.err;
  // The tool ends the value with a newline, so the expected text carries one too.
  EXPECT_EQ(NativePath(get.out), NativePath(root_ + "/silo-framework\n"));

  // The root stays isolated for later sessions, with or without the flag.
  EXPECT_EQ(Path(Session("")["framework"]["file"]), NativePath(Framework("silo-framework")));
  // Asking for isolation again keeps the silo chosen the first time instead of drawing a new one.
  EXPECT_EQ(Session("--isolated")["isolation"]["silo"], silo);
  const RunResult text = Tool("--root '" + root_ + "'");
  EXPECT_NE(text.out.find("framework bound: " + NativePath(Framework("silo-framework")) +
                          " (the isolated installation's, silo " + silo),
            std::string::npos)
      << text.out;
}

TEST_F(KupeIsolatedTest, TheSiloOfIsolatedMayBeChosenButNotChanged) {
  // Isolates the root as kSilo; the first case below depends on this having happened.
  EXPECT_EQ(Session(std::string("--isolated --silo '") + kSilo + "'")["framework"]["silo"], kSilo);
  struct Case {
    std::string arguments;
    std::string message;
    int status;
  } cases[] = {
      {"--isolated --silo '{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F1}'", "isolated already, as silo", 3},
      // A usage error: the session is not started.
      {std::string("--silo '") + kSilo + "'", "--silo requires --isolated", 2},
  };
  // The first case differs from kSilo in its last digit only and is refused when the root is set
  // up, with status 3. The second is refused while the command line is parsed, with status 2,
  // although this root is isolated already.
  for (const Case& c : cases) {
    const RunResult run = Tool("--root '" + root_ + "' " + c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // Uses a root of its own, so the refusal is about the form of the identifier and not about a
  // silo the root already has.
  const RunResult bad = Tool("--root '" + dir_.Join("other") + "' --isolated --silo '{not-a-guid}'");
  EXPECT_EQ(bad.status, 3);
  EXPECT_NE(bad.err.find("not a silo identifier"), std::string::npos) << bad.err;
  // The identifier is refused before the isolation file is written, so the root is not left
  // isolated.
  EXPECT_FALSE(fs::exists(dir_.Join("other/isolate.ini")));
}

// Three sessions on one root, each building on the one before: the first lays out the framework
// folder that is then copied, the second binds the copy, and the third falls back to the original.
TEST_F(KupeIsolatedTest, AnInstallationIsolatedByHandThroughTheRegistryCommand) {
  // An ordinary root first: the framework beside the library.
  json summary = Session("");
  EXPECT_EQ(Path(summary["framework"]["file"]), NativePath(Framework("framework")));
  EXPECT_EQ(summary["framework"]["isolated"], false);
  EXPECT_TRUE(summary["framework"]["silo"].is_null());

  // A second framework folder, the silo's entry in the 32-bit view, and the
  // isolation file without Native64.
  fs::create_directories(root_ + "/own-framework");
  for (const auto& entry : fs::directory_iterator(root_ + "/framework")) {
    // The library itself is left out, since the session loads it from framework/ and only the
    // framework is to come from the new folder.
    if (entry.path().filename() != "VelaKupe" VELA_MODULE_SUFFIX) {
      fs::copy_file(entry.path(), fs::path(root_ + "/own-framework") / entry.path().filename());
    }
  }
  // Without --view the value goes into the 32-bit view, which is where an isolation file without
  // Native64 makes the lookup read.
  const RunResult set =
      Registry(std::string("set '") + kCoreKey + "' BKRootX64 '" + root_ + "/own-framework'");
  ASSERT_EQ(set.status, 0) << set.err;
  testing::WriteFile(root_ + "/isolate.ini", std::string("[isolation]\r\nsilo=") + kSilo + "\r\n");
  summary = Session("");
  EXPECT_EQ(Path(summary["framework"]["file"]), NativePath(Framework("own-framework")));
  EXPECT_EQ(summary["framework"]["isolated"], true);
  // The 32-bit view is reported as "512", where the native view of the first test gives "0".
  EXPECT_EQ(summary["framework"]["registryView"], "512");

  // The root named by the registry is gone: the ordinary search binds the
  // framework, which is told the silo all the same.
  ASSERT_EQ(Registry(std::string("set '") + kCoreKey + "' BKRootX64 '" + root_ + "/gone'").status, 0);
  summary = Session("");
  EXPECT_EQ(Path(summary["framework"]["file"]), NativePath(Framework("framework")));
  // isolated compares the bound file's folder with framework/, while silo is what the framework
  // was told, so false beside a silo is no contradiction here.
  EXPECT_EQ(summary["framework"]["isolated"], false);
  EXPECT_EQ(summary["framework"]["silo"], kSilo);
  EXPECT_EQ(summary["outcome"]["success"], true);
}

TEST_F(KupeIsolatedTest, TheRegistryCommandSetsAndGetsAndSaysWhyNot) {
  ASSERT_EQ(Registry("set 'Software\\A' Name 'a value'").status, 0);
  // The same key and name in the other view: the two views are separate stores, and neither value
  // may replace the other.
  ASSERT_EQ(Registry("set --view native 'Software\\A' Name 'native value'").status, 0);
  // Key and value names match whatever their case.
  EXPECT_EQ(Registry("get 'software\\a' NAME").out, "a value\n");
  EXPECT_EQ(Registry("get --view native 'Software\\A' Name").out, "native value\n");

  struct Case {
    std::string arguments;
    int status;
    std::string message;
  } cases[] = {
      {"get 'Software\\A' Other", 1, "no value Other of Software\\A (32bit view, "},
      {"get 'Software\\B' Name", 1, "no value Name"},
      {"get --view 64 'Software\\A' Name", 2, "--view: 64 not in {native,32bit}"},
      {"set 'Software\\\\A' Name v", 3, "invalid key or value name"},
  };
  // Status 1 is a value that was not found, 2 an option refused by the parser, and 3 a name the
  // registry does not accept: the last key reaches the tool with two backslashes in a row, leaving
  // an empty name between them.
  for (const Case& c : cases) {
    const RunResult run = Registry(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // Calls Tool directly because Registry needs an action followed by arguments.
  EXPECT_EQ(Tool("registry").status, 2) << "set or get is required";
#ifndef _WIN32
  // A damaged store reads as no keys and is left for a person to look at.
  // (The system keeps the registry on Windows.)
  testing::WriteFile(root_ + "/registry/32bit.reg", "damaged");
  EXPECT_EQ(Registry("get 'Software\\A' Name").status, 1);
  // Storing a value would mean writing the file anew and losing its content, so set refuses where
  // get merely finds nothing.
  const RunResult refused = Registry("set 'Software\\A' Name v");
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("damaged"), std::string::npos) << refused.err;
  EXPECT_EQ(testing::ReadFile(root_ + "/registry/32bit.reg"), "damaged");
#endif
}

}  // namespace
}  // namespace vela
