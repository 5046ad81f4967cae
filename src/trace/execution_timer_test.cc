/*
 * Checks the timer and its stopwatch through the traces they emit, on a scripted tick source. The
 * fixture enables tracing and collects each message through the capture sink. A test loads steps
 * into gSteps, every clock reading takes one, and the expected text or value follows from their
 * sum less the overhead. The order of readings matters: the first use after the clock is installed
 * spends two on calibration, then each start and stop takes one.
 */
#include "trace/execution_timer.h"

#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "platform/system.h"
#include "platform/unicode.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela::trace {
namespace {

// A tick source that advances by scripted steps, one per reading.
std::deque<int64_t> gSteps;
// Starts above 0 because a running stopwatch is recognised by a positive value; a start at tick 0
// would look like one never started.
int64_t gTick = 1000;

int64_t ScriptedCounter() {
  // With no steps left the clock stands still, so a reading without a script adds no time.
  if (!gSteps.empty()) {
    gTick += gSteps.front();
    gSteps.pop_front();
  }
  return gTick;
}

class ExecutionTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterProvider();
    SetCaptureSink([this](const Message& m) { messages.push_back(m); });
    ControlBuffer b;
    b.logger = 1;
    b.level = 4;
    b.flags = kTraceFlag;
    ControlCallback(kRequestEnable, &b);
  }
  void TearDown() override {
    // Also forgets the scripted calibration, so the next test does not inherit its frequency or
    // overhead.
    Stopwatch::SetCounterForTesting(nullptr, 0);
    // The sink holds this fixture's pointer and must be gone before the fixture is destroyed.
    SetCaptureSink(nullptr);
    ControlBuffer off;
    ControlCallback(kRequestDisable, &off);
    UnregisterProvider();
  }

  // Installs the scripted clock; the next timer calibrates on it, its start
  // and stop being `overhead` ticks apart.
  void UseScriptedClock(int64_t frequency, int64_t overhead) {
    Stopwatch::SetCounterForTesting(&ScriptedCounter, frequency);
    // Calibration's start takes the 1 and its stop takes `overhead`, so an overhead of 7 is stored
    // as -7.
    gSteps = {1, overhead};
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Message& m : messages) {
      EXPECT_EQ(m.level, Level::kInformation);
      EXPECT_EQ(m.messageId, ids::kExecutionTimer);
      EXPECT_EQ(m.number, ExecutionTimer::kTimeToExecute);
      if (m.arguments.size() == 1 && std::holds_alternative<std::u16string>(m.arguments[0])) {
        texts.push_back(platform::Utf16ToUtf8(std::get<std::u16string>(m.arguments[0])));
      } else {
        // The placeholder keeps one text per message, so a malformed message fails the comparison
        // instead of vanishing.
        texts.push_back("<unexpected arguments>");
      }
    }
    return texts;
  }

  std::vector<Message> messages;
};

