/*
 * Ends inspection, recovery and the folder and digest checks in a StateError on every call, before
 * any path or digest is read; only _require can return normally.
 */
#include "app/sync/x19a_restart_recovery.h"

#include "app/base/errors.h"

namespace hvl {

R19RecoveryResult X19ARestartRecovery::inspect(const std::filesystem::path&, const std::string&, const std::string&,
                                               const std::string&) {
  throw StateError("not yet built");
}
R19RecoveryResult X19ARestartRecovery::recoverBeforeOpen(const std::filesystem::path&, const std::string&,
                                                         const std::string&, const std::string&) {
  throw StateError("not yet built");
}
void X19ARestartRecovery::_plainDirectory(const std::filesystem::path&) { throw StateError("not yet built"); }
bool X19ARestartRecovery::_digest(const std::string&) { throw StateError("not yet built"); }
// The message is a std::string built by the caller even when the condition holds, so keep it cheap
// to make.
void X19ARestartRecovery::_require(bool condition, const std::string& message) {
  if (!condition) throw StateError(message);
}

}  // namespace hvl
