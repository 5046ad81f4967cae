// The lookup of an isolated installation's framework against real files: an
// "isolate.ini" in a temporary product tree, the registry in a temporary
// directory, and copies of the build's bkLib.so as the silo's framework.
#include "component/framework_isolation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "testing/test_util.h"
#include "testing/trace_capture.h"
#include "vela/framework.h"
#include "vela/module_suffix.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using platform::RegistryStatus;
using platform::RegistryView;
using testing::ScopedEnv;
using testing::WriteFile;

// Checks each step of the framework lookup on its own and then the lookup as a whole, with real
// files in place of mocks. For each test the fixture builds a new product tree, a registry
// directory and a silo framework directory under one temporary root. Helpers write the isolation
// file and the registry entries, which the functions under test then read back. The tests follow
// the order of the lookup: values in the file, the search for the file, silo, view and hive, the
// root directory, and last the load. Tests that change the process's current directory restore it,
// since later tests share it.
constexpr char kSilo[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
constexpr char16_t kSiloWide[] = u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// Brings UTF-16 results into the encoding of the expected literals, so that they compare directly
// and print readably on failure.
std::string Narrow(std::u16string_view s) { return platform::Utf16ToUtf8(s); }

// The same text as UTF-16LE after the FF FE mark.
std::string Utf16File(const std::string& text) {
  std::string bytes = "\xFF\xFE";
  // Each UTF-16 unit is written low byte first: the euro sign, U+20AC, becomes the bytes AC 20.
  for (char16_t c : platform::Utf8ToUtf16(text)) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// The same text as UTF-16LE without a mark.
std::string Utf16WithoutMark(const std::string& text) { return Utf16File(text).substr(2); }

// A product tree: the library at <root>/product/program/VelaKupe.so (the
// path only), the isolation file beside "program", the registry in
// <root>/registry and a silo framework directory holding a copy of bkLib.so.
class IsolationTest : public ::testing::Test {
 protected:
  IsolationTest() {
    fs::create_directories(root_.Join("product/program"));
    fs::create_directories(siloRoot_);
    // A real copy rather than a link: the load tests compare canonical paths, and a link would
    // resolve to the build's own library.
    fs::copy_file(testing::ModuleDir() + "/" + kFrameworkLibraryName,
                  siloRoot_ + "/" + kFrameworkLibraryName);
  }

  void WriteIni(const std::string& text) { WriteFile(ini_, text); }
  // Writes `text` as the isolation file and reads one key from it. The old content of `out` shows
  // that the result replaces it, and the marked default tells a missing value from one cut down to
  // nothing. The default capacity of 40 keeps up to 39 characters.
  std::string Value(const char16_t* key, const std::string& text, size_t capacity = 40) {
    WriteIni(text);
    std::u16string out = u"stale";
    const size_t length = ReadIsolationValue(key, u"<default>", capacity, ini_, &out);
    EXPECT_EQ(length, out.size());
    return Narrow(out);
  }
  static std::string FrameworkKey(const std::string& hive = "Software\\Morvane\\Isolation") {
    return hive + "\\" + kSilo + "\\Brisk Core";
  }
  // The assertion ends only this helper and not the calling test, which goes on with the failure
  // recorded.
  static void Register(RegistryView view, const std::string& key, const std::string& root) {
    ASSERT_EQ(platform::WriteRegistryString(view, platform::Utf8ToUtf16(key), kFrameworkRootValue,
                                            platform::Utf8ToUtf16(root)),
              RegistryStatus::kOk);
  }
  // The silo line comes first and `extra` follows within the same section. With no `extra` the
  // file names neither hive nor view, so the lookup falls back to the default hive and the 32-bit
  // view.
  std::string IsolatedIni(const std::string& extra = "") const {
    return std::string("[isolation]\r\nsilo=") + kSilo + "\r\n" + extra;
  }

  // Must stay the first member: the ones below take their paths from it while they are
  // initialised, and it is destroyed after them.
  testing::TempDir root_;
  testing::ScopedRegistry registry_{root_.Join("registry"), {"Software\\Morvane", "Software\\Silos"}};
  const std::string library_ = root_.Join("product/program/VelaKupe" VELA_MODULE_SUFFIX);
  // One level above the library's directory, so the search has to climb one step to find it.
  const std::string ini_ = root_.Join("product/isolate.ini");
  const std::string siloRoot_ = root_.Join("silo/framework");
};

// --- ReadIsolationValue ---

TEST_F(IsolationTest, ValuesComeFromTheIsolationSectionLineByLine) {
  // Each row is a whole file read for the key "silo". Once the section has begun it does not end,
  // so "[other]" is just a line that fails to match the key. Keys are compared over four
  // characters, so "silo_old=a" matches and wins over the later "silo=b". For "silo==a=b" the
  // value starts after the first equals sign and is "=a=b".
  struct Case {
    const char* what;
    const char* text;
    const char* expected;
  } cases[] = {
      {"a plain value", "[isolation]\r\nsilo=abc\r\n", "abc"},
      {"blanks and a carriage return trimmed", "\t[isolation]  \r\n  silo \t=  a b \t\r\n", "a b"},
      {"lines ending in line feeds only", "[isolation]\nsilo=abc\n", "abc"},
      {"the section and the key without regard to case", "[ISOLATION]\r\nSILO=abc\r\n", "abc"},
      {"blanks before the closing bracket", "[isolation \t]\r\nsilo=abc\r\n", "abc"},
      {"a longer section name compared over the name's length", "[isolationX]\r\nsilo=abc\r\n", "abc"},
      {"a longer key compared over the key's length", "[isolation]\r\nsiloX=abc\r\n", "abc"},
      {"the first matching line decides", "[isolation]\r\nsilo_old=a\r\nsilo=b\r\n", "a"},
      {"comments skipped", "[isolation]\r\n;silo=a\r\n  # silo=b\r\nsilo=c\r\n", "c"},
      {"a key before the section is not seen", "silo=a\r\n[isolation]\r\nsilo=b\r\n", "b"},
      {"lines of later sections are compared too", "[isolation]\r\n[other]\r\nsilo=a\r\n", "a"},
      {"the value after the first equals sign", "[isolation]\r\nsilo==a=b\r\n", "=a=b"},
      {"a multi-byte value", "[isolation]\r\nsilo=Präfix €\r\n", "Präfix €"},
      {"no such key", "[isolation]\r\nreghive=x\r\n", "<default>"},
      {"an empty value", "[isolation]\r\nsilo=  \r\nsilo=late\r\n", "<default>"},
      {"a matching line without equals sign ends the lookup", "[isolation]\r\nsilo\r\nsilo=late\r\n",
       "<default>"},
      {"no section", "silo=abc\r\n", "<default>"},
      {"a name that only begins like the section", "[isol]\r\nsilo=abc\r\n", "<default>"},
      {"a blank after the opening bracket", "[ isolation]\r\nsilo=abc\r\n", "<default>"},
      {"a section in a comment", "; [isolation]\r\nsilo=abc\r\n", "<default>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Value(u"silo", c.text), c.expected) << c.what;
}

TEST_F(IsolationTest, AValueIsCutToItsBufferAndTheDefaultToo) {
  EXPECT_EQ(Value(u"silo", "[isolation]\r\nsilo=abcdef\r\n", 4), "abc");
  // A capacity of 1 leaves room for the terminating zero alone. The cut comes after the choice
  // between value and default, so the result is empty and not the default.
  EXPECT_EQ(Value(u"silo", "[isolation]\r\nsilo=abcdef\r\n", 1), "");
  WriteIni("[isolation]\r\n");
  std::u16string out;
  // The default passes through the same cut: with a capacity of 2, "0123" becomes "0", of length
  // 1.
  EXPECT_EQ(ReadIsolationValue(u"Native64", u"0123", 2, ini_, &out), 1u);
  EXPECT_EQ(out, u"0");
}

TEST_F(IsolationTest, AUtf16FileWithTheMarkReadsLikeTheSameMultiByteFile) {
  // The header in mixed case, the longer key and the characters beyond ASCII take both decoders
  // through the same matching rules.
  const std::string text = std::string("; product ünïcode\r\n[Isolation]\r\nsiloX=") + kSilo +
                           "\r\nreghive=Software\\Ä\\Isolation\r\nNative64=1\r\n";
  // The multi-byte reading serves as the reference for the UTF-16 one. The key "missing" has to
  // give the default in both.
  for (const char16_t* key : {u"silo", u"reghive", u"Native64", u"missing"}) {
    const std::string multiByte = Value(key, text);
    EXPECT_EQ(Value(key, Utf16File(text)), multiByte) << Narrow(key);
    // An odd last byte is no character and changes nothing.
    EXPECT_EQ(Value(key, Utf16File(text) + "\x41"), multiByte) << Narrow(key);
  }
  // Comparing the two readings would also pass if both gave the default, so one value is checked
  // against the known identifier.
  EXPECT_EQ(Value(u"silo", Utf16File(text)), kSilo);
}

TEST_F(IsolationTest, BadFilesGiveTheDefaultAndNothingPastWhatWasChecked) {
  const std::string good = "[isolation]\r\nsilo=found\r\n";
  // The explicit string lengths keep the zero bytes: 8 for the binary start, and 14 for the 13
  // characters of the header line plus one zero. Text ends at its first zero, so what follows is
  // not found. UTF-16 without the mark is taken as UTF-8, where the zero byte after "[" leaves a
  // text of one character.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"an empty file", ""},
      {"no section", "silo=found\r\n[other]\r\n"},
      {"UTF-16 without the mark", Utf16WithoutMark(good)},
      {"a mark alone", "\xFF\xFE"},
      {"binary bytes before the section", std::string("\177ELF\x02\x01\0\0", 8) + good},
      {"a zero byte inside the section", std::string("[isolation]\r\n\0", 14) + "silo=found\r\n"},
      {"a zero character in UTF-16",
       Utf16File("[isolation]\r\n") + std::string("\0\0", 2) + Utf16File(good).substr(2)},
  };
  for (const Case& c : cases) EXPECT_EQ(Value(u"silo", c.bytes), "<default>") << c.what;

  std::u16string out;
  EXPECT_EQ(ReadIsolationValue(u"silo", u"dflt", 40, root_.Join("absent.ini"), &out), 4u);
  EXPECT_EQ(out, u"dflt");
  // Linux lets a directory be opened for reading but not read, so the default must come back
  // whichever step refuses it.
  fs::create_directories(root_.Join("dir.ini"));
  ReadIsolationValue(u"silo", u"dflt", 40, root_.Join("dir.ini"), &out);
  EXPECT_EQ(out, u"dflt");
}

TEST_F(IsolationTest, ALongCommentLineDoesNotHideTheValue) {
  // A line of more than a million characters, placed once before the section and once inside it,
  // so that both states of the scan have to skip it.
  const std::string comment = "; " + std::string(1 << 20, 'c') + "\r\n";
  EXPECT_EQ(Value(u"silo", comment + "[isolation]\r\n" + comment + "silo=found\r\n"), "found");
  EXPECT_EQ(Value(u"silo", Utf16File(comment + "[isolation]\r\n" + comment + "silo=found\r\n")), "found");
}

// --- FindIsolationFile ---

TEST_F(IsolationTest, TheIsolationFileIsSearchedUpwardFromTheLibrarysDirectory) {
  // The old content shows that a failed search clears the result.
  std::string file = "stale";
  // The search climbs to the root of the file system, so this needs every directory above the
  // temporary one to be free of an isolate.ini.
  EXPECT_EQ(FindIsolationFile(library_, &file), kIsolationFileNotFound);
  EXPECT_EQ(file, "");
  // The files are added from the outermost directory inward, and each new one must win over those
  // further up. They are empty because the search looks only at whether they exist.
  WriteFile(root_.Join("isolate.ini"), "");
  EXPECT_EQ(FindIsolationFile(library_, &file), 0u);
  // Paths compare by their parts: the platform's separator may differ.
  EXPECT_EQ(fs::path(file), fs::path(root_.Join("isolate.ini")));
  WriteIni("");
  EXPECT_EQ(FindIsolationFile(library_, &file), 0u);
  EXPECT_EQ(fs::path(file), fs::path(ini_));
  WriteFile(root_.Join("product/program/isolate.ini"), "");
  EXPECT_EQ(FindIsolationFile(library_, &file), 0u);
  EXPECT_EQ(fs::path(file), fs::path(root_.Join("product/program/isolate.ini"))) << "the library's own directory comes first";

  EXPECT_EQ(FindIsolationFile("", &file), kIsolationFileNotFound);
  // A relative path is taken from the current directory.
  const std::string cwd = platform::CurrentDirectory();
  // The result is kept in a variable and checked only after the directory is restored, so a failed
  // check cannot leave the process in the wrong place.
  ASSERT_EQ(::chdir(root_.Join("product").c_str()), 0);
  const uint32_t relative = FindIsolationFile("program/VelaKupe" VELA_MODULE_SUFFIX, &file);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(relative, 0u);
  EXPECT_EQ(fs::path(file), fs::path(root_.Join("product/program/isolate.ini")));
}

TEST_F(IsolationTest, PathsBeyondTheLimitAreRefused) {
  std::string file;
  // The slash and 259 letters make 260 characters, one more than the 259 that a library path may
  // have.
  EXPECT_EQ(FindIsolationFile("/" + std::string(259, 'a'), &file), kIsolationBufferTooSmall);
  // A library path of 259 characters whose first candidate would be longer than 260.
  const std::string longDir = root_.Join(std::string(254 - root_.path().size() - 1, 'a'));
  // The directory has 254 characters, so the library path has 254 + 5 = 259 and is accepted, while
  // the candidate has 254 + 1 + 11 = 266. The directory need not exist, because the length is
  // checked before the file is looked for.
  EXPECT_EQ(FindIsolationFile(longDir + "/x.so", &file), kIsolationInternalError);
  // An existing candidate of exactly 260 characters.
  std::string dir = root_.path();
  while (248 - dir.size() > 70) dir += "/" + std::string(60, 'd');
  // The path is built from short parts because file systems limit the length of a single name. The
  // last part fills up to 248, so that the candidate has 248 + 1 + 11 = 260 characters.
  dir += "/" + std::string(248 - dir.size() - 1, 'd');
  ASSERT_EQ(dir.size(), 248u);
  fs::create_directories(dir);
  // The file must exist here: a candidate of exactly 260 characters passes the first length check
  // and is refused only once it has been found.
  WriteFile(dir + "/isolate.ini", "");
  EXPECT_EQ(FindIsolationFile(dir + "/x.so", &file), kIsolationBufferTooSmall);
}

// --- The values ---

TEST_F(IsolationTest, OnlyABracedGuidIsASilo) {
  std::u16string silo = u"stale";
  EXPECT_EQ(ReadSiloId("", &silo), kIsolationInvalidParameter);
  EXPECT_EQ(silo, u"");
  WriteIni(IsolatedIni());
  EXPECT_EQ(ReadSiloId(ini_, &silo), 0u);
  EXPECT_EQ(silo, kSiloWide);
  // Lower-case digits are accepted too.
  WriteIni("[isolation]\r\nsilo={0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\r\n");
  EXPECT_EQ(ReadSiloId(ini_, &silo), 0u);

  // Each entry breaks the form in one way. Those of 38 characters pass the length check and fail
  // only at a bracket, a hyphen or a digit.
  std::vector<std::string> bad = {
      "",                                        // no value
      "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",    // no braces
      "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F}",   // 37 characters
      "(0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0)",  // other brackets
      "{0F1E2D3C4-B5A-6978-8796-A5B4C3D2E1F0}",  // a hyphen moved
      "{0F1E2D3C-4B5A-69788-796-A5B4C3D2E1F0}",
      "{0F1E2D3C-4B5A-6978-8796A-5B4C3D2E1F0}",
      "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0-}",  // 39 characters: cut short
  };
  // A character that is no hexadecimal digit at each position of a digit.
  for (size_t i = 1; i < 37; ++i) {
    // These four positions hold the hyphens. The other 32 each give one bad identifier.
    if (i == 9 || i == 14 || i == 19 || i == 24) continue;
    std::string s = kSilo;
    // Alternates an upper-case and a lower-case letter, so both letter ranges of the digit check
    // are tried; 'G' lies just past 'F'.
    s[i] = i % 2 ? 'G' : 'x';
    bad.push_back(s);
  }
  for (const std::string& value : bad) {
    WriteIni("[isolation]\r\nsilo=" + value + "\r\n");
    // Set again for each entry, because the call before has cleared it.
    silo = u"stale";
    const uint32_t result = ReadSiloId(ini_, &silo);
    // The buffer takes 39 characters, so a value of 39 or more fills it and counts as cut short
    // before its form is looked at. Shorter ones reach the check of the form.
    EXPECT_EQ(result, value.size() >= 39 ? kIsolationBufferTooSmall : kIsolationInvalidData) << value;
    EXPECT_EQ(silo, u"") << value;
  }
}

TEST_F(IsolationTest, Native64OfExactlyOneSelectsTheNativeView) {
  // The value's buffer holds a single character, so "yes" arrives as "y" and does not equal "1".
  // An empty value and a missing line both fall back to the default "0".
  struct Case {
    const char* line;
    uint32_t view;
  } cases[] = {
      {"Native64=1", kRegistryViewNative},  {"native64 = 1 ", kRegistryViewNative},
      {"Native64=yes", kRegistryView32Key}, {"Native64=0", kRegistryView32Key},
      {"Native64=", kRegistryView32Key},    {"", kRegistryView32Key},
  };
  for (const Case& c : cases) {
    WriteIni(IsolatedIni(std::string(c.line) + "\r\n"));
    EXPECT_EQ(DetermineRegistryView(ini_), c.view) << c.line;
  }
  // A file that cannot be read gives the default "0" as well, and so the 32-bit view.
  EXPECT_EQ(DetermineRegistryView(root_.Join("absent.ini")), kRegistryView32Key);
}

TEST_F(IsolationTest, TheHiveIsKeptWhenItsKeyIsMissingButNotWhenTheRegistryFails) {
  std::u16string hive = u"stale";
  // There is no isolation file yet, so the failure of the file search is passed on unchanged.
  EXPECT_EQ(ReadRegistryHive(library_, &hive), kIsolationFileNotFound);
  EXPECT_EQ(hive, u"");

  WriteIni(IsolatedIni());  // the default hive, not in the registry
  EXPECT_EQ(ReadRegistryHive(library_, &hive), 0u);
  EXPECT_EQ(hive, kDefaultRegistryHive);
  WriteIni(IsolatedIni("reghive = Software\\Other\\Silos\r\n"));
  EXPECT_EQ(ReadRegistryHive(library_, &hive), 0u);
  EXPECT_EQ(hive, u"Software\\Other\\Silos");

  // With a buffer of 100, a value of 99 characters cannot be told from one that was cut, so it is
  // refused. The longest hive accepted has 98.
  WriteIni(IsolatedIni("reghive=" + std::string(99, 'h') + "\r\n"));
  EXPECT_EQ(ReadRegistryHive(library_, &hive), kIsolationBufferTooSmall);
  EXPECT_EQ(hive, u"");
  // The file holds two backslashes in a row, which leaves an empty key name between them. That is
  // neither a missing key nor a denied one, so the hive is not kept.
  WriteIni(IsolatedIni("reghive=Software\\\\Empty\r\n"));  // no key of the registry
  EXPECT_EQ(ReadRegistryHive(library_, &hive), kIsolationInvalidData);

#ifndef _WIN32
  // The view of the file is the one opened: only the native store is
  // unreadable. (The system keeps the registry on Windows: no view of it can
  // be made unreadable here.)
  ASSERT_TRUE(platform::CreateDirectories(platform::RegistryStorePath(RegistryView::kNative)).ok());
  WriteIni(IsolatedIni());
  // Without "Native64=1" the 32-bit view is opened, which the broken native store does not affect.
  EXPECT_EQ(ReadRegistryHive(library_, &hive), 0u);
  WriteIni(IsolatedIni("Native64=1\r\n"));
  EXPECT_EQ(ReadRegistryHive(library_, &hive), kIsolationInvalidData);
  EXPECT_EQ(hive, u"");
#endif
}

TEST_F(IsolationTest, TheRootIsTheStringValueOfTheSilosCoreKeyInItsView) {
  IsolationValues values{kSiloWide, kDefaultRegistryHive, kRegistryView32Key};
  std::u16string root = u"stale";
  EXPECT_FALSE(ReadFrameworkRoot(values, &root));
  EXPECT_EQ(root, u"");
  // The entry exists in the native view alone while the values ask for the 32-bit one, so the next
  // read must still fail.
  Register(RegistryView::kNative, FrameworkKey(), "/native/root");
  EXPECT_FALSE(ReadFrameworkRoot(values, &root));
  // The two views get different roots, so the text that comes back tells which view was read.
  Register(RegistryView::k32Bit, FrameworkKey(), "/wow/root");
  ASSERT_TRUE(ReadFrameworkRoot(values, &root));
  EXPECT_EQ(root, u"/wow/root");
  values.registryView = kRegistryViewNative;
  ASSERT_TRUE(ReadFrameworkRoot(values, &root));
  EXPECT_EQ(root, u"/native/root");
  values.registryView = kRegistryView64Key;
  ASSERT_TRUE(ReadFrameworkRoot(values, &root));
  EXPECT_EQ(root, u"/native/root");
  // Both flags together make 0x300, which matches no known view and is refused before the registry
  // is read.
  values.registryView = kRegistryView64Key | kRegistryView32Key;
  EXPECT_FALSE(ReadFrameworkRoot(values, &root)) << "no single view";

  values.registryView = kRegistryView32Key;
  // The slash and 259 letters are 260 characters; the limit is 520 / 2 - 1 = 259.
  Register(RegistryView::k32Bit, FrameworkKey(), "/" + std::string(259, 'r'));  // 520 bytes and more
  EXPECT_FALSE(ReadFrameworkRoot(values, &root));
  // Exactly 259 characters are still accepted here. The tighter limit on the full library path is
  // applied in a later step, when the library's name is added.
  Register(RegistryView::k32Bit, FrameworkKey(), "/" + std::string(258, 'r'));
  EXPECT_TRUE(ReadFrameworkRoot(values, &root));
}

// --- The whole lookup ---

std::string LoadedFrom(const platform::DynamicModule& module) {
  // The address of an exported function leads back to the file it was loaded from, which shows
  // which of the identical copies is in use.
  return platform::ModulePathOf(module.Resolve(kGetFrameworkServicesExport));
}

TEST_F(IsolationTest, ASuccessfulLookupLoadsTheFrameworkFromTheSilosRoot) {
  WriteIni(IsolatedIni());
  Register(RegistryView::k32Bit, FrameworkKey(), siloRoot_);
  IsolationValues values;
  platform::DynamicModule module;
  ASSERT_TRUE(LoadIsolatedFramework(library_, kFrameworkLibraryName, &values, &module));
  // Canonical paths remove differences in spelling, such as the doubled separator that a root
  // ending in "/" could bring.
  EXPECT_EQ(fs::canonical(LoadedFrom(module)), fs::canonical(siloRoot_ + "/bkLib" VELA_MODULE_SUFFIX));
  EXPECT_EQ(values.siloId, kSiloWide);
  EXPECT_EQ(values.registryHive, kDefaultRegistryHive);
  EXPECT_EQ(values.registryView, kRegistryView32Key);
  module.Unload();

  // The root with a trailing separator, in the native view, under another hive.
  WriteIni(IsolatedIni("reghive=Software\\Silos\r\nNative64=1\r\n"));
  Register(RegistryView::kNative, FrameworkKey("Software\\Silos"), siloRoot_ + "/");
  // Cleared so that the values checked below can only come from the second lookup.
  values = {};
  // The name is matched without regard to case, but the file opened is the library's own spelling
  // in the silo's root. On a case-sensitive file system, opening the name as given would find
  // nothing.
  ASSERT_TRUE(LoadIsolatedFramework(library_, "BKLIB" VELA_MODULE_SUFFIX, &values, &module));
  EXPECT_EQ(fs::canonical(LoadedFrom(module)), fs::canonical(siloRoot_ + "/bkLib" VELA_MODULE_SUFFIX));
  EXPECT_EQ(values.registryView, kRegistryViewNative);
}

TEST_F(IsolationTest, EveryFailedStepStepsAsideSilentlyKeepingWhatWasRead) {
  // Each row stops the lookup at a different point, and the values read before that point stay.
  // "ROOT" marks rows whose registry entry is good, so that something else must stop them. The
  // overlong root has 252 characters and passes the registry check, but 252 + 2 + 8 for "bkLib.so"
  // is 262, beyond 260.
  struct Case {
    const char* what;
    std::string ini;                      // empty: no isolation file
    std::string registryRoot;             // BKRootX64 in the 32-bit view; empty: none
    std::u16string siloId, registryHive;  // what the lookup keeps
    const char* library = kFrameworkLibraryName;
  } cases[] = {
      {"no isolation file", "", "", u"", u""},
      {"a silo with a character that is no digit",
       "[isolation]\r\nsilo={0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FZ}\r\n", "", u"", u""},
      {"a silo with its hyphens elsewhere", "[isolation]\r\nsilo={0F1E2D3-C4B5A-6978-8796-A5B4C3D2E1F0}\r\n",
       "", u"", u""},
      {"a silo longer than its buffer",
       std::string("[isolation]\r\nsilo=") + kSilo + "0\r\n", "ROOT", u"", u""},
      {"a hive longer than its buffer", IsolatedIni("reghive=" + std::string(120, 'h') + "\r\n"), "ROOT",
       kSiloWide, u""},
      {"a hive missing from the registry", IsolatedIni("reghive=Software\\Nowhere\r\n"), "", kSiloWide,
       u"Software\\Nowhere"},
      {"the entry in the other view", IsolatedIni("Native64=yes\r\n"), "", kSiloWide, kDefaultRegistryHive},
      {"a relative root", IsolatedIni(), "silo/framework", kSiloWide, kDefaultRegistryHive},
      {"a root without the framework", IsolatedIni(), "/nonexistent/framework", kSiloWide,
       kDefaultRegistryHive},
      {"a root too long for the framework's path", IsolatedIni(), "/" + std::string(251, 'r'), kSiloWide,
       kDefaultRegistryHive},
      {"another library", IsolatedIni(), "ROOT", u"", u"", "bkSet" VELA_MODULE_SUFFIX},
  };
  // Relative roots would be found from here.
  const std::string cwd = platform::CurrentDirectory();
  // From here the relative root names a directory that does hold the framework, so it can fail
  // only for being relative.
  ASSERT_EQ(::chdir(root_.path().c_str()), 0);
  for (const Case& c : cases) {
    // The file and the registry entries of the row before are removed, so that no row succeeds or
    // fails through leftovers.
    fs::remove(ini_);
    registry_.Clear();
    if (!c.ini.empty()) WriteIni(c.ini);
    // This entry leads to a framework that loads. No row selects the native view, so a lookup that
    // read it by mistake would succeed and be noticed.
    Register(RegistryView::kNative, FrameworkKey(), siloRoot_);  // the wrong view
    if (!c.registryRoot.empty()) {
      Register(RegistryView::k32Bit, FrameworkKey(), c.registryRoot == "ROOT" ? siloRoot_ : c.registryRoot);
    }
    // Created before the lookup so that a message from any of its steps is caught. The lookup must
    // stay silent even when it fails.
    testing::TraceCapture capture;
    IsolationValues values;
    platform::DynamicModule module;
    EXPECT_FALSE(LoadIsolatedFramework(library_, c.library, &values, &module)) << c.what;
    EXPECT_FALSE(module.IsLoaded()) << c.what;
    // The silo is read before the hive, so a row that fails at the hive keeps the silo, and one
    // that fails at the silo keeps neither.
    EXPECT_EQ(values.siloId, c.siloId) << c.what;
    EXPECT_EQ(values.registryHive, c.registryHive) << c.what;
    EXPECT_TRUE(capture.messages.empty()) << c.what;
  }
  // Restored before the fixture removes the temporary directory, which is still the current one up
  // to here.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace vela
