/*
 * Runs a shell command whose standard error is a pseudo terminal, for code that behaves
 * differently on one, while standard output goes to a file and standard input is empty. The parent
 * collects the terminal's text until its writers are gone or the time is up, then reaps the shell
 * and reads the file.
 */
#include "testing/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "testing/test_util.h"

namespace vela::testing {

namespace {

// In the child: the terminal as standard error, then the shell.
[[noreturn]] void RunChild(int terminal, const std::string& command, const std::string& out) {
  const int in = ::open("/dev/null", O_RDONLY);
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // 127 is the shell's own status for a command it could not run, so a failed setup looks the same
  // to the caller.
  if (in < 0 || file < 0 || ::dup2(in, 0) < 0 || ::dup2(file, 1) < 0 || ::dup2(terminal, 2) < 0) _exit(127);
  ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// Reads the terminal until every writer has closed it (EIO) or the time is up.
bool Drain(int master, std::chrono::steady_clock::time_point deadline, std::string* text) {
  // The caller must have closed its own copy of the terminal end, or the closing EIO would never
  // come.
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew on each pass, so steady output cannot extend the limit.
    // Less than a millisecond rounds down to 0 and counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{master, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      text->append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return true;  // EIO: the last writer is gone
    }
  }
}

}  // namespace

RunResult RunWithTerminal(const std::string& command, const std::string& scratchDir, int timeoutMs) {
  RunResult run;
  const std::string out = scratchDir + "/stdout";
  int master = -1;
  int terminal = -1;
  // Raw mode turns off output processing, so "\n" arrives as written and not as "\r\n".
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master, &terminal, nullptr, &raw, nullptr) != 0) return run;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(master);
    RunChild(terminal, command, out);
  }
  ::close(terminal);
  if (child < 0) {
    ::close(master);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const bool drained = Drain(master, deadline, &run.err);
  ::close(master);
  // Without the kill, the wait below could block on a command that is still running.
  if (!drained) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; a timeout or death by a signal gives -1, with the text read so far
  // kept in err.
  run.status = drained && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(out);
  return run;
}

}  // namespace vela::testing
