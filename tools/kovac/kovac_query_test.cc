// kovac lookup and kovac diff run as programs over databases compiled from
// the sample rule sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using testing::RunResult;

class KovacQueryTest : public ::testing::Test {
 protected:
  RunResult Kovac(const std::string& arguments) {
    return testing::RunProgram("'" + testing::ToolDir() + "/kovac' " + arguments, dir_.path());
  }
  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }
  static std::string Samples(const char* name = "defs") {
    return testing::SourceDir() + "/examples/" + name;
  }
  std::string Compile(const std::string& sources, const std::string& name) {
    const std::string path = dir_.Join(name);
    const RunResult run = Kovac("compile " + Quoted(sources) + " -o " + Quoted(path));
    EXPECT_EQ(run.status, 0) << run.err;
    return path;
  }
  // A copy of the samples in which `file` reads `contents`.
  std::string SamplesWith(const char* file, const std::string& contents) {
    const std::string copy = dir_.Join("sources-" + std::to_string(copies_++));
    fs::create_directory(copy);
    for (const auto& entry : fs::directory_iterator(Samples())) {
      fs::copy_file(entry.path(), fs::path(copy) / entry.path().filename());
    }
    testing::WriteFile(copy + "/" + file, contents);
    return copy;
  }
  json LookupJson(const std::string& database, const std::string& text, int status) {
    const RunResult run = Kovac("lookup --json " + Quoted(database) + " " + Quoted(text));
    EXPECT_EQ(run.status, status) << text << "\n" << run.out << run.err;
    if (run.out.empty()) return json();
    return json::parse(run.out)["texts"][0];
  }

  testing::TempDir dir_;
  int copies_ = 0;
};

// Whether `result` names `list` and `array` with `target` (empty: none).
bool Holds(const json& result, const std::string& list, const std::string& array,
           const std::string& target) {
  for (const json& m : result["matches"]) {
    if (m["list"] != list || m["array"] != array) continue;
    if (target.empty() ? m["target"].is_null() : m["target"] == target) return true;
  }
  return false;
}

