#include "trace/execution_timer.h"

#include <atomic>
#include <sstream>

#include "platform/system.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela::trace {

namespace {

// Process-wide calibration. Written once by the first timer; the atomics
// only keep the unsynchronised first use free of data races.
std::atomic<int64_t> gFrequency{0};
std::atomic<int64_t> gOverhead{0};

std::atomic<Stopwatch::Counter> gCounter{nullptr};
std::atomic<int64_t> gCounterFrequency{0};

constexpr char16_t kPrefix[] = u"Time to execute ";

// The stream's default floating-point form: six significant digits, fixed
// or scientific as the value needs (12.3457, 0.5, 1.5e+06).
std::u16string FormatMilliseconds(double ms) {
  std::ostringstream stream;
  stream << ms;
  const std::string text = stream.str();
  return std::u16string(text.begin(), text.end());
}

}  // namespace

int64_t Stopwatch::Now() {
  const Counter counter = gCounter.load(std::memory_order_relaxed);
  return counter != nullptr ? counter() : platform::HighResCounter();
}

void Stopwatch::Calibrate() {
  if (gFrequency.load(std::memory_order_relaxed) != 0) return;
  const Counter counter = gCounter.load(std::memory_order_relaxed);
  int64_t frequency = counter != nullptr ? gCounterFrequency.load(std::memory_order_relaxed)
                                         : platform::HighResFrequency();
  if (frequency == 0) frequency = 1;
  gOverhead.store(0, std::memory_order_relaxed);
  Stopwatch probe;
  probe.Start();
  probe.Stop();
  gOverhead.store(probe.value_, std::memory_order_relaxed);
  gFrequency.store(frequency, std::memory_order_relaxed);
}

int64_t Stopwatch::Frequency() {
  Calibrate();
  return gFrequency.load(std::memory_order_relaxed);
}

int64_t Stopwatch::Overhead() {
  Calibrate();
  return gOverhead.load(std::memory_order_relaxed);
}

void Stopwatch::SetCounterForTesting(Counter counter, int64_t frequency) {
  gCounter.store(counter, std::memory_order_relaxed);
  gCounterFrequency.store(frequency, std::memory_order_relaxed);
  gFrequency.store(0, std::memory_order_relaxed);
  gOverhead.store(0, std::memory_order_relaxed);
}

void Stopwatch::Start() {
  Lock();
  // A stopped stopwatch continues its accumulated run.
  if (value_ < 0) {
    value_ += Now();
  } else {
    value_ = Now();
  }
  Unlock();
}

// The stopped form of a running value, with the cost of a start and a stop
// taken off; a run shorter than that cost counts as nothing.
int64_t Stopwatch::Stopped(int64_t value) {
  value -= Now();
  const int64_t overhead = gOverhead.load(std::memory_order_relaxed);
  return value < overhead ? value - overhead : 0;
}

void Stopwatch::Stop() {
  Lock();
  if (value_ > 0) value_ = Stopped(value_);
  Unlock();
}

double Stopwatch::ElapsedMs() const {
  Lock();
  int64_t copy = value_;
  Unlock();
  if (copy > 0) copy = Stopped(copy);
  return static_cast<double>(-copy) * 1000.0 / static_cast<double>(Frequency());
}

ExecutionTimer::ExecutionTimer(const char16_t* name) {
  Stopwatch::Frequency();  // the first timer of the process calibrates
  stopwatch_.Reset();
  text_ = kPrefix;
  if (name != nullptr) {
    text_ += name;
    text_ += u' ';
  }
  stopwatch_.Start();
}

ExecutionTimer::~ExecutionTimer() {
  stopwatch_.Stop();
  if (!IsEnabled(Level::kInformation)) return;
  try {
    text_ += FormatMilliseconds(stopwatch_.ElapsedMs());
    text_ += u"ms";
    Info(ids::kExecutionTimer, kTimeToExecute, text_);
  } catch (const std::exception&) {
    // Timing is diagnostics only; a failure to format it is not reported.
  }
}

}  // namespace vela::trace
