#pragma once

#include <functional>
#include <string_view>

namespace hvl::platform {

// One line to the debug output (stderr). Never pass a secret here.
void debugLine(std::string_view line);

// Tests capture debug output; the previous sink is returned.
using DebugSink = std::function<void(std::string_view)>;
DebugSink setDebugSink(DebugSink sink);

}  // namespace hvl::platform
