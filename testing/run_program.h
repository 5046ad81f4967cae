// Test helper: runs a command line through the shell and collects what it
// printed.
#ifndef VELA_TESTING_RUN_PROGRAM_H_
#define VELA_TESTING_RUN_PROGRAM_H_

#include <string>

namespace vela::testing {

struct RunResult {
  int status = -1;  // the exit code; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `command` (a shell command line, quoted by the caller) with its
// standard output and error sent to files "stdout" and "stderr" of
// `scratchDir`, which are read back into the result.
RunResult RunProgram(const std::string& command, const std::string& scratchDir);

}  // namespace vela::testing

#endif  // VELA_TESTING_RUN_PROGRAM_H_
