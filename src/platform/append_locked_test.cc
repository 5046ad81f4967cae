// AppendLocked (the event journal's writer) and CurrentDirectory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "testing/child_process.h"
#include "testing/test_util.h"

namespace vela::platform {
namespace {

constexpr int kRecords = 200;
// Holds no colon and no newline, so the first and the last colon of a line mark off the writer and
// the record number.
const std::string kFiller(3000, 'x');

// One writer of many: appends kRecords records "<args[1]>:<filler>:<n>" to
// the journal args[0].
int AppendRecords(const std::vector<std::string>& args) {
  // The exit status tells the parent what went wrong: 2 for wrong arguments, 1 for a failed
  // append; the parent accepts only 0.
  if (args.size() != 2) return 2;
  for (int r = 0; r < kRecords; ++r) {
    const std::string record = args[1] + ":" + kFiller + ":" + std::to_string(r) + "\n";
    if (!AppendLocked(args[0], record).ok()) return 1;
  }
  return 0;
}
VELA_CHILD_ROLE("append-records", AppendRecords);

TEST(AppendLockedTest, CreatesPrivateFileAndAppendsInOrder) {
  testing::TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  ASSERT_TRUE(AppendLocked(path, "one\n").ok());
  ASSERT_TRUE(AppendLocked(path, "two\n").ok());
  ASSERT_TRUE(AppendLocked(path, "").ok());
  EXPECT_EQ(testing::ReadFile(path), "one\ntwo\n");
#ifndef _WIN32  // file modes: Windows files have none
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(AppendLockedTest, RefusesLinksAndMissingDirectories) {
  testing::TempDir dir;
  const std::string target = dir.Join("target");
  testing::WriteFile(target, "kept\n");
#ifndef _WIN32  // symbolic links: a kind of POSIX file systems
  const std::string link = dir.Join("link");
  // The link leads to an existing file, so a missing target cannot be the reason for the refusal.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(AppendLocked(link, "x\n").ok());
#endif
  EXPECT_EQ(testing::ReadFile(target), "kept\n");
  EXPECT_FALSE(AppendLocked(dir.Join("missing/events.jsonl"), "x\n").ok());
}

// Several processes append long records at once; every record arrives whole.
TEST(AppendLockedTest, RecordsOfConcurrentProcessesNeverInterleave) {
  testing::TempDir dir;
  const std::string path = dir.Join("journal");
  constexpr int kProcesses = 4;
  std::vector<std::unique_ptr<testing::ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<testing::ChildProcess>(
        "append-records", std::vector<std::string>{path, std::to_string(p)}));
    ASSERT_TRUE(children.back()->started());
  }
  // The journal is read only after every writer has exited with 0, so the count below is final.
  for (auto& child : children) ASSERT_EQ(child->Wait(120000), 0);
  std::istringstream lines(testing::ReadFile(path));
  std::string line;
  // next[p] is the record number expected next from writer p; lines of different writers may mix
  // in any order.
  std::vector<int> next(kProcesses, 0);
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const size_t first = line.find(':');
    const size_t last = line.rfind(':');
    ASSERT_NE(first, std::string::npos);
    // For "2:<filler>:17" the colons lie at 1 and 3002, which leaves 3002 - 1 - 1 = 3000
    // characters between them.
    ASSERT_EQ(line.substr(first + 1, last - first - 1), kFiller);
    const int p = std::stoi(line.substr(0, first));
    ASSERT_EQ(std::stoi(line.substr(last + 1)), next[p]) << "records of one writer stay in order";
    ++next[p];
  }
  // Records missing from the end of a writer's run break no order above; the total shows them.
  EXPECT_EQ(count, kProcesses * kRecords);
}

TEST(CurrentDirectoryTest, IsTheProcessWorkingDirectory) {
  testing::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string current = CurrentDirectory();
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked and before the TempDir is destroyed.
  std::filesystem::current_path(previous);
  EXPECT_EQ(std::filesystem::canonical(current), std::filesystem::canonical(dir.path()));
}

}  // namespace
}  // namespace vela::platform
