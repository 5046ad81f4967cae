/*
 * Checks file removal against real files in a temporary directory, by its return value, what is
 * left on disk and the traces it wrote. Failure is forced by a hook in the framework's deletion
 * that refuses one path and counts the attempts. The trace capture has to exist before the call
 * under test, since the checks count what it recorded.
 */
#include "datahandler/remove_file.h"

#include <chrono>
#include <filesystem>

#include "component/framework_client.h"
#include "datahandler/datahandler_test_util.h"
#include "gtest/gtest.h"
#include "platform/unicode.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using datahandler_test::TraceCapture;

std::u16string Wide(const std::string& path) { return platform::Utf8ToUtf16(path); }

// Makes the framework's deletion refuse one path while it lives.
class RefusedDeletion {
 public:
  // The hook keeps a pointer to this object to count attempts, so the object must stay where it
  // is. Returning false lets the deletion of other paths go ahead.
  explicit RefusedDeletion(std::u16string path) {
    SetDeleteFaultForTesting([path = std::move(path), this](std::u16string_view p) {
      if (p != path) return false;
      ++attempts;
      return true;
    });
  }
  // An empty function takes the hook out; left in, it would write to a destroyed counter.
  ~RefusedDeletion() { SetDeleteFaultForTesting({}); }
  RefusedDeletion(const RefusedDeletion&) = delete;
  RefusedDeletion& operator=(const RefusedDeletion&) = delete;

  int attempts = 0;
};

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
  // One trace each for the missing file, the directory and the empty path.
  EXPECT_EQ(capture.Count(trace::ids::kDataHandler, remove_trace::kNothing), 3);
  // The caller's message identifier carries the traces.
  EXPECT_TRUE(RemoveFileIfPresent(Wide(folder), trace::ids::kHandler));
  EXPECT_EQ(capture.Count(trace::ids::kHandler, remove_trace::kNothing), 1);
}

TEST(RemoveFileIfPresentTest, AFileThatCannotBeDeletedIsTriedThreeTimesAndKept) {
  ASSERT_TRUE(BindFramework());
  testing::TempDir dir;
  const std::string path = dir.Join("VelaDefs.vlz");
  testing::WriteFile(path, "package");
  RefusedDeletion refused(Wide(path));
  TraceCapture capture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RemoveFileIfPresent(Wide(path)));
  // Two pauses of 250 ms between the three attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_EQ(refused.attempts, kRemoveAttempts);
  EXPECT_TRUE(fs::exists(path));

  const auto retries = capture.Find(trace::ids::kDataHandler, remove_trace::kRetry, trace::Level::kWarning);
  const auto gaveUp = capture.Find(trace::ids::kDataHandler, remove_trace::kGaveUp, trace::Level::kError);
  // The sizes are asserted first because the elements are indexed below.
  ASSERT_EQ(retries.size(), 2u);
  ASSERT_EQ(gaveUp.size(), 1u);
  // Puts the two warnings before the final error, so that the index equals the attempt number each
  // trace must carry: 0, 1, then 2.
  const std::vector<trace::Message> attempts = {retries[0], retries[1], gaveUp[0]};
  for (uint32_t i = 0; i < attempts.size(); ++i) {
    const std::vector<trace::Argument> expected = {Wide(path), kRemoveRetryMs, i, 3u};
    EXPECT_EQ(attempts[i].arguments, expected) << "attempt " << i;
  }
  EXPECT_EQ(capture.Count(trace::ids::kDataHandler, remove_trace::kDeleted), 0);
}

TEST(RemoveFileIfPresentTest, AReadOnlyFileIsDeleted) {
  testing::TempDir dir;
  const std::string path = dir.Join("FormData.dat");
  testing::WriteFile(path, "form data");
  // This replaces the whole mode, so write permission is gone. On Windows that makes the file
  // read-only, which an ordinary delete refuses; on POSIX the directory's permissions decide.
  fs::permissions(path, fs::perms::owner_read);
  EXPECT_TRUE(RemoveFileIfPresent(Wide(path)));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace vela
