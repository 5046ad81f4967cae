#include "testing/run_program.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testing/test_util.h"

namespace vela::testing {

#ifdef _WIN32
namespace {
constexpr int kCouldNotStart = 9009;
constexpr int kStartAttempts = 4;

// system gives -1 when it could not start cmd itself, and cmd gives 9009
// when it could not start the program.
bool NeverRan(int raw) { return raw == -1 || raw == kCouldNotStart; }
}  // namespace
#endif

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
  int raw = std::system(line.c_str());
  RunResult run;
#ifdef _WIN32
  // Under Wine, starting a process fails now and then on a loaded machine,
  // with a program that was started a moment before: either cmd itself
  // does not start, or cmd cannot start the program (it says it does not
  // recognise it). The program never ran, so the line is simply given
  // again. A program that is really missing still fails, after the last try.
  for (int attempt = 1; NeverRan(raw) && attempt < kStartAttempts; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    raw = std::system(line.c_str());
  }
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
