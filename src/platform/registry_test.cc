/*
 * Checks the registry through its public calls and, outside Windows, also through the bytes of the
 * store file. Most tests run on a fixture that hands a folder of its own temporary directory to a
 * ScopedRegistry; they write with WriteRegistryString() and read back through the fixture's
 * Read(), which folds status and value into one string. The tests that damage or block the store
 * write to its path directly, so they depend on the file format. The last test does without the
 * fixture and sets the environment itself to see the default directory.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/unicode.h"
#include "testing/test_util.h"

namespace vela::platform {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::WriteFile;

constexpr char16_t kCoreKey[] =
    u"Software\\Morvane\\Isolation\\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\\Brisk Core";

// A key no test writes above: the whole store is empty of it at the start
// (the system's own keys are under "Software" on Windows).
#ifdef _WIN32
constexpr char16_t kUnwrittenKey[] = u"Software\\Morvane";
#else
constexpr char16_t kUnwrittenKey[] = u"Software";
#endif

class RegistryTest : public ::testing::Test {
 protected:
  std::u16string Read(RegistryView view, std::u16string_view key, std::u16string_view name) {
    std::u16string value = u"untouched";
    const RegistryStatus status = ReadRegistryString(view, key, name, &value);
    if (status == RegistryStatus::kNotFound) return u"<none>";
    return status == RegistryStatus::kOk ? value : u"<failed>";
  }
  testing::TempDir dir_;
  // Must stay below dir_: members are constructed in the order of declaration, and this
  // initializer already calls dir_.Join().
  testing::ScopedRegistry registry_{dir_.Join("registry"), {"Software\\Morvane", "Software\\Many", "K"}};
};

TEST_F(RegistryTest, WrittenValuesReadBackWithoutRegardToCase) {
  EXPECT_EQ(OpenRegistryKey(RegistryView::kNative, kUnwrittenKey), RegistryStatus::kNotFound);
  ASSERT_EQ(WriteRegistryString(RegistryView::kNative, kCoreKey, u"BKRootX64", u"/opt/silo/framework"),
            RegistryStatus::kOk);
  ASSERT_EQ(WriteRegistryString(RegistryView::kNative, kCoreKey, u"Other", u"kept"), RegistryStatus::kOk);
  // The same key and name in other letter case must replace the first value, not add a second one
  // beside it, and must leave "Other" alone.
  ASSERT_EQ(
      WriteRegistryString(RegistryView::kNative,
                          u"SOFTWARE\\morvane\\ISOLATION\\{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\\brisk core",
                          u"bkrootx64", u"/opt/silo/moved"),
      RegistryStatus::kOk);
  EXPECT_EQ(Read(RegistryView::kNative, kCoreKey, u"BKRootX64"), u"/opt/silo/moved");
  EXPECT_EQ(Read(RegistryView::kNative, kCoreKey, u"Other"), u"kept");
  EXPECT_EQ(Read(RegistryView::kNative, kCoreKey, u"Missing"), u"<none>");
  // The parent key exists by now, yet it does not take on the values of the key below it.
  EXPECT_EQ(Read(RegistryView::kNative, u"Software\\Morvane", u"BKRootX64"), u"<none>");
}

TEST_F(RegistryTest, AKeyExistsWhenItOrAKeyBelowItHoldsValues) {
  ASSERT_EQ(WriteRegistryString(RegistryView::kNative, kCoreKey, u"BKRootX64", u"/r"), RegistryStatus::kOk);
  for (const char16_t* key : {u"Software", u"software\\morvane", u"Software\\Morvane\\Isolation", kCoreKey}) {
    EXPECT_EQ(OpenRegistryKey(RegistryView::kNative, key), RegistryStatus::kOk) << platform::Utf16ToUtf8(key);
  }
  // Keys match by whole names. "Soft" and "Iso" are only the beginnings of names that exist, and
  // "x" would be a neighbour of the GUID key, so none of them is found.
  for (const char16_t* key :
       {u"Soft", u"Software\\Morvane\\Iso", u"Software\\Other", u"Software\\Morvane\\Isolation\\x"}) {
    EXPECT_EQ(OpenRegistryKey(RegistryView::kNative, key), RegistryStatus::kNotFound)
        << platform::Utf16ToUtf8(key);
  }
}

TEST_F(RegistryTest, TheTwoViewsAreSeparateStores) {
  ASSERT_EQ(WriteRegistryString(RegistryView::kNative, kCoreKey, u"BKRootX64", u"/native"),
            RegistryStatus::kOk);
  EXPECT_EQ(Read(RegistryView::k32Bit, kCoreKey, u"BKRootX64"), u"<none>");
  EXPECT_EQ(OpenRegistryKey(RegistryView::k32Bit, kUnwrittenKey), RegistryStatus::kNotFound);
  // Uses the same key and name with another value, so a store shared by both views would show
  // "/wow" in the native read below.
  ASSERT_EQ(WriteRegistryString(RegistryView::k32Bit, kCoreKey, u"BKRootX64", u"/wow"), RegistryStatus::kOk);
  EXPECT_EQ(Read(RegistryView::kNative, kCoreKey, u"BKRootX64"), u"/native");
  EXPECT_EQ(Read(RegistryView::k32Bit, kCoreKey, u"BKRootX64"), u"/wow");
  EXPECT_NE(RegistryStorePath(RegistryView::kNative), RegistryStorePath(RegistryView::k32Bit));
}

TEST_F(RegistryTest, ValuesKeepEveryCharacterTheFormatEscapes) {
  // Tab and newline separate fields and records in the store, so they cannot stand there raw.
  // "%41" looks like an escape itself and comes back intact only if the percent sign is escaped
  // too.
  const std::u16string value = u"tab\there\nnew line\r%41 % ü€ \x7f end";
  ASSERT_EQ(WriteRegistryString(RegistryView::kNative, u"K\\with\ttab", u"name %\n", value),
            RegistryStatus::kOk);
  ASSERT_EQ(WriteRegistryString(RegistryView::kNative, u"K", u"", u""), RegistryStatus::kOk);
  EXPECT_EQ(Read(RegistryView::kNative, u"K\\with\ttab", u"name %\n"), value);
  EXPECT_EQ(Read(RegistryView::kNative, u"k", u""), u"");
#ifndef _WIN32
  // One record a line: the store file has exactly its six lines.
  const std::string text = ReadFile(RegistryStorePath(RegistryView::kNative));
  // One header, a key line and a value line for each of the two keys, and the end line make 1 + 4
  // + 1. A newline left raw in the name or the value would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
#endif
}

TEST_F(RegistryTest, BadNamesAreRefusedAndNothingIsWritten) {
  // The explicit length of 9 keeps the zero character and what follows it; without it the string
  // would stop after "Soft".
  const std::u16string withZero(u"Soft\0ware", 9);
  // An empty key, a separator in front, one at the end and two in a row each produce an empty
  // name; the last key holds a zero character.
  for (const std::u16string& key :
       {std::u16string(), std::u16string(u"\\Software"), std::u16string(u"Software\\"),
        std::u16string(u"Software\\\\Morvane"), withZero}) {
    EXPECT_EQ(WriteRegistryString(RegistryView::kNative, key, u"n", u"v"), RegistryStatus::kInvalidName);
    EXPECT_EQ(OpenRegistryKey(RegistryView::kNative, key), RegistryStatus::kInvalidName);
    std::u16string value;
    EXPECT_EQ(ReadRegistryString(RegistryView::kNative, key, u"n", &value), RegistryStatus::kInvalidName);
  }
  EXPECT_EQ(WriteRegistryString(RegistryView::kNative, u"K", withZero, u"v"), RegistryStatus::kInvalidName);
  EXPECT_EQ(WriteRegistryString(RegistryView::kNative, u"K", u"n", withZero), RegistryStatus::kInvalidName);
#ifdef _WIN32
  EXPECT_EQ(OpenRegistryKey(RegistryView::kNative, u"K"), RegistryStatus::kNotFound);
#else
  // The names must be checked before the store is touched, so not even an empty store file may
  // appear.
  EXPECT_FALSE(Exists(RegistryStorePath(RegistryView::kNative)));
#endif
}

// The store file's own faults; on Windows the system keeps the registry.
#ifndef _WIN32
TEST_F(RegistryTest, ADamagedStoreReadsAsMissingKeysAndIsNotOverwritten) {
  // The number in the E line counts the lines between the header and itself, here one K and one V.
  // The cases with other lines adjust it, as with 3 for "a key twice", so that they fail for their
  // own fault and not for the count.
  const std::string good = "VelaRegistry\t1\nK\tSoftware\\A\nV\tBKRootX64\t/root\nE\t2\n";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"binary", std::string("\177ELF\x02\x01\x01\0\0\0", 10)},
      {"another version", "VelaRegistry\t2\nK\tSoftware\\A\nV\tBKRootX64\t/root\nE\t2\n"},
      {"a value before any key", "VelaRegistry\t1\nV\tBKRootX64\t/root\nE\t1\n"},
      {"an unknown record", "VelaRegistry\t1\nK\tSoftware\\A\nX\t1\nV\tBKRootX64\t/root\nE\t3\n"},
      {"a bad escape", "VelaRegistry\t1\nK\tSoftware\\A\nV\tBKRootX64\t/ro%4\nE\t2\n"},
      {"a raw control character", "VelaRegistry\t1\nK\tSoftware\\A\nV\tBKRootX64\t/ro\rot\nE\t2\n"},
      {"a key twice", "VelaRegistry\t1\nK\tSoftware\\A\nV\tBKRootX64\t/root\nK\tsoftware\\a\nE\t3\n"},
      {"an invalid key", "VelaRegistry\t1\nK\tSoftware\\\\A\nV\tBKRootX64\t/root\nE\t2\n"},
      {"a wrong count", "VelaRegistry\t1\nK\tSoftware\\A\nV\tBKRootX64\t/root\nE\t3\n"},
      {"bytes after the end", good + "K\tSoftware\\B\n"},
      {"too large", good + std::string(5u << 20, 'x')},
  };
  const std::string store = RegistryStorePath(RegistryView::kNative);
  ASSERT_TRUE(CreateDirectories(DirName(store)).ok());
  WriteFile(store, good);
  // Proves that the handwritten text is a valid store; otherwise the damaged cases below could
  // pass for the wrong reason.
  ASSERT_EQ(Read(RegistryView::kNative, u"Software\\A", u"BKRootX64"), u"/root");
  // Every proper prefix of a good store is damaged.
  for (size_t n = 0; n < good.size(); ++n) {
    WriteFile(store, good.substr(0, n));
    EXPECT_EQ(Read(RegistryView::kNative, u"Software\\A", u"BKRootX64"), u"<none>") << n;
  }
  for (const Case& c : cases) {
    WriteFile(store, c.text);
    EXPECT_EQ(OpenRegistryKey(RegistryView::kNative, u"Software"), RegistryStatus::kNotFound) << c.what;
    EXPECT_EQ(Read(RegistryView::kNative, u"Software\\A", u"BKRootX64"), u"<none>") << c.what;
    EXPECT_EQ(WriteRegistryString(RegistryView::kNative, u"Software\\A", u"BKRootX64", u"/new"),
              RegistryStatus::kDamaged)
        << c.what;
    // Compared byte for byte, since the refused write just above must not have changed the file.
    EXPECT_EQ(ReadFile(store), c.text) << c.what;
  }
}

TEST_F(RegistryTest, AStoreThatCannotBeReadFailsEveryCallAndLeavesNothingBehind) {
  const std::string store = RegistryStorePath(RegistryView::kNative);
  ASSERT_TRUE(CreateDirectories(store).ok());  // the store's path taken by a directory
  std::u16string value;
  EXPECT_EQ(OpenRegistryKey(RegistryView::kNative, u"Software"), RegistryStatus::kFailed);
  EXPECT_EQ(ReadRegistryString(RegistryView::kNative, u"Software", u"n", &value), RegistryStatus::kFailed);
  EXPECT_EQ(WriteRegistryString(RegistryView::kNative, u"Software", u"n", u"v"), RegistryStatus::kFailed);
  std::vector<std::string> names;
  ASSERT_TRUE(ListDirectory(DirName(store), &names).ok());
  // A write that fails must not leave its temporary file beside the store.
  for (const std::string& name : names) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

  // A registry directory whose path is taken by a file.
  ScopedEnv blocked("VELA_REGISTRY_DIR", dir_.Join("file"));
  WriteFile(dir_.Join("file"), "");
  // The same obstacle gives two results: a write needs the directory and fails, while a lookup
  // finds no store file below a plain file and reports the key as missing.
  EXPECT_EQ(WriteRegistryString(RegistryView::kNative, u"Software", u"n", u"v"), RegistryStatus::kFailed);
  EXPECT_EQ(OpenRegistryKey(RegistryView::kNative, u"Software"), RegistryStatus::kNotFound);
}

#endif  // _WIN32

TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
  constexpr int kWriters = 8, kEach = 20;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Captures w by value, because the loop goes on changing it while the threads run.
    writers.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) {
        const std::u16string name = platform::Utf8ToUtf16("v" + std::to_string(w) + "_" + std::to_string(i));
        EXPECT_EQ(WriteRegistryString(RegistryView::kNative, u"Software\\Many", name, name),
                  RegistryStatus::kOk);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      const std::u16string name = platform::Utf8ToUtf16("v" + std::to_string(w) + "_" + std::to_string(i));
      EXPECT_EQ(Read(RegistryView::kNative, u"Software\\Many", name), name);
    }
  }
}

#ifndef _WIN32
TEST(RegistryDirectoryTest, DefaultsToAFolderOfTheStateDirectory) {
  testing::TempDir state;
  ScopedEnv stateEnv("VELA_STATE_DIR", state.path());
  ScopedEnv registryEnv("VELA_REGISTRY_DIR", "");
  EXPECT_EQ(RegistryDirectory(), JoinPath(state.path(), "registry"));
  ASSERT_EQ(WriteRegistryString(RegistryView::k32Bit, u"Software\\X", u"n", u"v"), RegistryStatus::kOk);
  // The view decides the file name, and the write has created the registry folder on its way.
  EXPECT_TRUE(IsRegularFile(JoinPath(state.path(), "registry/32bit.reg")));
}
#endif  // _WIN32

}  // namespace
}  // namespace vela::platform
