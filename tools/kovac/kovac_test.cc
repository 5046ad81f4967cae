// kovac run as a program over the sample rule sources and broken inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/run_program.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;

using testing::RunResult;

class KovacTest : public ::testing::Test {
 protected:
  RunResult Kovac(const std::string& arguments) {
    return testing::RunProgram("'" + testing::ToolDir() + "/kovac' " + arguments, dir_.path());
  }
  std::string Examples() const { return "'" + testing::SourceDir() + "/examples/defs'"; }
  std::string Compiled() {
    const std::string path = dir_.Join("qtrw.dat");
    const RunResult run = Kovac("compile " + Examples() + " -o '" + path + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(KovacTest, CompilesVerifiesAndDumpsTheSamples) {
  const std::string path = dir_.Join("qtrw.dat");
  const RunResult compile = Kovac("compile " + Examples() + " -o '" + path + "' --json");
  ASSERT_EQ(compile.status, 0) << compile.err;
  const auto counts = nlohmann::json::parse(compile.out);
  EXPECT_GT(counts["urlRules"].get<int>(), 0);
  EXPECT_GT(counts["hostnameRules"].get<int>(), 0);
  EXPECT_EQ(counts["bytes"].get<uint64_t>(), fs::file_size(path));
  EXPECT_TRUE(counts.contains("milliseconds"));

  const RunResult verify = Kovac("verify '" + path + "'");
  ASSERT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.out.find("all consumed"), std::string::npos) << verify.out;

  const RunResult dump = Kovac("dump '" + path + "' --json");
  ASSERT_EQ(dump.status, 0) << dump.err;
  const auto db = nlohmann::json::parse(dump.out);
  ASSERT_EQ(db["lists"].size(), 8u);
  for (const auto& [name, list] : db["lists"].items()) {
    SCOPED_TRACE(name);
    const int records = list["urlRecords"].get<int>() + list["fullUrlRecords"].get<int>() +
                        list["hostnameRecords"].get<int>() + list["domainRecords"].get<int>();
    EXPECT_GT(records, 0) << "every list holds something";
  }
  EXPECT_FALSE(db["resources"]["server"].get<std::string>().empty());
  EXPECT_FALSE(db["proxyPatterns"]["keys"].empty());
  EXPECT_FALSE(db["proxyPatterns"]["words"].empty());
  EXPECT_FALSE(db["urlAnalysisData"]["keys"].empty());
  EXPECT_FALSE(db["urlAnalysisData"]["words"].empty());
  EXPECT_FALSE(db["trustedDomainInfoManager"]["records"].empty());
  EXPECT_FALSE(db["trustedDomainInfoManager"]["records"][0]["name"].get<std::string>().empty());
  EXPECT_GT(db["copyrightStr"]["searchWords"].get<int>(), 0);
  EXPECT_GT(db["indicators"]["count"].get<int>(), 0);

  const RunResult text = Kovac("dump '" + path + "'");
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* section : {"resources:", "proxyPatterns:", "blockList:", "trustedDomainSites:",
                              "urlAnalysisData:", "trustedDomainInfoManager:", "indicators:"}) {
    EXPECT_NE(text.out.find(section), std::string::npos) << section;
  }
}

TEST_F(KovacTest, ExplainsWhatIsWrong) {
  const std::string good = Compiled();
  const std::string bytes = testing::ReadFile(good);
  testing::WriteFile(dir_.Join("truncated.dat"), bytes.substr(0, bytes.size() / 2));
  testing::WriteFile(dir_.Join("trailing.dat"), bytes + "extra");
  testing::WriteFile(dir_.Join("text.dat"), "not a database at all");
  fs::create_directory(dir_.Join("nosources"));

  struct Case {
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"compile '" + dir_.Join("missing") + "' -o '" + dir_.Join("x.dat") + "'",
       "compile failed: Directory does not exist: " + dir_.Join("missing")},
      {"compile '" + dir_.Join("nosources") + "' -o '" + dir_.Join("x.dat") + "'",
       "compile failed: Missing file Identifiers.xml"},
      {"compile " + Examples() + " -o '" + dir_.Join("no/such/x.dat") + "'", "no such output directory"},
      {"dump '" + dir_.Join("missing.dat") + "'", "no such file"},
      {"dump '" + dir_.Join("text.dat") + "'", "not a valid rules database"},
      {"dump '" + dir_.Join("truncated.dat") + "'", "not a valid rules database"},
      {"verify '" + dir_.Join("truncated.dat") + "'", "verify failed"},
      {"verify '" + dir_.Join("trailing.dat") + "'", "5 bytes follow the last section"},
      {"verify '" + dir_.path() + "'", "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = Kovac(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir_.Join("x.dat")));
  EXPECT_NE(Kovac("").status, 0) << "a subcommand is required";
}

}  // namespace
}  // namespace vela
