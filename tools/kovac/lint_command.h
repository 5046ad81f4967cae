// kovac lint SRC_DIR [--json]: the mistakes in the rule sources of SRC_DIR
// that the compile accepts without a word (see rule_lint.h), one per line as
// "FILE:LINE: warning: REASON", or all of them as one JSON object.
#ifndef VELA_TOOLS_KOVAC_LINT_COMMAND_H_
#define VELA_TOOLS_KOVAC_LINT_COMMAND_H_

#include <ostream>
#include <string>

namespace vela::kovac {

// The arguments of the subcommand (kovac.cc reads them from the command line).
struct LintOptions {
  std::string sourceDir;
  bool json = false;
};

// Exit status: 0 when nothing was found, 1 when a warning was given (the
// warnings on `out`), 2 when the sources could not be read (the reason on
// `err`, nothing on `out`).
int RunLint(const LintOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vela::kovac

#endif  // VELA_TOOLS_KOVAC_LINT_COMMAND_H_