// Every kind of entry, as written in a rule source, is found where its
// reader put it, after the same decoding and lower-casing.
TEST_F(KovacQueryTest, LookupFindsEntriesOfEveryKind) {
  const std::string db = Compile(Samples(), "qtrw.dat");
  struct Case {
    const char* text;
    const char* list;
    const char* array;
    const char* target;
  };
  const Case cases[] = {
      {"example.net/secure/example-bank/login.html", "blockList", "urlLocations",
       "example-bank.test"},
      // A percent escape and a numeric reference, decoded as the compiler does.
      {"example.org/%7Eweb/bank-verify/index.php", "blockList", "urlLocations",
       "example-bank.test"},
      {"account-check.example.com/confirm.php?user=1&#38;step=2", "blockList", "urlLocations",
       "example-pay.test"},
      {"ACCOUNT-CHECK.example.com/confirm.php?user=1&step=2", "blockList", "urlLocations",
       "example-pay.test"},
      {"example.com/wp-includes/.well-known/verify/", "blockList", "urlLocations", ""},
      {"http://example.com/cgi-bin/webmail/update.cgi?lang=en", "blockList", "fullUrlLocations",
       "example-mail.test"},
      {"example-bank-secure.example.net", "blockList", "hostnameLocations", "example-bank.test"},
      {"198.51.100.23", "blockList", "hostnameLocations", "example-pay.test"},
      {"example-bank-support.invalid", "blockList", "domainLocations", "example-bank.test"},
      // Wildcards: a "*" label, a pattern label, a label of two stars, a domain.
      {"*.example-bank-login.invalid", "blockList", "hostnameInfo", "example-bank.test"},
      {"signin*.example-pay-support.invalid", "blockList", "hostnameInfo", "example-pay.test"},
      {"*-verify-*.example-mail-update.invalid", "blockList", "hostnameInfo", "example-mail.test"},
      {"*.example-mailbox-quota.invalid", "blockList", "domainInfo", "example-mail.test"},
      {"*.example-pay.test", "safeList", "domainInfo", "example-pay.test"},
      {"login.example-bank.test", "safeList", "hostnameLocations", "example-bank.test"},
      // The safe list's sections take the name of the group before them.
      {"example-hosting.test", "exceptionDomains", "domainLocations", "example-pay.test"},
      {"go.example.net", "fullURLDomains", "hostnameLocations", "example-pay.test"},
      {"*.search.example.org", "searchServices", "hostnameInfo", "example-pay.test"},
      {"*.example-video.test", "popularSites", "domainInfo", ""},
      {"*.pages.example.net", "webHostingSites", "hostnameInfo", "example-pay.test"},
      {"examplebank.example", "trustedDomainSites", "domainLocations", ""},
      {"examplebank.example", "trustedDomainInfoManager.dtLocations", "domainLocations",
       "example-bank.test"},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json result = LookupJson(db, c.text, 0);
    EXPECT_TRUE(result["found"].get<bool>());
    EXPECT_TRUE(Holds(result, c.list, c.array, c.target)) << result.dump(2);
    all += " " + Quoted(c.text);
  }
  EXPECT_EQ(Kovac("lookup " + Quoted(db) + all).status, 0) << "every text found";

  // The text form: one line per place, the target named.
  const RunResult text =
      Kovac("lookup " + Quoted(db) + " '*.example-bank-login.invalid' example-bank.test");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(
                "blockList hostnameInfo *.example-bank-login.invalid: target example-bank.test"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("trustedDomainSites domainLocations"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(
                "trustedDomainInfoManager domainList record 0: the record of Example Bank & Trust"),
            std::string::npos)
      << text.out;
}

TEST_F(KovacQueryTest, LookupTellsWhatIsNotThere) {
  const std::string db = Compile(Samples(), "qtrw.dat");
  const char* missing[] = {
      "nothing.example",
      // Counted but never confirmed by a td line: not blocked.
      "example.net/promo/claim-reward.html",
      // Only the start of a wildcard entry.
      "*.example-bank-login",
      // A wildcard label that no entry has.
      "login*.example-pay-support.invalid",
      // A plain host name that is only a wildcard entry's tail.
      "example-bank-login.invalid",
  };
  std::string all;
  for (const char* text : missing) {
    SCOPED_TRACE(text);
    const json result = LookupJson(db, text, 1);
    EXPECT_FALSE(result["found"].get<bool>()) << result.dump(2);
    all += " " + Quoted(text);
  }
  const json prefix = LookupJson(db, "*.example-bank-login", 1);
  ASSERT_EQ(prefix["matches"].size(), 1u) << prefix.dump(2);
  EXPECT_FALSE(prefix["matches"][0]["leaf"].get<bool>());

  const json network = LookupJson(db, "198.51.100.128/255.255.255.192", 1);
  EXPECT_NE(network["note"].get<std::string>().find("holds no networks"), std::string::npos);

  // One text missing among found ones is enough for 1.
  const RunResult mixed = Kovac("lookup " + Quoted(db) + " example.com" + all);
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.out.find("nothing.example\n  not found\n"), std::string::npos) << mixed.out;
  EXPECT_NE(mixed.out.find("popularSites domainLocations"), std::string::npos) << mixed.out;
}

// A directory of rule sources is compiled first: its entries are looked up
// as the compiled database would hold them.
TEST_F(KovacQueryTest, LookupCompilesASourceDirectory) {
  const json result = LookupJson(Samples(), "signin*.example-pay-support.invalid", 0);
  EXPECT_TRUE(Holds(result, "blockList", "hostnameInfo", "example-pay.test")) << result.dump(2);
}

