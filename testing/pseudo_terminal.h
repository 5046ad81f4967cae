// Test helper: runs a command line with its standard error on a
// pseudo-terminal, as when a person watches the program in a terminal, and
// collects what it wrote there.
#ifndef VELA_TESTING_PSEUDO_TERMINAL_H_
#define VELA_TESTING_PSEUDO_TERMINAL_H_

#include <string>

#include "testing/run_program.h"

namespace vela::testing {

// Runs `command` through the shell with standard input from /dev/null,
// standard output to the file "stdout" of `scratchDir` (read back into
// `out`) and standard error on the terminal, in raw mode: `err` holds the
// bytes exactly as the program wrote them. A program still running after
// `timeoutMs` is killed (status -1).
RunResult RunWithTerminal(const std::string& command, const std::string& scratchDir,
                          int timeoutMs = 300000);

}  // namespace vela::testing

#endif  // VELA_TESTING_PSEUDO_TERMINAL_H_