TEST_F(ExecutionTimerTest, TracesNameAndMillisecondsInDefaultNumberForm) {
  struct Case {
    const char16_t* name;
    int64_t frequency;
    int64_t overhead;
    int64_t run;  // ticks between the timer's start and stop
    const char* text;
  } cases[] = {
      {u"Decrypt", 10'000'000, 5, 123'462, "Time to execute Decrypt 12.3457ms"},
      {nullptr, 10'000'000, 0, 5'000, "Time to execute 0.5ms"},
      {u"Loading Resources", 1'000, 10, 1'500'010, "Time to execute Loading Resources 1.5e+06ms"},
      {u"Loading Block List", 1'000, 10, 11, "Time to execute Loading Block List 1ms"},
      // Shorter than, or as short as, the measured overhead: nothing.
      {u"Loading Safe List", 1'000, 10, 10, "Time to execute Loading Safe List 0ms"},
      {u"Loading Safe List", 1'000, 10, 3, "Time to execute Loading Safe List 0ms"},
      // A frequency of 0 is taken as 1 tick per second.
      {u"x", 0, 0, 2, "Time to execute x 2000ms"},
  };
  for (const Case& c : cases) {
    messages.clear();
    UseScriptedClock(c.frequency, c.overhead);
    {
      ExecutionTimer timer(c.name);
      // The constructor has used up the calibration steps and started on a still clock, so this
      // step is read by the stop in the destructor. For Decrypt, 123462 - 5 = 123457 ticks at
      // 10,000,000 per second give 12.3457 ms.
      gSteps = {c.run};
    }
    EXPECT_EQ(Texts(), std::vector<std::string>{c.text});
  }
}

TEST_F(ExecutionTimerTest, CalibratesOncePerProcess) {
  UseScriptedClock(1'000, 7);
  { ExecutionTimer first(u"first"); }
  EXPECT_EQ(Stopwatch::Overhead(), -7);
  // Later timers read the calibration without measuring again.
  gSteps = {50, 100};
  { ExecutionTimer second(u"second"); }
  EXPECT_EQ(Stopwatch::Overhead(), -7);
  EXPECT_EQ(Stopwatch::Frequency(), 1'000);
  ASSERT_EQ(messages.size(), 2u);
  // The start takes 50 and the stop 100, so 100 - 7 = 93 ticks. A second calibration would have
  // consumed both steps and changed the overhead.
  EXPECT_EQ(Texts()[1], "Time to execute second 93ms");
}

TEST_F(ExecutionTimerTest, StopwatchAccumulatesRuns) {
  UseScriptedClock(1'000, 2);
  EXPECT_EQ(Stopwatch::Overhead(), -2);
  Stopwatch watch;
  EXPECT_EQ(watch.value(), 0);
  watch.Stop();  // never started: nothing happens
  EXPECT_EQ(watch.value(), 0);

  gSteps = {0, 30};
  watch.Start();
  watch.Stop();
  // 30 ticks less the overhead of 2, negative because the stopwatch is stopped.
  EXPECT_EQ(watch.value(), -28);
  EXPECT_DOUBLE_EQ(watch.ElapsedMs(), 28.0);

  // Starting again continues the accumulated time.
  gSteps = {100, 20};
  watch.Start();
  EXPECT_GT(watch.value(), 0);
  watch.Stop();
  // The 100 ticks pass while stopped and do not count: 28 + 20 - 2 = 46.
  EXPECT_EQ(watch.value(), -46);

  // Elapsed on a running stopwatch leaves it running.
  gSteps = {100, 12, 8};
  watch.Start();
  const int64_t running = watch.value();
  // 46 + 12 - 2 = 56 ticks. The overhead comes off a copy, so the final stop gives 46 + 12 + 8 - 2
  // = 64.
  EXPECT_DOUBLE_EQ(watch.ElapsedMs(), 56.0);
  EXPECT_EQ(watch.value(), running);
  watch.Stop();
  EXPECT_EQ(watch.value(), -64);
}

TEST_F(ExecutionTimerTest, RealClockGivesAPlausibleTrace) {
  {
    ExecutionTimer timer(u"Loading Configuration");
    platform::Sleep(5);
  }
  const std::vector<std::string> texts = Texts();
  ASSERT_EQ(texts.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(texts[0], match,
                               std::regex("Time to execute Loading Configuration ([0-9.e+]+)ms")))
      << texts[0];
  EXPECT_GE(std::stod(match[1]), 4.0);
}

TEST_F(ExecutionTimerTest, DisabledInformationLevelWritesNothing) {
  ControlBuffer b;
  b.logger = 1;
  // Replaces the level 4 set by SetUp, so the timer's destructor returns before it formats
  // anything.
  b.level = 3;
  b.flags = kTraceFlag;
  ControlCallback(kRequestEnable, &b);
  { ExecutionTimer timer(u"quiet"); }
  EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace vela::trace
