// kovac lint run as a program: a source set of ten rule sources in a
// temporary directory, empty but for the file a case writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/run_program.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;

using testing::RunResult;

// Runs the kovac tool's lint command as a child process and checks its exit status, its output and
// the line each warning points at. The fixture fills a source directory with ten empty files, a
// case writes its own text over one or two of them, and the run's result is compared with what
// that text should draw. Three statuses are told apart: 0 for no warnings, 1 for warnings, 2 for
// sources that cannot be read. Warnings are read through the JSON report where check and line
// matter, and as plain text where the exact wording does.
constexpr const char* kSources[] = {
    "Identifiers.xml", "Indicators.xml",     "PopularSites.xml",   "Resources.xml",
    "SafeList.xml",    "SearchServices.xml", "TrustedDomains.xml", "WebHostingSites.xml",
    "Redirectors.xml", "URLAnalysis.xml",
};

// One expected warning: its check and line.
struct Expected {
  // Compared for equality with the "check" string of the JSON report, so it must match the tool's
  // spelling.
  std::string check;
  // Counted from 1, as the report counts.
  size_t line;
};

// Holds two temporary directories, so that the tool's working directory is not the directory it
// lints. Both are members and thus exist before the constructor body writes into one of them.
class KovacLintTest : public ::testing::Test {
 protected:
  // All ten files have to exist, because lint stops with status 2 at a missing rule source; an
  // empty one draws no warning.
  KovacLintTest() {
    for (const char* name : kSources) testing::WriteFile(sources_.Join(name), "");
  }
  RunResult Kovac(const std::string& arguments) {
    return testing::RunProgram("'" + testing::ToolDir() + "/kovac' " + arguments, dir_.path());
  }
  // The flags are appended straight after the closing quote of the directory, so a non-empty value
  // has to begin with a space, as " --json" does.
  RunResult Lint(const std::string& dir, const std::string& flags = "") {
    return Kovac("lint '" + dir + "'" + flags);
  }

  testing::TempDir dir_;
  testing::TempDir sources_;
};

// Every warning with the file it names, as pairs of check and line.
std::vector<std::pair<std::string, size_t>> Found(const nlohmann::json& report,
                                                  const std::string& file) {
  std::vector<std::pair<std::string, size_t>> found;
  for (const auto& w : report["warnings"]) {
    // A warning that names another file fails the test here but is still collected, so the
    // caller's comparison shows the whole list.
    EXPECT_EQ(w["file"].get<std::string>(), testing::NativePath(file));
    found.emplace_back(w["check"].get<std::string>(), w["line"].get<size_t>());
  }
  return found;
}

std::string WildcardHosts(int count) {
  std::string text = "<popularsites>\n";
  for (int i = 0; i < count; ++i)
    text += "<hostname>*.h" + std::to_string(i) + ".test</hostname>\n";
  return text + "<hostname>signin*.example.test</hostname>\n</popularsites>\n";
}

