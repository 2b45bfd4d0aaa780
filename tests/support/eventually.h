#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace hvl::test {

// Polls until the condition holds or a few seconds pass; whether it held. For
// waiting on another thread without an event loop (widget tests: waitUntil).
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace hvl::test