// An unreadable database, a failed compile, a damaged tree: exit 2 with the
// reason, never a crash or an answer.
TEST_F(KovacQueryTest, LookupAndDiffFailWithTwo) {
  const std::string good = Compile(Samples(), "qtrw.dat");
  const std::string bytes = testing::ReadFile(good);
  testing::WriteFile(dir_.Join("truncated.dat"), bytes.substr(0, bytes.size() / 2));
  fs::create_directory(dir_.Join("nosources"));

  // One wildcard host name of six labels gives popularSites a tree of 18
  // elements: 1, 0 "*" -> 3, 1, "a" -> 6, ...: the root's child position 3
  // is made to point back at 1.
  const std::string sources =
      SamplesWith("PopularSites.xml", "<hostname>*.a.b.c.d.example</hostname>\n");
  const std::string damaged = Compile(sources, "damaged.dat");
  std::string raw = testing::ReadFile(damaged);
  const std::string tree(
      "\x12\0\0\0"
      "\x01\0\0\0\0\0\0\0"
      "\0\0\0\0\0\0\0\0"
      "\x03\0\0\0\0\0\0\0",
      28);
  const size_t at = raw.find(tree);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(raw.find(tree, at + 1), std::string::npos);
  raw[at + 20] = '\x01';
  testing::WriteFile(damaged, raw);
  ASSERT_EQ(Kovac("verify " + Quoted(damaged)).status, 0) << "the loader does not walk the trees";

  struct Case {
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"lookup " + Quoted(dir_.Join("missing.dat")) + " example.com", "no such file"},
      {"lookup " + Quoted(dir_.Join("truncated.dat")) + " example.com",
       "not a valid rules database"},
      {"lookup " + Quoted(dir_.Join("nosources")) + " example.com", "Missing file Identifiers.xml"},
      {"lookup " + Quoted(damaged) + " '*.a.b.c.d.example'",
       "is damaged: popularSites hostnameInfo"},
      {"diff " + Quoted(good) + " " + Quoted(dir_.Join("missing.dat")), "no such file"},
      {"diff " + Quoted(dir_.Join("truncated.dat")) + " " + Quoted(good),
       "not a valid rules database"},
      {"diff " + Quoted(dir_.Join("nosources")) + " " + Quoted(good),
       "Missing file Identifiers.xml"},
      {"diff " + Quoted(good) + " " + Quoted(damaged), "is damaged: popularSites hostnameInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = Kovac(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// The two sample revisions differ by one Identifiers.xml entry and one URL
// analysis probability; the diff names both, whether it is given the
// sources or the compiled databases.
TEST_F(KovacQueryTest, DiffNamesTheChangedEntries) {
  const RunResult sources =
      Kovac("diff " + Quoted(Samples()) + " " + Quoted(Samples("defs-update")));
  EXPECT_EQ(sources.status, 1) << sources.err;
  for (const char* line :
       {"blockList: differs\n  urlLocations: 1 added, 0 removed\n",
        " example.org/example-pay/dispute/form.html (41 bytes), target example-pay.test\n",
        "safeList: equal\n", "urlAnalysisData: differs\n", " verify: 71% -> 76%\n",
        "indicators: equal\n", "urlRules 5, hostnameRules 5 (counted by the compile)",
        "urlRules 6, hostnameRules 5 (counted by the compile)", "the databases differ\n"}) {
    EXPECT_NE(sources.out.find(line), std::string::npos) << line << "\n" << sources.out;
  }

  // The databases alone know the new record by its hash: the one that lookup
  // finds for the new entry.
  const std::string before = Compile(Samples(), "old.dat");
  const std::string after = Compile(Samples("defs-update"), "new.dat");
  const RunResult run = Kovac("diff --json " + Quoted(before) + " " + Quoted(after));
  ASSERT_EQ(run.status, 1) << run.err;
  const json diff = json::parse(run.out);
  EXPECT_FALSE(diff["equal"].get<bool>());
  const json found = LookupJson(after, "example.org/example-pay/dispute/form.html", 0);
  ASSERT_TRUE(Holds(found, "blockList", "urlLocations", "example-pay.test")) << found.dump(2);
  const json& urls = diff["lists"]["blockList"]["urlLocations"];
  ASSERT_EQ(urls["added"].size(), 1u) << urls.dump(2);
  EXPECT_TRUE(urls["removed"].empty());
  EXPECT_EQ(urls["added"][0]["hash"], found["matches"][0]["hash"]);
  EXPECT_EQ(urls["added"][0]["target"], "example-pay.test");
  EXPECT_EQ(diff["sections"]["urlAnalysisData"]["keys"]["changed"].size(), 1u);
  EXPECT_EQ(diff["old"]["countedBy"], "blockList");
  EXPECT_EQ(diff["new"]["urlRules"].get<int>(), diff["old"]["urlRules"].get<int>() + 1);
  for (const auto& [name, list] : diff["lists"].items()) {
    EXPECT_EQ(list["equal"].get<bool>(), name != "blockList") << name;
  }
  for (const auto& [name, section] : diff["sections"].items()) {
    EXPECT_EQ(section["equal"].get<bool>(), name != "urlAnalysisData") << name;
  }

  // The other way round the record is removed.
  const json back = json::parse(Kovac("diff --json " + Quoted(after) + " " + Quoted(before)).out);
  EXPECT_EQ(back["lists"]["blockList"]["urlLocations"]["removed"], urls["added"]);
}

TEST_F(KovacQueryTest, DiffOfADatabaseWithItselfIsEqual) {
  const std::string db = Compile(Samples(), "qtrw.dat");
  const RunResult same = Kovac("diff " + Quoted(db) + " " + Quoted(db));
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_EQ(same.out.find("differs"), std::string::npos) << same.out;
  EXPECT_NE(same.out.find("the databases are equal\n"), std::string::npos) << same.out;
  // Its sources compile to the same database.
  const RunResult json = Kovac("diff --json " + Quoted(Samples()) + " " + Quoted(db));
  EXPECT_EQ(json.status, 0) << json.out << json.err;
  EXPECT_TRUE(json::parse(json.out)["equal"].get<bool>());
}

// Wildcard paths, targets and patterns are compared as texts: a changed
// target and a new wildcard label show as such, and nothing else moves
// although target indexes are renumbered.
TEST_F(KovacQueryTest, DiffShowsTreePathsTargetsAndPatterns) {
  std::string identifiers = testing::ReadFile(Samples() + "/Identifiers.xml");
  const std::string entry =
      "<hostname>*.example-bank-login.invalid</hostname>\n    <td>example-bank.test</td>";
  const size_t at = identifiers.find(entry);
  ASSERT_NE(at, std::string::npos);
  identifiers.replace(
      at, entry.size(),
      "<hostname>*.example-bank-login.invalid</hostname>\n    <td>example-credit.test</td>\n"
      "    <hostname>logon*.example-bank-login.invalid</hostname>\n    <td>example-bank.test</td>");
  const std::string changed = SamplesWith("Identifiers.xml", identifiers);
  const RunResult run = Kovac("diff --json " + Quoted(Samples()) + " " + Quoted(changed));
  ASSERT_EQ(run.status, 1) << run.err;
  const json block = json::parse(run.out)["lists"]["blockList"];
  const json& tree = block["hostnameInfo"];
  ASSERT_EQ(tree["added"].size(), 2u) << tree.dump(2);
  ASSERT_EQ(tree["removed"].size(), 1u) << tree.dump(2);
  EXPECT_EQ(tree["removed"][0]["path"], "*.example-bank-login.invalid");
  EXPECT_EQ(tree["removed"][0]["target"], "example-bank.test");
  EXPECT_EQ(tree["added"], json::parse(R"([
      {"path": "*.example-bank-login.invalid", "target": "example-credit.test"},
      {"path": "logon*.example-bank-login.invalid", "target": "example-bank.test"}])"))
      << tree.dump(2);
  EXPECT_EQ(block["targets"], json::parse(R"({"added": ["example-credit.test"], "removed": []})"));
  EXPECT_EQ(block["patterns"], json::parse(R"({"added": ["logon*"], "removed": []})"));
  for (const char* array :
       {"urlLocations", "fullUrlLocations", "hostnameLocations", "domainLocations", "domainInfo"}) {
    EXPECT_TRUE(block[array]["added"].empty() && block[array]["removed"].empty()) << array;
  }
}

}  // namespace
}  // namespace vela