// Each case fills one file, lints the whole set and expects exactly the listed warnings, so an
// extra warning fails it as much as a lacking one.
TEST_F(KovacLintTest, GivesEachWarningOnASourceMadeForIt) {
  struct Case {
    const char* what;
    const char* file;
    std::string contents;
    std::vector<Expected> expected;
    // Searched for as a part of the message, not compared whole.
    std::string reason;  // in the message of the first
  };
  // "example.test/" has 13 bytes, so the text is exactly 4096 bytes long. The case that uses it
  // adds the same URL less its first byte, 4095 bytes, which must stay without a warning.
  const std::string longUrl = "example.test/" + std::string(4096 - 13, 'x');
  // The 0x9C46 of the wildcard case is 40006 elements: 5 for the root (a count and two labels of
  // two elements), 1 + 2 * 8000 for the block under "*", and 3 for each of the 8000 "test" blocks.
  // The two zero-byte cases pass explicit lengths, 14 and 31, since a string built from a plain
  // literal would end at the first byte 0.
  const Case cases[] = {
      {"a network with a prefix length",
       "SafeList.xml",
       "<safelist>\r\n<network>192.0.2.0/24</network>\r\n<network>192.0.2.0/255.255.255.0</"
       "network>\r\n</safelist>\r\n",
       {{"network-mask", 2}},
       "write it dotted (192.0.2.0/255.255.255.0)"},
      {"a network without a mask",
       "Identifiers.xml",
       "<network>192.0.2.7</network>\r<td>t.test</td>\n",
       {{"network-mask", 1}},
       "keeps the range of the network before it"},
      {"a td line before any entry",
       "Identifiers.xml",
       "<td>t.test</td>\n<url>example.test/a</url>\n<td>t.test</td>\n",
       {{"td-before-entry", 1}},
       "confirms nothing"},
      {"a td line before any entry of its record",
       "Identifiers.xml",
       "<identifier>\n<url>example.test/a</url>\n</identifier>\n<identifier>\n<td>t.test</td>\n</"
       "identifier>\n",
       {{"td-before-entry", 5}},
       "confirms the entry of line 2 instead"},
      {"two entries for one td line",
       "Identifiers.xml",
       "<identifier>\n<url>example.test/a</url>\n<hostname>b.example.test</hostname>\n<td>t.test</"
       "td>\n"
       "</identifier>\n",
       {{"unconfirmed-entry", 2}},
       "the entry of line 3 replaces it"},
      {"an entry after the last td line",
       "Identifiers.xml",
       "<url>example.test/a</url>\n<td/>\n<url>example.test/b</url>\n",
       {{"unconfirmed-entry", 3}},
       "never reaches the block list"},
      {"the same entry twice in one list",
       "PopularSites.xml",
       "<domain>Example.test</domain>\n<hostname>example.test</hostname>\n<domain>example.TEST</"
       "domain>\n",
       {{"duplicate-entry", 3}},
       "the same <domain> as line 1: popularSites holds it twice"},
      {"an entry confirmed twice",
       "Identifiers.xml",
       "<url>example.test/a</url>\n<td>t.test</td>\n<td>u.test</td>\n",
       {{"duplicate-entry", 3}},
       "a second td line confirms the entry of line 1"},
      {"the same group in the safe list",
       "SafeList.xml",
       "<group name=\"a.test\">\n<domain>b.test</domain>\n</group>\n<group "
       "name=\"b.test\">\n</group>\n",
       {{"duplicate-entry", 4}},
       "safeList holds it twice"},
      {"a misspelt tag",
       "PopularSites.xml",
       "<popularsites>\n<hostnmae>a.test</hostnmae>\n<domain "
       "name=\"x\">a.test</domain>\n</popularsites>\n",
       {{"unknown-tag", 2}, {"unknown-tag", 3}},
       "does not know the tag <hostnmae>"},
      {"an entry tag in another reader's file",
       "Resources.xml",
       "<server>s</server>\n<hostname>a.test</hostname>\n",
       {{"unknown-tag", 2}},
       "the reader of Resources.xml does not know the tag <hostname>"},
      {"a record tag never closed",
       "TrustedDomains.xml",
       "<trusteddomains>\n<trusted.domian>\n<domain>a.test</domain>\n</trusted.domain>\n</"
       "trusteddomains>\n",
       {{"unknown-tag", 2}},
       "the file never closes it"},
      {"a URL of 4,096 bytes",
       "WebHostingSites.xml",
       "<url>" + longUrl + "</url>\n<url>" + longUrl.substr(1) + "</url>\n",
       {{"long-text", 1}},
       "holds 4096 bytes"},
      {"a wildcard label on an inner node far into its tree",
       "PopularSites.xml",
       WildcardHosts(8000),
       {{"wildcard-node", 8002}},
       "\"signin*\" has labels after it: its child block stands at 0x9C46"},
      {"a byte 0 with bytes after it",
       "URLAnalysis.xml",
       std::string("<w>a</w>\n<k\0>\n", 14),
       {{"zero-byte", 2}},
       "the compile refuses the file as damaged"},
      {"bytes 0 at the end",
       "Redirectors.xml",
       std::string("<redirectors>\n</redirectors>\n\0\0", 31),
       {{"zero-byte", 3}},
       "nothing after the first is read"},
      {"a line that is not UTF-8",
       "URLAnalysis.xml",
       "<w>bank</w>\n<w>caf\xE9</w>\n",
       {{"invalid-utf8", 2}},
       "byte 0xE9 at column 7 is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the file the previous case wrote; otherwise its warnings would show up in this
    // case's report.
    for (const char* name : kSources) testing::WriteFile(sources_.Join(name), "");
    testing::WriteFile(sources_.Join(c.file), c.contents);
    const RunResult run = Lint(sources_.path(), " --json");
    EXPECT_EQ(run.status, 1) << run.err;
    const auto report = nlohmann::json::parse(run.out);
    std::vector<std::pair<std::string, size_t>> expected;
    // Turned into pairs, the type Found returns, so that one comparison covers checks, lines and
    // their order.
    for (const Expected& e : c.expected) expected.emplace_back(e.check, e.line);
    EXPECT_EQ(Found(report, sources_.Join(c.file)), expected);
    EXPECT_EQ(report["count"].get<size_t>(), expected.size());
    // Stops before the index 0 below, which is not valid on an empty constant array.
    ASSERT_FALSE(report["warnings"].empty());
    const std::string message = report["warnings"][0]["message"].get<std::string>();
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

// What the format allows and the samples do is not warned about: wildcard
// labels early in their tree, an identifier record left without a td line
// (an entry under review), a URL of 4,095 bytes.
TEST_F(KovacLintTest, SaysNothingOfTheSamplesOrOfSoundSources) {
  // The same samples are linted twice because a clean run differs by form: the text form prints
  // nothing, while the JSON form still prints a report with a count of 0.
  RunResult run = Lint(testing::SourceDir() + "/examples/defs");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  run = Lint(testing::SourceDir() + "/examples/defs", " --json");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out)["count"], 0);

  // 4095 - 13 filler bytes after the 13 of "example.test/" give the longest URL that passes. Ten
  // hosts keep the signin* child block at element 5 + 21 + 30 = 56.
  testing::WriteFile(
      sources_.Join("PopularSites.xml"),
      WildcardHosts(10) + "<url>example.test/" + std::string(4095 - 13, 'x') + "</url>\n");
  // The first record has an entry and no td line; the second uses a dotted mask and the tag <tdf>,
  // which lint knows.
  testing::WriteFile(sources_.Join("Identifiers.xml"),
                     "<identifiers>\n<identifier>\n<url>example.test/a</url>\n</identifier>\n"
                     "<identifier>\n<network>192.0.2.0/255.255.255.0</network>\n<tdf>t.test</tdf>\n"
                     "</identifier>\n</identifiers>\n");
  run = Lint(sources_.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST_F(KovacLintTest, PrintsOneLinePerWarning) {
  testing::WriteFile(sources_.Join("SafeList.xml"),
                     "<network>10.0.0.0/8</network>\n<domain>a</domain>\n<domain>A</domain>\n");
  const RunResult run = Lint(sources_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  const std::string file = testing::NativePath(sources_.Join("SafeList.xml"));
  // Compared whole, so the order by line, the file prefix on each line and the absence of any
  // summary are fixed too.
  EXPECT_EQ(run.out,
            file +
                ":1: warning: \"10.0.0.0/8\" gives a prefix length: the mask reads as 0 and "
                "covers almost every address; write it dotted (10.0.0.0/255.0.0.0)\n" +
                file + ":3: warning: the same <domain> as line 2: safeList holds it twice\n");
}

TEST_F(KovacLintTest, SourcesThatCannotBeReadAreAnError) {
  // The file has to go first, since a directory cannot be created under a name that a file holds.
  fs::remove(sources_.Join("URLAnalysis.xml"));
  fs::create_directory(sources_.Join("URLAnalysis.xml"));
  testing::TempDir partial;
  // Nine sources are missing here, yet the message names just Indicators.xml, the next in the
  // order of kSources. The lone td line would draw a warning by itself, so the empty output also
  // shows that no warnings are printed before the failure.
  testing::WriteFile(partial.Join("Identifiers.xml"), "<td>t</td>\n");
  struct Case {
    std::string dir;
    std::string message;
  };
  const Case cases[] = {
      {dir_.Join("missing"), "kovac: lint: no such directory: " + dir_.Join("missing") + "\n"},
      {partial.path(), "kovac: lint: missing rule source " + testing::NativePath(partial.Join("Indicators.xml")) + "\n"},
      {sources_.path(), "kovac: lint: the rule source " + testing::NativePath(sources_.Join("URLAnalysis.xml")) +
                            " is not a file: it is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const RunResult run = Lint(c.dir);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
  // Only a status other than 0 is asked for; the exact value for a usage error is left open here.
  EXPECT_NE(Kovac("lint").status, 0) << "SRC_DIR is required";
}

}  // namespace
}  // namespace vela
