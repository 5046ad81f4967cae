#include "datahandler/remove_file.h"

#include <filesystem>

#include "datahandler/datahandler_test_util.h"
#include "gtest/gtest.h"
#include "platform/unicode.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using datahandler_test::TraceCapture;

std::u16string Wide(const std::string& path) { return platform::Utf8ToUtf16(path); }

TEST(RemoveFileIfPresentTest, AFileIsDeletedAtTheFirstAttempt) {
  testing::TempDir dir;
  const std::string path = dir.Join("KVD123456.zip");
  testing::WriteFile(path, "compiled");
  TraceCapture capture;
  EXPECT_TRUE(RemoveFileIfPresent(Wide(path)));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(capture.Count(trace::ids::kDataHandler, remove_trace::kDeleted), 1);
  EXPECT_EQ(capture.Count(trace::ids::kDataHandler, remove_trace::kRetry), 0);
}

TEST(RemoveFileIfPresentTest, NothingThereOrADirectoryCountsAsRemovedAndIsLeftAlone) {
  testing::TempDir dir;
  const std::string folder = dir.Join("qtrw.dat");
  fs::create_directory(folder);
  TraceCapture capture;
  EXPECT_TRUE(RemoveFileIfPresent(Wide(dir.Join("missing"))));
  EXPECT_TRUE(RemoveFileIfPresent(Wide(folder)));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(RemoveFileIfPresent(u""));
  EXPECT_EQ(capture.Count(trace::ids::kDataHandler, remove_trace::kNothing), 3);
  // The caller's message identifier carries the traces.
  EXPECT_TRUE(RemoveFileIfPresent(Wide(folder), trace::ids::kHandler));
  EXPECT_EQ(capture.Count(trace::ids::kHandler, remove_trace::kNothing), 1);
}

}  // namespace
}  // namespace vela
