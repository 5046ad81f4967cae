// The status of the platform's file, directory and lock calls: each failure
// names the operation, the path and the system's reason, and leaves the
// number in LastError() as before.
#include "platform/status.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "testing/test_util.h"

namespace vela::platform {
namespace {

TEST(StatusTest, SuccessHoldsNothing) {
  const Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.error(), 0);
  EXPECT_EQ(ok.operation(), "");
  EXPECT_EQ(ok.path(), "");
  EXPECT_EQ(ok.reason(), "");
  EXPECT_EQ(ok.ToString(), "OK");
}

TEST(StatusTest, AFailureSaysWhatWhereAndWhy) {
  const Status one = Status::Failure("open", "/data/qtrw.dat", ENOENT);
  EXPECT_FALSE(one.ok());
  // The expected ending comes from ErrorText(), because its wording belongs to the C library and
  // may differ between systems.
  EXPECT_EQ(one.ToString(), "open /data/qtrw.dat: " + ErrorText(ENOENT));
  const Status two = Status::Failure("rename", "/data/a.tmp", EISDIR, "/data/qtrw.dat");
  EXPECT_EQ(two.ToString(), "rename /data/a.tmp to /data/qtrw.dat: " + ErrorText(EISDIR));
  EXPECT_EQ(Status::Failure("read", "/x", 0).error(), EIO) << "a failure always has a reason";
}

// Lays out two files and a directory, so that a case can pick a path that is taken, missing or of
// the wrong kind.
class FailingCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(Join("file"), "bytes");
    testing::WriteFile(Join("other"), "other bytes");
    // A fatal failure in SetUp() keeps the test body from running without its directory.
    ASSERT_TRUE(CreateDirectory(Join("dir")).ok());
  }
  std::string Join(const std::string& name) const { return dir_.Join(name); }

  testing::TempDir dir_;
};

// Every call people meet, made to fail by what stands at a path (tests run
// as root: no permission is ever refused).
TEST_F(FailingCallTest, EachFailureNamesTheOperationThePathAndTheReason) {
  // Kept open for the whole test, since the case that writes to it holds a reference and runs only
  // in the loop below.
  File readOnly;
  ASSERT_TRUE(readOnly.Open(Join("file"), OpenMode::kRead).ok());
  // ReadExact() is asked for 16 bytes of a file that holds the five of "bytes", so it must run
  // past the end.
  char bytes[16];
  std::string scratch;
  std::vector<std::string> names;
  // The call is run by the loop, not while the table is built. The other fields are what its
  // status must report.
  struct Case {
    const char* what;
    std::function<Status()> call;
    std::string operation;
    std::string path;
    std::string otherPath;
    int error;
  };
  // The expected path is the one at fault, not always the one passed in. Creating
  // "file/sub/deeper" blames "file", where the walk meets something that is no directory, and a
  // copy onto a directory blames the target, whose opening fails.
  const Case cases[] = {
      {"open a missing file", [&] { File f; return f.Open(Join("missing"), OpenMode::kRead); },
       "open", Join("missing"), "", ENOENT},
      {"open a directory", [&] { File f; return f.Open(Join("dir"), OpenMode::kReadRegular); },
       "open", Join("dir"), "", EISDIR},
#ifdef _WIN32
      // Windows denies the access instead.
      {"write a file opened for reading", [&] { return readOnly.Write("x", 1); },
       "write", Join("file"), "", EACCES},
#else
      {"write a file opened for reading", [&] { return readOnly.Write("x", 1); },
       "write", Join("file"), "", EBADF},
#endif
      {"read past the end", [&] { File f; (void)f.Open(Join("file"), OpenMode::kRead); return f.ReadExact(bytes, 16); },
       "read", Join("file"), "", EIO},
      {"rename onto a file", [&] { return MoveFile(Join("file"), Join("other")); },
       "rename", Join("file"), Join("other"), EEXIST},
      {"replace a directory", [&] { return ReplaceFile(Join("file"), Join("dir")); },
       "rename", Join("file"), Join("dir"), EISDIR},
      {"rename a missing file", [&] { return ReplaceFile(Join("missing"), Join("other")); },
       "rename", Join("missing"), Join("other"), ENOENT},
      {"copy onto a directory", [&] { return CopyFile(Join("file"), Join("dir")); },
       "open", Join("dir"), "", EISDIR},
      {"delete a directory", [&] { return DeleteFile(Join("dir")); }, "delete", Join("dir"), "", EISDIR},
      {"delete a missing file", [&] { return DeleteFile(Join("missing")); }, "delete", Join("missing"), "", ENOENT},
      {"create below a file", [&] { return CreateDirectories(Join("file/sub/deeper")); },
       "create directory", Join("file"), "", EEXIST},
      {"create where a directory is", [&] { return CreateDirectory(Join("dir")); },
       "create directory", Join("dir"), "", EEXIST},
      {"a temporary file in a missing directory",
       [&] { return CreateTempFile(Join("missing"), "KVD", "", &scratch); },
       "create a temporary file in", Join("missing"), "", ENOENT},
      {"list a file", [&] { return ListDirectory(Join("file"), &names); }, "list directory", Join("file"), "", ENOTDIR},
      {"flush a file as a directory", [&] { return SyncDirectory(Join("file")); },
       "flush directory", Join("file"), "", ENOTDIR},
#ifdef _WIN32
      // Windows finds no such path.
      {"append below a file", [&] { return AppendLocked(Join("file/journal"), "x"); },
       "open", Join("file/journal"), "", ENOENT},
#else
      {"append below a file", [&] { return AppendLocked(Join("file/journal"), "x"); },
       "open", Join("file/journal"), "", ENOTDIR},
#endif
      {"read a directory whole", [&] { return ReadWholeFile(Join("dir"), &scratch); },
       "open", Join("dir"), "", EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the number left by the case before. Neighbouring cases can expect the same error, so
    // a call that forgot to set it would otherwise pass.
    SetLastError(0);
    const Status s = c.call();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.operation(), c.operation);
    EXPECT_EQ(s.path(), c.path);
    EXPECT_EQ(s.otherPath(), c.otherPath);
    EXPECT_EQ(s.error(), c.error) << s.ToString();
    EXPECT_EQ(LastError(), c.error) << "the traces' number is the same";
    // Only the rename cases have a second path, so only their text contains " to ".
    std::string expected = c.operation + " " + c.path;
    if (!c.otherPath.empty()) expected += " to " + c.otherPath;
    EXPECT_EQ(s.ToString(), expected + ": " + ErrorText(c.error));
  }
  // Two of the cases try to rename something onto this file, so its old content shows that neither
  // went through.
  EXPECT_EQ(testing::ReadFile(Join("other")), "other bytes") << "nothing was changed by a failure";
}

