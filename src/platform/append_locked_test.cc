// AppendLocked (the event journal's writer) and CurrentDirectory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "testing/test_util.h"

namespace vela::platform {
namespace {

TEST(AppendLockedTest, CreatesPrivateFileAndAppendsInOrder) {
  testing::TempDir dir;
  const std::string path = dir.Join("events.jsonl");
  ASSERT_TRUE(AppendLocked(path, "one\n").ok());
  ASSERT_TRUE(AppendLocked(path, "two\n").ok());
  ASSERT_TRUE(AppendLocked(path, "").ok());
  EXPECT_EQ(testing::ReadFile(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AppendLockedTest, RefusesLinksAndMissingDirectories) {
  testing::TempDir dir;
  const std::string target = dir.Join("target");
  testing::WriteFile(target, "kept\n");
  const std::string link = dir.Join("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(AppendLocked(link, "x\n").ok());
  EXPECT_EQ(testing::ReadFile(target), "kept\n");
  EXPECT_FALSE(AppendLocked(dir.Join("missing/events.jsonl"), "x\n").ok());
}

// Several processes append long records at once; every record arrives whole.
TEST(AppendLockedTest, RecordsOfConcurrentProcessesNeverInterleave) {
  testing::TempDir dir;
  const std::string path = dir.Join("journal");
  constexpr int kProcesses = 4;
  constexpr int kRecords = 200;
  const std::string filler(3000, 'x');
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int r = 0; r < kRecords; ++r) {
        const std::string record = std::to_string(p) + ":" + filler + ":" + std::to_string(r) + "\n";
        if (!AppendLocked(path, record).ok()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream lines(testing::ReadFile(path));
  std::string line;
  std::vector<int> next(kProcesses, 0);
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const size_t first = line.find(':');
    const size_t last = line.rfind(':');
    ASSERT_NE(first, std::string::npos);
    ASSERT_EQ(line.substr(first + 1, last - first - 1), filler);
    const int p = std::stoi(line.substr(0, first));
    ASSERT_EQ(std::stoi(line.substr(last + 1)), next[p]) << "records of one writer stay in order";
    ++next[p];
  }
  EXPECT_EQ(count, kProcesses * kRecords);
}

TEST(CurrentDirectoryTest, IsTheProcessWorkingDirectory) {
  testing::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string current = CurrentDirectory();
  std::filesystem::current_path(previous);
  EXPECT_EQ(std::filesystem::canonical(current), std::filesystem::canonical(dir.path()));
}

}  // namespace
}  // namespace vela::platform
