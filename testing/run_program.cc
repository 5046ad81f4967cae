#include "testing/run_program.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdlib>

#include "testing/test_util.h"

namespace vela::testing {

RunResult RunProgram(const std::string& command, const std::string& scratchDir) {
  const std::string out = scratchDir + "/stdout";
  const std::string err = scratchDir + "/stderr";
  std::string line = command + " >'" + out + "' 2>'" + err + "'";
#ifdef _WIN32
  // The command line is quoted for the POSIX shell; the Windows one (cmd)
  // quotes with double quotes only. The tests' arguments hold neither kind.
  // cmd drops the first and the last quote of its line: a pair around it.
  for (char& c : line) {
    if (c == '\'') c = '"';
  }
  line = '"' + line + '"';
#endif
  const int raw = std::system(line.c_str());
  RunResult run;
#ifdef _WIN32
  run.status = raw;  // the command's exit code itself
#else
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
  run.out = ReadFile(out);
  run.err = ReadFile(err);
#ifdef _WIN32
  // A program's standard streams are in text mode there: every line ends
  // in CR LF. The tests compare the lines.
  for (std::string* text : {&run.out, &run.err}) std::erase(*text, '\r');
#endif
  return run;
}

}  // namespace vela::testing
