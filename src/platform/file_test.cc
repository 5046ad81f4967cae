/*
 * Exercises the file calls on real files in a temporary directory made anew for each test: unique
 * temporary files, reserving, moving, replacing, copying and deleting, telling kinds of path
 * apart, and opening regular files only. Refused moves and replacements are followed by checks
 * that source and target are as they were. Contents are mostly written and read back by the
 * testing helpers rather than by the calls under test. Symbolic links and FIFOs are tried outside
 * Windows only.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "testing/test_util.h"

namespace vela::platform {
namespace {

using testing::ReadFile;
using testing::WriteFile;

TEST(FileTest, TempFilesAreNewEmptyAndUnique) {
  testing::TempDir dir;
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string path;
    ASSERT_TRUE(CreateTempFile(dir.path(), "qtrw", ".tmp", &path).ok());
    // insert reports false in second for a path already seen, so a repeated name fails here.
    EXPECT_TRUE(seen.insert(path).second) << path;
    EXPECT_EQ(DirName(path), dir.path());
    EXPECT_EQ(BaseName(path).rfind("qtrw", 0), 0u) << path;
    EXPECT_TRUE(path.ends_with(".tmp")) << path;
    // Starts at 1 so that a FileSize that stored nothing would not pass for an empty file.
    uint64_t size = 1;
    ASSERT_TRUE(FileSize(path, &size));
    EXPECT_EQ(size, 0u);
    WriteFile(path, "taken");  // a later name never reuses this one
  }
  std::string path;
  EXPECT_FALSE(CreateTempFile(dir.Join("missing"), "qtrw", ".tmp", &path).ok());
}

// Reserving room changes neither the size nor the contents of a file, new
// or written, for room below, at or beyond its end; the writes after it
// give the file they would give without it. A file system that cannot
// reserve may refuse, naming the file.
TEST(FileTest, ReserveKeepsSizeAndContents) {
  testing::TempDir dir;
  // 12293 bytes: three stretches of 4096 and 5 bytes more, so the end falls on no multiple of
  // 4096.
  const std::string big(3 * 4096 + 5, 'b');
  struct Case {
    std::string before;  // written first
    uint64_t reserve;
    std::string after;   // written after the reserve
  };
  const Case cases[] = {
      {"", 0, "x"},           {"", 1, ""},          {"", 4096, big},
      {"abcdef", 3, "gh"},    {"abcdef", 6, ""},    {"abcdef", 1 << 20, big},
      {big, 100, "tail"},
  };
  for (const Case& c : cases) {
    // The cases share one path; kWrite truncates, so each starts from an empty file.
    const std::string path = dir.Join("reserved");
    File file;
    ASSERT_TRUE(file.Open(path, OpenMode::kWrite).ok());
    ASSERT_TRUE(file.Write(c.before.data(), c.before.size()).ok());
    const Status reserved = file.Reserve(c.reserve);
    // A refusal does not end the case: size and contents must come out the same whether or not
    // room was reserved.
    if (!reserved.ok()) {
      EXPECT_NE(reserved.ToString().find(path), std::string::npos) << reserved.ToString();
    }
    uint64_t size = 0;
    ASSERT_TRUE(file.Size(&size).ok());
    EXPECT_EQ(size, c.before.size()) << c.reserve;
    ASSERT_TRUE(file.Write(c.after.data(), c.after.size()).ok());
    ASSERT_TRUE(file.Flush().ok());
    file.Close();
    EXPECT_EQ(ReadFile(path), c.before + c.after) << c.reserve;
  }
  // A File that was never opened has nothing to reserve for and must fail.
  File closed;
  EXPECT_FALSE(closed.Reserve(10).ok());
}

TEST(FileTest, MoveFileRefusesAnExistingTarget) {
  testing::TempDir dir;
  const std::string from = dir.Join("from"), to = dir.Join("to"), free = dir.Join("free");
  WriteFile(from, "new");
  WriteFile(to, "old");
  // The refusal must leave both files as they were, the source still under its old name.
  EXPECT_FALSE(MoveFile(from, to).ok());
  EXPECT_EQ(ReadFile(from), "new");
  EXPECT_EQ(ReadFile(to), "old");

  ASSERT_TRUE(MoveFile(from, free).ok());
  EXPECT_FALSE(Exists(from));
  EXPECT_EQ(ReadFile(free), "new");
  EXPECT_FALSE(MoveFile(dir.Join("absent"), dir.Join("anywhere")).ok());
}

TEST(FileTest, ReplaceFileReplacesFilesButNotDirectories) {
  testing::TempDir dir;
  const std::string from = dir.Join("from"), to = dir.Join("to"), sub = dir.Join("sub");
  WriteFile(from, "new");
  ASSERT_TRUE(CreateDirectory(sub).ok());
  // A file inside shows that the refused replacement did not empty the directory.
  WriteFile(dir.Join("sub/kept"), "kept");
  EXPECT_FALSE(ReplaceFile(from, sub).ok());
  EXPECT_TRUE(IsDirectory(sub));
  EXPECT_EQ(ReadFile(dir.Join("sub/kept")), "kept");
  EXPECT_EQ(ReadFile(from), "new");

  WriteFile(to, "old");
  ASSERT_TRUE(ReplaceFile(from, to).ok());
  EXPECT_FALSE(Exists(from));
  EXPECT_EQ(ReadFile(to), "new");
}

TEST(FileTest, CopyReplacesAndDeleteSparesDirectories) {
  testing::TempDir dir;
  const std::string from = dir.Join("from"), to = dir.Join("to");
  // More than one buffer of CopyFile: 200000 bytes are three reads of 65536 and a rest of 3392, if
  // the reads come back full.
  WriteFile(from, std::string(200000, 'x'));
  WriteFile(to, "old and longer than nothing");
  ASSERT_TRUE(CopyFile(from, to).ok());
  EXPECT_EQ(ReadFile(to), ReadFile(from));
  EXPECT_FALSE(CopyFile(dir.Join("absent"), to).ok());

  ASSERT_TRUE(CreateDirectory(dir.Join("sub")).ok());
  EXPECT_FALSE(DeleteFile(dir.Join("sub")).ok());
  EXPECT_TRUE(IsDirectory(dir.Join("sub")));
  EXPECT_TRUE(DeleteFile(to).ok());
  EXPECT_FALSE(Exists(to));
}

TEST(FileTest, KindOfPathFollowsLinksAndNamesTheirFaults) {
  testing::TempDir dir;
  WriteFile(dir.Join("file"), "x");
  ASSERT_TRUE(CreateDirectory(dir.Join("sub")).ok());
#ifndef _WIN32  // links and FIFOs: kinds of POSIX file systems
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  // A relative target is resolved from the link's own directory, so this leads to the file made
  // above wherever the test runs.
  std::filesystem::create_symlink("file", dir.Join("to-file"));
  std::filesystem::create_symlink("/dev/zero", dir.Join("to-zero"));
  std::filesystem::create_symlink("absent", dir.Join("dangling"));
  // The link names itself, the shortest cycle.
  std::filesystem::create_symlink("loop", dir.Join("loop"));
#endif
  struct Case {
    std::string path;
    PathKind kind;
  };
  // The last path goes through a regular file as if it were a directory; that counts as missing,
  // not as unknown.
  const Case cases[] = {
      {dir.Join("file"), PathKind::kRegularFile},
      {dir.Join("sub"), PathKind::kDirectory},
#ifndef _WIN32
      {dir.Join("to-file"), PathKind::kRegularFile},
      {dir.Join("fifo"), PathKind::kFifo},
      {dir.Join("to-zero"), PathKind::kCharacterDevice},
      {dir.Join("dangling"), PathKind::kDanglingLink},
      {dir.Join("loop"), PathKind::kLinkLoop},
#endif
      {dir.Join("absent"), PathKind::kMissing},
      {dir.Join("file/below"), PathKind::kMissing},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOfPath(c.path), c.kind) << c.path;
  EXPECT_EQ(LinkTarget(dir.Join("file")), "");
#ifndef _WIN32
  EXPECT_EQ(LinkTarget(dir.Join("to-zero")), "/dev/zero");
  // The target need not exist, since LinkTarget gives the text of the link; 1000 characters show
  // that a long one is not cut short.
  const std::string longTarget(1000, 'n');
  std::filesystem::create_symlink(longTarget, dir.Join("long"));
  EXPECT_EQ(LinkTarget(dir.Join("long")), longTarget);
#endif
}

// A FIFO without a writer would block an ordinary open for ever.
TEST(FileTest, ReadRegularOpensOnlyRegularFilesAndNeverWaits) {
  testing::TempDir dir;
  WriteFile(dir.Join("file"), "abc");
  // One File serves all the opens, so the last one also shows that failed opens leave it usable.
  File file;
#ifdef _WIN32
  // The console device and a directory are not regular files either.
  for (const std::string& path : {std::string("CONIN$"), std::string("NUL"), dir.path()}) {
    EXPECT_FALSE(file.Open(path, OpenMode::kReadRegular).ok()) << path;
  }
#else
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  for (const std::string& path : {dir.Join("fifo"), std::string("/dev/zero"), dir.path()}) {
    EXPECT_FALSE(file.Open(path, OpenMode::kReadRegular).ok()) << path;
  }
#endif
  ASSERT_TRUE(file.Open(dir.Join("file"), OpenMode::kReadRegular).ok());
  char bytes[3];
  ASSERT_TRUE(file.ReadExact(bytes, 3).ok());
  EXPECT_EQ(std::string(bytes, 3), "abc");
}

}  // namespace
}  // namespace vela::platform
