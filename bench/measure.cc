/*
 * Runs a benchmark body in a forked child and brings its figures back to the parent. The child
 * times the body with a Clock and sends one Report through a pipe; the parent reads it to the end,
 * then reaps the child with wait4, whose rusage supplies the peak memory and total processor time.
 * A run counts only if the child exits with 0, a whole Report arrives and the body returned true.
 */
#include "measure.h"

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vela::bench {

namespace {

// What the child hands back through its pipe.
struct Report {
  uint32_t ok = 0;
  double seconds = 0;
  double userSeconds = 0;
  double systemSeconds = 0;
  uint64_t result = 0;
};

double SecondsOf(const struct timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    // A signal that interrupts the write before any byte moved is no failure; the same bytes are
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes until the end of the pipe; the count read.
size_t ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed; the caller tells a full report from a cut one by
    // the count.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

[[noreturn]] void RunChild(const Body& body, int fd) {
  Report report;
  Clock clock;
  uint64_t result = 0;
  const bool ok = body(&clock, &result);
  // If the body never called Stop, each of these getters samples the time afresh, so they must
  // come right after the body.
  report.seconds = clock.Seconds();
  report.userSeconds = clock.UserSeconds();
  report.systemSeconds = clock.SystemSeconds();
  report.ok = ok ? 1 : 0;
  report.result = result;
  // The struct travels as raw bytes between two copies of one program, so its fields must stay
  // plain values without pointers.
  const bool sent = WriteAll(fd, &report, sizeof report);
  ::close(fd);
  // No destructors, no exit handlers: the measurement is over.
  ::_exit(sent ? 0 : 3);
}

}  // namespace

Clock::Clock() : start_(Now()) {}

// Begins a new span instead of resuming the old one: time before this call is dropped, even after
// a Stop.
void Clock::Start() {
  start_ = Now();
  stopped_ = false;
}

void Clock::Stop() {
  stop_ = Now();
  stopped_ = true;
}

double Clock::Seconds() const { return (stopped_ ? stop_ : Now()).wall - start_.wall; }
double Clock::UserSeconds() const { return (stopped_ ? stop_ : Now()).user - start_.user; }
double Clock::SystemSeconds() const { return (stopped_ ? stop_ : Now()).system - start_.system; }

Clock::Times Clock::Now() {
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  ::getrusage(RUSAGE_SELF, &usage);
  return {NowSeconds(), SecondsOf(usage.ru_utime), SecondsOf(usage.ru_stime)};
}

double NowSeconds() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

uint64_t ReadCallsSoFar() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return 0;
  unsigned long long calls = 0;
  char line[128];
  while (std::fgets(line, sizeof line, io) != nullptr) {
    if (std::sscanf(line, "syscr: %llu", &calls) == 1) break;
  }
  std::fclose(io);
  return calls;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For four sorted values mid is 2, so the result averages indexes 1 and 2; for five it is index
  // 2 itself.
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

bool MeasureInChild(const Body& body, Measurement* out, std::string* error) {
  int fds[2];
  if (::pipe(fds) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::close(fds[0]);
    RunChild(body, fds[1]);
  }
  ::close(fds[1]);
  // With the parent's write end closed, a child that dies early ends the read below instead of
  // leaving it waiting forever.
  Report report;
  const size_t got = ReadAll(fds[0], &report, sizeof report);
  ::close(fds[0]);

  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  pid_t waited;
  do {
    // Waiting for this pid gives the usage of this child alone, not a sum over earlier runs.
    waited = ::wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) {
    *error = std::string("wait4: ") + std::strerror(errno);
    return false;
  }
  if (WIFSIGNALED(status)) {
    *error = "the measured run died of signal " + std::to_string(WTERMSIG(status));
    return false;
  }
  // Exit status 3 is RunChild's sign that the report could not be written.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != sizeof report) {
    *error = "the measured run did not report";
    return false;
  }
  if (report.ok == 0) {
    *error = "the measured run failed";
    return false;
  }
  // *out is touched only from here on, so a failed run leaves it as the caller had it.
  out->seconds = report.seconds;
  out->userSeconds = report.userSeconds;
  out->systemSeconds = report.systemSeconds;
  out->result = report.result;
  out->peakBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
  out->cpuSeconds = SecondsOf(usage.ru_utime) + SecondsOf(usage.ru_stime);
  return true;
}

}  // namespace vela::bench
