#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/sync/generation_swap.h"

namespace hvl {

// Start-up recovery of an interrupted activation, run before the library store
// opens and under the workspace lock. A committed activation is completed:
// X17D_Pending.json takes the name X17D_Completed.json and the answer is
// `candidate`. An uncommitted swap with a valid journal and prepared flag is
// rolled back by the swap's own recovery (renames only) and the answer is
// `baseline`: the old generation stands in the library folder, the evidence
// stays pending, and the caller archives the transaction root and opens the
// old generation without the committed-state checks. Every other trace (no
// journal, a torn journal or flag, an unknown shape) is refused with
// everything left in place. Every refusal is a StateError.
class RestartRecovery {
 public:
  // The evidence must name the given digests, then the swap inspection decides.
  static SwapRecoveryResult inspect(const std::filesystem::path& library, const std::string& candidateSha256,
                                    const std::string& manifestSha256, const std::string& sourceSha256);
  // inspect, the closed-database checks, then the rename of the evidence
  // (committed) or the rollback (uncommitted).
  static SwapRecoveryResult recoverBeforeOpen(const std::filesystem::path& library, const std::string& candidateSha256,
                                              const std::string& manifestSha256, const std::string& sourceSha256);

  // A transaction root that never moved the live library folder (no
  // committed flag, nothing at previous or uncommitted, no verified prepared
  // flag: a partial candidate, a journal without its flag, a partial next)
  // is moved aside to <root>_rolledback_<token> while the live library
  // stands and validates, so the start goes on with the old generation.
  // Answers the folder it was moved to; none, touching nothing, for every
  // other root, which restart recovery then judges.
  static std::optional<std::filesystem::path> setAsideUnmovedTransaction(const std::filesystem::path& library);
  // "<root name>_rolledback_": what setAsideUnmovedTransaction names.
  static std::string setAsidePrefix(const std::filesystem::path& library);

  // A plain folder that resolves to itself.
  static void _plainDirectory(const std::filesystem::path& dir);
  // Exactly 64 characters of 0-9 and a-f.
  static bool _digest(const std::string& text);
  // StateError(message) unless the condition holds.
  static void _require(bool condition, const std::string& message);
};

}  // namespace hvl
