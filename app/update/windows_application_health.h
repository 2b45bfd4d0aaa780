#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hvl {

class PlantStorage;

// The managed health session an update runs in the freshly installed runtime.
class WindowsApplicationHealth {
 public:
  // <system root>/HVL/v0.4.8/ManagedInstallation/current
  static std::filesystem::path managedCurrentFolder();
  // True only when the running executable lies in the managed installation's
  // current folder and the arguments are exactly one health-session option.
  static bool isManagedHealthRequest(const std::vector<std::string>& args);
  // The same test against a given executable folder.
  static bool isManagedHealthRequest(const std::vector<std::string>& args, const std::filesystem::path& exeFolder);
  // Runs the health session on the opened library; ends the process with 0 on
  // success and never returns then. Every failure is a StateError.
  static void runManaged(const std::vector<std::string>& args, PlantStorage& storage);
};

}  // namespace hvl
