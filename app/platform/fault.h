#pragma once

#include <functional>
#include <string_view>

namespace hvl::platform {

// A named point in a crash-safe step. Does nothing unless a test installed a
// handler, which may throw or end the process there.
void faultPoint(std::string_view name);

using FaultHandler = std::function<void(std::string_view)>;
FaultHandler setFaultHandler(FaultHandler handler);

}  // namespace hvl::platform

namespace hvl {
using platform::faultPoint;
}
