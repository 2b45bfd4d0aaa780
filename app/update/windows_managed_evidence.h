#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/update/windows_release_binding.h"
#include "app/update/windows_update_handoff.h"

namespace hvl {

// The managed installation root the outside installer works in: its two
// parents, itself and `current` real folders, and its exact marker.
class WindowsUpdateOwnership {
 public:
  explicit WindowsUpdateOwnership(std::filesystem::path root) : _root(std::move(root)) {}
  // <system root>/HVL/v0.4.8/ManagedInstallation
  static WindowsUpdateOwnership production();

  void validateRoot() const;
  const std::filesystem::path& root() const { return _root; }

  static constexpr std::string_view marker = "HVL_V048_MANAGED_PRODUCTION_INSTALLATION_V1";

 private:
  std::filesystem::path _root;
};

// Hands the outside executables their evidence, crash-safely and only after
// the whole authorization chain held: the five transition files into
// publisher-evidence, then the package and the seven evidence files into the
// root, each through a .pending file and a rename. Nothing is cleaned up on
// failure: what is left makes every later attempt stop for recovery.
class WindowsManagedEvidence {
 public:
  static void retrievePublisherEvidence(const std::map<std::string, std::string>& files,
                                        const WindowsUpdateOwnership& root, const std::function<bool()>& authorized);
  static VerifiedWindowsReleaseBinding stage(const WindowsUpdateHandoff& prepared, const WindowsUpdateOwnership& root,
                                             const std::function<bool()>& authorized);

  static void _requireDirectory(const std::filesystem::path& folder);
  static void _requireFile(const std::filesystem::path& file);
  static std::string _read(const std::filesystem::path& folder, const std::string& name, uint64_t largest);
};

}  // namespace hvl
