/*
 * Decides whether a command line asks for a health session in the managed installation. The
 * shorter overload supplies the running executable's folder; the other tests the argument's form
 * first and the folder last, and both must hold.
 */
#include "app/update/windows_application_health.h"

#include <regex>

#include "app/base/errors.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "edition_constants.h"

namespace hvl {

std::filesystem::path WindowsApplicationHealth::managedCurrentFolder() {
  return platform::absoluteNormal(std::filesystem::path(std::string(edition::systemRoot)) / "HVL" / "v0.4.8" /
                                  "ManagedInstallation" / "current");
}

bool WindowsApplicationHealth::isManagedHealthRequest(const std::vector<std::string>& args,
                                                      const std::filesystem::path& exeFolder) {
  // The value is exactly 32 lowercase hex digits: 31 digits or an "A" fail, as does a second
  // argument.
  static const std::regex option("^--hvl-guarded-health-session=[a-f0-9]{32}$");
  if (args.size() != 1 || !std::regex_match(args[0], option)) return false;
  // Both sides go through absoluteNormal, so they are compared in the same form.
  return platform::absoluteNormal(exeFolder) == managedCurrentFolder();
}

bool WindowsApplicationHealth::isManagedHealthRequest(const std::vector<std::string>& args) {
  return isManagedHealthRequest(args, platform::executableFolder());
}

void WindowsApplicationHealth::runManaged(const std::vector<std::string>& args, PlantStorage& storage) {
  (void)args;
  (void)storage;
  throw StateError("Managed health request unavailable.");
}

}  // namespace hvl
