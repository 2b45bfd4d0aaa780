#pragma once

#include <string>
#include <vector>

namespace hvl::runner {

// Hosts the application: makes the Qt application and the window, loads
// data/app.so beside the executable, hands it the window and the entry
// arguments, shows the window after the first frame and runs the event loop.
// Returns the loop's code (0 once the window is closed), 1 when the window or
// the application library cannot be made, or the entry's own non-zero code.
int runEngineHost(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace hvl::runner
