#pragma once

#include <functional>
#include <string>

#include "app/base/errors.h"

namespace hvl::test {

// The message of the StateError a step throws, or "(passed)" when it passes.
inline std::string stateMessage(const std::function<void()>& step) {
  try {
    step();
  } catch (const StateError& e) {
    return e.message();
  }
  return "(passed)";
}

}  // namespace hvl::test
