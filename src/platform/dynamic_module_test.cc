/*
 * Checks that attaching by bare library name succeeds only once the library is loaded, shares the
 * handle of the first holder and keeps the module in memory after that holder unloads. The failing
 * attach comes first because it needs a process where bkLib is not loaded yet.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/module.h"
#include "testing/test_util.h"
#include "vela/module_suffix.h"

namespace vela::platform {
namespace {

TEST(ModuleTest, AttachFindsOnlyAModuleLoadedUnderThatLibraryName) {
  const std::string path = testing::ModuleDir() + "/bkLib" VELA_MODULE_SUFFIX;
  DynamicModule attached;
  EXPECT_FALSE(attached.Attach("bkLib" VELA_MODULE_SUFFIX)) << "nothing is loaded by attaching";
  DynamicModule loaded;
  ASSERT_TRUE(loaded.Load(path)) << loaded.loadErrorText();
  ASSERT_TRUE(attached.Attach("bkLib" VELA_MODULE_SUFFIX)) << attached.loadErrorText();
  EXPECT_EQ(attached.handle(), loaded.handle());
  EXPECT_EQ(ModulePathOf(attached.Resolve("GetFrameworkServices")),
            ModulePathOf(loaded.Resolve("GetFrameworkServices")));
  // The reference taken keeps the module loaded after the first holder lets go.
  void* entry = attached.Resolve("GetFrameworkServices");
  loaded.Unload();
  EXPECT_EQ(ModuleHandleOf(entry), ModuleHandleOf(attached.Resolve("GetFrameworkServices")));

  DynamicModule other;
  EXPECT_FALSE(other.Attach("bkNoSuchLibrary.so"));
  EXPECT_FALSE(other.Attach(path)) << "a path is no library name";
  EXPECT_FALSE(other.Attach(""));
  // None of the three refused attaches leaves a module behind in the object.
  EXPECT_FALSE(other.IsLoaded());
}

}  // namespace
}  // namespace vela::platform
