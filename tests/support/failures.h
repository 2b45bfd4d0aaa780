#pragma once

#include <functional>
#include <string>

#include "app/base/errors.h"

namespace hvl::test {

// The displayed text of what a step throws ("Bad state: ...", "FormatException: ..."),
// or "(passed)" when it does not throw.
inline std::string failureOf(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    return describeFailure(std::current_exception());
  }
  return "(passed)";
}

// The message of the StateError a step throws, or "(passed)" when it passes.
inline std::string stateMessage(const std::function<void()>& step) {
  try {
    step();
  } catch (const StateError& e) {
    return e.message();
  } catch (...) {
    return "(other failure) " + describeFailure(std::current_exception());
  }
  return "(passed)";
}

}  // namespace hvl::test
