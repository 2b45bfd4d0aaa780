#pragma once

#include <string>

#include "app/base/errors.h"

namespace hvl {

// A value of the wrong kind where a record needs a particular one (a number
// where an id text belongs, a list where an object belongs).
class TypeError : public Failure {
 public:
  explicit TypeError(std::string message) : Failure("TypeError", std::move(message)) {}
};

}  // namespace hvl
