#include "trace/execution_timer.h"

namespace vela::trace {

void Stopwatch::Start() {}
void Stopwatch::Stop() {}
double Stopwatch::ElapsedMs() const { return 0.0; }
int64_t Stopwatch::Frequency() { return 1; }
int64_t Stopwatch::Overhead() { return 0; }
int64_t Stopwatch::StopValue(int64_t value) { return value; }

ExecutionTimer::ExecutionTimer(const char16_t*) {}
ExecutionTimer::~ExecutionTimer() {}

}  // namespace vela::trace
