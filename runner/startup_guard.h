#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hvl::runner {

inline constexpr std::string_view kLockProbeOption = "--hvl-update-lock-probe";
inline constexpr std::string_view kSessionPrefix = "--hvl-guarded-health-session=";
inline constexpr std::string_view kProbePrefix = "--hvl-guarded-health-probe=";

// Where the guard looks for the managed installation and the disposable test
// installations. The edition's are under its system root; tests pass others.
struct GuardLocations {
  std::filesystem::path managedRoot;  // ...\HVL\v0.4.8\ManagedInstallation
  std::filesystem::path fixtureTemp;  // ...\HVL\v0.4.8-build\Temp
  static GuardLocations edition();
};

// True when the file is a regular file with one link that holds exactly
// `expected` (at most 128 bytes). With `consume`, a matching file is removed,
// but only while its name still names the file that was read; the answer is
// then whether the removal succeeded.
bool FileHoldsExactly(const std::filesystem::path& path, std::string_view expected, bool consume);

// True only when `hvl-update-recovery.required` beside the executable is
// provably absent.
bool IsUpdateRecoveryClear();
bool IsUpdateRecoveryClear(const std::string& executable);

// True when the tail is a guarded option (session or probe) whose files prove
// that this very start was prepared; an accepted option consumes its permit.
bool AcceptGuardedHealthOption(const std::optional<std::string>& tail);
bool AcceptGuardedHealthOption(const std::optional<std::string>& tail, const std::string& executable,
                               const GuardLocations& locations);

}  // namespace hvl::runner
