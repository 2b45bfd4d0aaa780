#pragma once

#include "tests/support/test_clock.h"

namespace hvl::test {

// The older name of a TestClock that follows the system clock, kept while
// tests/home still uses it.
class GateClock : public TestClock {
 public:
  void setOffset(Micros offset) { set(offset); }
  int readers() const { return readings(); }
};

}  // namespace hvl::test
