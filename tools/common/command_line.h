// The conventions every command-line tool of the project keeps:
//   --version  the project's version and the version of the rules database
//              format it writes and reads, on standard output; exit 0
//   --help     the usage on standard output, the exit statuses at its foot;
//              exit 0
//   a usage error (an unknown subcommand or option, an argument missing or
//   too many, a value that does not convert or is out of range): one line
//   on standard error naming what is wrong, one pointing to --help; exit 2
// Results go to standard output, messages and progress to standard error;
// a failure of the work exits 1 (a tool may tell failures apart with
// statuses above 2).
#ifndef VELA_TOOLS_COMMON_COMMAND_LINE_H_
#define VELA_TOOLS_COMMON_COMMAND_LINE_H_

#include <optional>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace vela::tools {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// "TOOL (Vela Kupe) VERSION" and "rules database format N" on two lines,
// without a final line feed.
std::string VersionText(const std::string& tool);

// Names `app` `tool`, adds --version and sets `exitStatuses` (lines of
// "  N  meaning") as the foot of its help and of every subcommand's help.
void AddConventions(CLI::App* app, const std::string& tool, const std::string& exitStatuses);

// Parses the command line. Nothing when the tool goes on with its work;
// otherwise the status to exit with: 0 once the help or the version is
// printed, 2 once a usage error is reported. The subcommands added after
// AddConventions get the same foot.
std::optional<int> ParseCommandLine(CLI::App* app, int argc, char** argv);

// A usage error that the tool finds after the parse, reported as the parse
// reports one (`command` as its first word, then `message`); returns 2.
int UsageError(const std::string& command, const std::string& message);

}  // namespace vela::tools

#endif  // VELA_TOOLS_COMMON_COMMAND_LINE_H_
