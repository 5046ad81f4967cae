// A bound on a wait, for tests of work that must not grow out of proportion
// to its input: the work runs on a thread of its own, and a run that has not
// ended after a generous limit fails the test. The limit is never a measure
// of speed; it only keeps a test of a runaway step from hanging.
#ifndef VELA_TESTING_FINISHES_WITHIN_H_
#define VELA_TESTING_FINISHES_WITHIN_H_

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace vela::testing {

// Runs body() and returns once it has ended. When it has not ended within
// `limit` it cannot be stopped, so the process reports `what` and ends with
// status 1 at once (the test fails).
inline void FinishesWithin(std::chrono::seconds limit, const char* what,
                           std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, body = std::move(body)] {
    body();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) == std::future_status::ready) return;
  std::fprintf(stderr, "FAILED: %s did not finish within %lld s\n", what,
               static_cast<long long>(limit.count()));
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace vela::testing

#endif  // VELA_TESTING_FINISHES_WITHIN_H_