// Keeps the test's locks in its own temporary directory. On POSIX, NamedLock reads VELA_LOCK_DIR
// in its constructor, so a lock has to be created in the test body, after SetUp(), and not as a
// member of the fixture.
class LockStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { SetEnv("VELA_LOCK_DIR", dir_.Join("locks").c_str()); }
  // The environment belongs to the whole process, so the setting would otherwise reach the tests
  // that follow.
  void TearDown() override { UnsetEnv("VELA_LOCK_DIR"); }
  testing::TempDir dir_;
};

TEST_F(LockStatusTest, ALockHeldElsewhereNamesTheLockFile) {
  NamedLock holder("LockKOVAConfig");
  // A timeout of 0 still allows one attempt, which is enough for a free lock.
  ASSERT_TRUE(holder.Acquire(0).ok());
  // On POSIX each NamedLock opens the lock file itself, and flock() ties the lock to that opening.
  // The second object is therefore shut out just as another process would be, although both live
  // in one thread.
  NamedLock other("LockKOVAConfig");
  // On POSIX it polls every 10 ms, so 20 ms allow about three attempts before it gives up with
  // EWOULDBLOCK. The holder stays in scope and keeps the lock throughout.
  const Status s = other.Acquire(20);
  EXPECT_EQ(s.operation(), "lock");
#ifdef _WIN32
  // The named mutex, its name scoped by the lock directory.
  EXPECT_EQ(s.path().rfind("Global\\LockKOVAConfig.", 0), 0u) << s.path();
#else
  EXPECT_EQ(s.path(), dir_.Join("locks/LockKOVAConfig.lock"));
#endif
  EXPECT_EQ(s.error(), EWOULDBLOCK);
  EXPECT_EQ(LastError(), EWOULDBLOCK);
}

#ifndef _WIN32  // the lock is a file in a directory on POSIX alone
// A file where the lock directory should be: the lock cannot be had, and
// the status says which directory could not be made.
TEST_F(LockStatusTest, AFileInPlaceOfTheLockDirectoryNamesTheDirectory) {
  // Acquire() makes a directory under a temporary name and renames it to this path. Renaming a
  // directory onto a file fails with ENOTDIR, and as there is still no directory afterwards, that
  // error is returned before a lock file is tried.
  testing::WriteFile(dir_.Join("locks"), "not a directory");
  NamedLock lock("LockKOVAConfig");
  const Status s = lock.Acquire(0);
  EXPECT_EQ(s.operation(), "create directory");
  EXPECT_EQ(s.path(), dir_.Join("locks"));
  EXPECT_EQ(s.error(), ENOTDIR);
  // ENOTDIR is among the errors IsDenial() accepts, unlike the EWOULDBLOCK of a lock that is
  // merely held.
  EXPECT_TRUE(IsDenial(s.error()));
  // The failed rename must leave the file as it was.
  EXPECT_EQ(testing::ReadFile(dir_.Join("locks")), "not a directory");
}
#endif  // _WIN32

}  // namespace
}  // namespace vela::platform
