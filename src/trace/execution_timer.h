// A scoped timer: measures how long a block runs and, when it ends, writes
// the information trace "Time to execute NAME 12.3457ms" (module
// ids::kExecutionTimer). The number is in a stream's default floating-point
// form (six significant digits).
//
// The tick frequency and the measured cost of a start plus a stop are
// process-wide, taken by the first timer constructed. A timer and its
// stopwatch belong to the thread that created them.
#ifndef VELA_TRACE_EXECUTION_TIMER_H_
#define VELA_TRACE_EXECUTION_TIMER_H_

#include <cstdint>
#include <string>

namespace vela::trace {

// Accumulating stopwatch over the high-resolution counter. Its value is 0
// when never started, above 0 while running (start tick minus the time
// accumulated so far), below 0 when stopped (minus the net ticks).
class Stopwatch {
 public:
  // Starts or, when stopped, continues the accumulated run.
  void Start();
  // Stops a running stopwatch; the measured overhead is taken off, and a run
  // shorter than the overhead counts as 0.
  void Stop();
  // Net milliseconds so far; a running stopwatch keeps running.
  double ElapsedMs() const;

  int64_t value() const { return value_; }
  void Reset() { value_ = 0; }

  // Ticks per second (never 0) and the overhead (0 or below): measured once
  // per process, by the first ExecutionTimer or the first call here.
  static int64_t Frequency();
  static int64_t Overhead();

  // Tests only: replaces the tick source (null restores the high-resolution
  // counter) and forgets the calibration, so that the next timer measures
  // frequency and overhead afresh. Not thread-safe.
  using Counter = int64_t (*)();
  static void SetCounterForTesting(Counter counter, int64_t frequency);

 private:
  static void Calibrate();
  static int64_t Now();
  static int64_t Stopped(int64_t value);
  void Lock() const {}
  void Unlock() const {}

  int64_t value_ = 0;
};

class ExecutionTimer {
 public:
  // `name` may be null: the trace then reads "Time to execute 0.5ms".
  explicit ExecutionTimer(const char16_t* name = nullptr);
  ~ExecutionTimer();
  ExecutionTimer(const ExecutionTimer&) = delete;
  ExecutionTimer& operator=(const ExecutionTimer&) = delete;

  // Message number of the timing trace.
  static constexpr uint16_t kTimeToExecute = 1;

 private:
  Stopwatch stopwatch_;
  std::u16string text_;
};

}  // namespace vela::trace

namespace vela {
using trace::ExecutionTimer;
using trace::Stopwatch;
}  // namespace vela

#endif  // VELA_TRACE_EXECUTION_TIMER_H_
