#pragma once

#include <string_view>

namespace hvl::runner {

inline constexpr std::string_view kLockMessage =
    "Hortavel is already running, being updated, or its installation folder is unavailable for exclusive access.";
inline constexpr std::string_view kRecoveryMessage =
    "Hortavel cannot start because an application update requires recovery. Your library has not been opened. "
    "Do not delete the recovery evidence.";

enum ExitCode : int {
  kExitNormal = 0,
  kExitEngineFailed = 1,
  kExitLockUnavailable = 73,
  kExitRecoveryOrRejected = 74,
  kExitProbeAccepted = 75,
};

// The whole runner: the start-up guard, then the engine host. Returns the
// process exit code; the installation lock is released before it returns.
int runRunner(int argc, char** argv);

}  // namespace hvl::runner
