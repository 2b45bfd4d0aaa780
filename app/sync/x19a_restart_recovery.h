#pragma once

#include <filesystem>
#include <string>

#include "app/sync/r19_disposable_atomic_swap.h"

namespace hvl {

// Start-up recovery of an interrupted activation, run before the library store
// opens. It accepts only a committed activation and then completes its
// evidence (X17D_Pending.json takes the name X17D_Completed.json); every other
// trace of an activation is refused with the evidence left in place. Nothing
// is rolled back here. Every refusal is a StateError.
class X19ARestartRecovery {
 public:
  // The evidence must name the given digests, then the swap inspection decides.
  static R19RecoveryResult inspect(const std::filesystem::path& library, const std::string& candidateSha256,
                                   const std::string& manifestSha256, const std::string& sourceSha256);
  // inspect, the closed-database checks, and the one rename of the evidence.
  static R19RecoveryResult recoverBeforeOpen(const std::filesystem::path& library, const std::string& candidateSha256,
                                             const std::string& manifestSha256, const std::string& sourceSha256);

  // A plain folder that resolves to itself.
  static void _plainDirectory(const std::filesystem::path& dir);
  // Exactly 64 characters of 0-9 and a-f.
  static bool _digest(const std::string& text);
  // StateError(message) unless the condition holds.
  static void _require(bool condition, const std::string& message);
};

}  // namespace hvl
