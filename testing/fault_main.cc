// The main of the fault tests: the process must run with the interposers of
// testing/fault_injection.h preloaded, so it re-executes itself with them
// when they are missing; the programs the tests start run without them.
#include <cstdlib>

#include "gtest/gtest.h"
#include "testing/fault_injection.h"

int main(int argc, char** argv) {
  if (!vela::testing::FaultInjector::Available()) return vela::testing::ReexecWithInterposers(argv);
  unsetenv("LD_PRELOAD");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
