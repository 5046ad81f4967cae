/*
 * Checks the shared command-line conventions by parsing argument lists with a small two-level tool
 * and comparing the returned status and both output streams. Each parse goes through Tool, which
 * builds argv, captures the streams around ParseCommandLine and holds the option values. The tests
 * cover its three outcomes: a usage error, a help or version request, and a command line that lets
 * the tool go on.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace vela::tools {
namespace {

// A tool of two levels, as the project's tools are built: subcommands
// with their own options, one of them branching again.
struct Tool {
  Tool() {
    // The subcommands do not exist yet, so the foot reaches them only during ParseCommandLine; the
    // "find --help" case below depends on that.
    AddConventions(&app, "tool", "  0  success\n");
    app.require_subcommand(1);
    CLI::App* find = app.add_subcommand("find", "Find");
    find->add_option("DB", db)->required();
    find->add_option("--limit", limit);
    CLI::App* store = app.add_subcommand("store", "Store");
    store->require_subcommand(1);
    store->add_subcommand("get", "Get");
  }
  // The status, with what went to the two streams.
  std::optional<int> Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so they are taken after the insert, which
    // moves those strings.
    for (std::string& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::optional<int> status = ParseCommandLine(&app, static_cast<int>(argv.size()), argv.data());
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return status;
  }

  CLI::App app{"a tool"};
  std::string db;
  int limit = 0;
  std::string out;
  std::string err;
};

TEST(CommandLineTest, EveryUsageErrorExitsTwoNamingWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line on stderr
  } cases[] = {
      {{}, "tool: a subcommand is required (find, store)"},
      {{"lookup", "x"}, "tool: unknown subcommand 'lookup' (find, store)"},
      {{"--frob"}, "tool: unknown option '--frob'"},
      {{"find"}, "tool find: DB is required"},
      {{"find", "db", "--frob"}, "tool find: unknown option '--frob'"},
      {{"find", "db", "more"}, "tool find: unexpected argument 'more'"},
      {{"find", "db", "--limit", "many"}, "tool find: Could not convert: --limit = many"},
      {{"store"}, "tool store: a subcommand is required (get)"},
      {{"store", "put"}, "tool store: unknown subcommand 'put' (get)"},
  };
  for (const Case& c : cases) {
    // A new tool for each case, so that no parsed value or captured text carries over.
    Tool tool;
    SCOPED_TRACE(c.message);
    EXPECT_EQ(tool.Parse(c.args), kExitUsage);
    EXPECT_EQ(tool.out, "");
    EXPECT_EQ(tool.err.substr(0, tool.err.find('\n')), c.message) << tool.err;
    // The text before the first colon is the command that the hint must name: "tool find: DB is
    // required" calls for "Run 'tool find --help'".
    EXPECT_NE(tool.err.find("Run '" + c.message.substr(0, c.message.find(':')) + " --help'"), std::string::npos)
        << tool.err;
  }
}

TEST(CommandLineTest, HelpAndVersionGoToStandardOutputAndExitZero) {
  Tool tool;
  EXPECT_EQ(tool.Parse({"--version"}), kExitSuccess);
  EXPECT_EQ(tool.out, VersionText("tool") + "\n");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(tool.out.rfind("tool (Vela Kupe) ", 0), 0u) << tool.out;
  EXPECT_NE(tool.out.find("\nrules database format "), std::string::npos) << tool.out;
  EXPECT_EQ(tool.err, "");

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"find", "--help"}}) {
    Tool help;
    EXPECT_EQ(help.Parse(args), kExitSuccess);
    EXPECT_NE(help.out.find("Exit status:\n  0  success\n"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

TEST(CommandLineTest, AGoodCommandLineGoesOn) {
  Tool tool;
  // No status at all, as opposed to 0, is what tells a tool to go on with its work.
  EXPECT_EQ(tool.Parse({"find", "db", "--limit", "3"}), std::nullopt);
  EXPECT_EQ(tool.db, "db");
  EXPECT_EQ(tool.limit, 3);
  EXPECT_EQ(tool.out + tool.err, "");
}

}  // namespace
}  // namespace vela::tools
