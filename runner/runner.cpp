#include "runner/runner.h"

#include "app/base/text.h"
#include "runner/command_line.h"
#include "runner/display.h"
#include "runner/engine_host.h"
#include "runner/executable_path.h"
#include "runner/installation_lock.h"
#include "runner/startup_guard.h"

namespace hvl::runner {

int runRunner(int argc, char** argv) {
  // Copied before anything else can touch argv.
  const std::vector<std::string> arguments = EntryArgumentsFromCommandLine(argc, argv);
  const std::optional<std::string> tail = commandLineTail(argc, argv);

  // Quiet probes answer with an exit code only: no message, no window.
  const bool quiet = tail && (*tail == kLockProbeOption || text::startsWith(*tail, kProbePrefix));

  InstallationLock lock;  // released on every way out below
  if (!AcquireInstallationLock(lock)) {
    if (!quiet) showRunnerMessage(kLockMessage);
    return kExitLockUnavailable;
  }

  const bool session = tail && text::startsWith(*tail, kSessionPrefix);
  if (AcceptGuardedHealthOption(tail)) {
    // An accepted session needed the recovery marker present, so skips its test.
    if (!session) return kExitProbeAccepted;
  } else {
    if (session) return kExitRecoveryOrRejected;
    if (!IsUpdateRecoveryClear()) {
      if (!quiet) showRunnerMessage(kRecoveryMessage);
      return kExitRecoveryOrRejected;
    }
  }
  if (quiet) return kExitNormal;

  auto executable = executablePath();
  if (!executable) return kExitEngineFailed;
  int code = runEngineHost(*executable, arguments);
  lock.release();
  return code;
}

}  // namespace hvl::runner
