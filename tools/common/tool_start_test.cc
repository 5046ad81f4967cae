/*
 * Checks how a tool finds its modules, its shared data and its own path, on small trees of empty
 * files in temporary folders. The lookups test only that a file or folder is there, so empty files
 * will do.
 */
#include "tool_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_util.h"
#include "vela/module_suffix.h"

namespace vela::tools {
namespace {

namespace fs = std::filesystem;

TEST(ToolStartTest, ModulesAreFoundInTheInstalledOrTheBuildLayout) {
  // With a library in both places lib/vela wins; one in bin is not found.
  struct Case {
    std::vector<std::string> libraries;  // where a bkLib.so lies
    std::string found;                   // relative to the prefix; "" for none
  } cases[] = {
      {{"lib/vela"}, "lib/vela"}, {{"lib"}, "lib"}, {{"lib", "lib/vela"}, "lib/vela"}, {{}, ""}, {{"bin"}, ""},
  };
  for (const Case& c : cases) {
    // A new prefix for each case, so no library is left over from the one before.
    testing::TempDir prefix;
    fs::create_directories(prefix.Join("bin"));
    testing::WriteFile(prefix.Join("bin/kovac"), "");
    for (const std::string& dir : c.libraries) {
      fs::create_directories(prefix.Join(dir));
      testing::WriteFile(prefix.Join(dir + "/bkLib" VELA_MODULE_SUFFIX), "");
    }
    const std::string expected = c.found.empty() ? "" : prefix.Join(c.found);
    // Compared as paths, so the kind of separator does not matter.
    EXPECT_EQ(fs::path(ModulesDirBeside(prefix.Join("bin/kovac"))), fs::path(expected)) << c.found;
  }
}

TEST(ToolStartTest, SharedDataIsTheInstalledTreesOnly) {
  testing::TempDir prefix;
  fs::create_directories(prefix.Join("share/vela/examples"));
  // The program file itself need not exist: its path is only taken apart.
  EXPECT_EQ(fs::path(SharedDataDirBeside(prefix.Join("bin/kupe-session"), "examples")),
            fs::path(prefix.Join("share/vela/examples")));
  EXPECT_EQ(SharedDataDirBeside(prefix.Join("bin/kupe-session"), "other"), "");
}

TEST(ToolStartTest, ProgramPathIsThisProgram) {
  // argv0 counts only when the system cannot tell the path.
  const std::string self = ProgramPath("ignored");
  EXPECT_TRUE(fs::path(self).is_absolute());
  EXPECT_EQ(fs::path(self).stem(), "tool_start_test");  // ".exe" on Windows
}

}  // namespace
}  // namespace vela::tools
