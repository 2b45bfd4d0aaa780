#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/time.h"

namespace hvl {

class PlantStorage;

// What the health session needs of the screen: its one view, the next drawn
// frame, a pause that lets the event loop run, and the process's end.
struct HealthSessionHost {
  std::function<void()> showVerifying;
  std::function<bool(Micros timeout)> waitForFrame;  // false after the time-out
  std::function<void(Micros)> pause;
  std::function<void(int code)> exit;
  const Clock* clock = nullptr;  // the clock of the shutdown wait; none: the monotonic one
};

// The managed health session an update runs in the freshly installed runtime:
// it proves the library opens and reads, tells the supervisor through record
// files in `current` that it is ready, waits for its shutdown request, closes
// the library under an update reservation and ends the process with 0.
class ApplicationHealth {
 public:
  static constexpr Micros firstFrameWait = 15 * kMicrosPerSecond;
  static constexpr Micros shutdownWait = 60 * kMicrosPerSecond;
  static constexpr Micros shutdownPoll = 100000;

  // <system root>/HVL/v0.4.8/ManagedInstallation/current
  static std::filesystem::path managedCurrentFolder();
  // True only when the running executable lies in the managed installation's
  // current folder and the arguments are exactly one health-session option.
  static bool isManagedHealthRequest(const std::vector<std::string>& args);
  // The same test against a given executable folder.
  static bool isManagedHealthRequest(const std::vector<std::string>& args, const std::filesystem::path& exeFolder);
  // Runs the session on the opened library; ends the process through the
  // host on success and never returns then. Every refusal is a StateError.
  static void runManaged(const std::vector<std::string>& args, PlantStorage& storage, const HealthSessionHost& host);
  // The session's steps after the request check, in a given current folder.
  static void _runInCurrent(const std::string& token, const std::filesystem::path& current, PlantStorage& storage,
                            const HealthSessionHost& host);
};

}  // namespace hvl
