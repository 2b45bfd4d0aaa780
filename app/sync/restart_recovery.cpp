/*
 * Settles an interrupted library activation before the library is opened. One way in moves the
 * whole activation root aside when it can be proven that the live folder was never moved. The
 * other checks the recorded evidence against three approved fingerprints, then either confirms the
 * candidate and marks the evidence completed, or rolls back to the baseline. Both rely on the path
 * guards and on GenerationSwap for the state of the folders, and recoverBeforeOpen always starts
 * with inspect.
 */
#include "app/sync/restart_recovery.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/sync/generation_activation.h"
#include "app/sync/library_candidate.h"

namespace hvl {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

constexpr const char* kPending = "X17D_Pending.json";
constexpr const char* kCompleted = "X17D_Completed.json";
constexpr const char* kFormat = "TVN_X17D_APPLICATION_ACTIVATION_V1";

bool present(const fs::path& path) { return !platform::isAbsent(path); }

// A missing key or a value that is not text counts as a mismatch and does not throw.
bool textEquals(const Json& object, const char* key, const std::string& expected) {
  return object.contains(key) && object.at(key).is_string() && object.at(key).get<std::string>() == expected;
}

// The swap area of a root that never moved the live folder: a journal, a
// partial or absent next, a record cut off before its rename, no prepared
// flag or one that does not verify. A verified prepared flag is the swap's
// own to recover.
bool swapNeverMoved(const fs::path& tx) {
  if (platform::isAbsent(tx)) return true;
  if (platform::kindOf(tx) != EntryKind::directory || !platform::resolvesToItself(tx)) return false;
  static const std::set<std::string> records{"journal.json", "prepared.flag"};
  const std::vector<std::string> names = platform::listNames(tx);
  const std::set<std::string> listed(names.begin(), names.end());
  const std::string suffix(GenerationSwap::writingSuffix);
  for (const std::string& name : names) {
    // Any other name must pass the test for a cut-off record, so a "previous" folder, for one,
    // ends the proof.
    if (name == "next" || records.count(name)) continue;
    // A record cut off before its rename, only while its final name is absent.
    const std::string final = name.substr(0, name.size() - std::min(name.size(), suffix.size()));
    if (!text::endsWith(name, suffix) || !records.count(final) || listed.count(final)) return false;
  }
  const fs::path prepared = tx / "prepared.flag";
  if (platform::isAbsent(prepared)) return true;
  const fs::path journal = tx / "journal.json";
  if (platform::kindOf(prepared) != EntryKind::file || platform::kindOf(journal) != EntryKind::file) return false;
  // The flag verifies when it holds the SHA-256 of the journal. Equality therefore returns false,
  // as the swap may have gone on to move folders; a flag that differs counts as not prepared.
  return platform::readFile(prepared, 1024) != sha256Hex(platform::readFile(journal, 1u << 20));
}

// The root holds only what an activation makes before its swap moves the
// live folder, and its evidence, when whole, names the live generation.
bool rootNeverMoved(const fs::path& root, const fs::path& library) {
  const fs::path marker = root / std::string(kActivationRootMarkerName);
  // Without a whole marker, the root is accepted only if it holds nothing but the unfinished
  // marker.
  if (!HvlProductionStorage::markerHolds(marker, kActivationRootMarkerText))
    return holdsOnlyUnfinishedMarker(root, kActivationRootMarkerName, kActivationRootMarkerText);
  // Completed evidence is not in this list, so a root that has it is never set aside as unmoved.
  static const std::set<std::string> allowed{std::string(kActivationRootMarkerName), kPending,
                                             std::string(kActivationCandidateName), "R19_Transaction"};
  for (const std::string& name : platform::listNames(root))
    if (!allowed.count(name)) return false;
  if (!swapNeverMoved(root / "R19_Transaction")) return false;
  const fs::path pending = root / kPending;
  if (platform::isAbsent(pending)) return true;
  if (platform::kindOf(pending) != EntryKind::file) return false;
  Json evidence;
  try {
    evidence = parseJson(platform::readFile(pending, 16384));
  } catch (const FormatError&) {
    return true;  // cut short while it was written
  }
  // The recorded source must match the fingerprint of the library as it stands now. Evidence that
  // parses but is no object, or names another source, fails.
  return evidence.is_object() &&
         textEquals(evidence, "source_sha256", GenerationActivation::generationFingerprint(library));
}

}  // namespace

std::string RestartRecovery::setAsidePrefix(const fs::path& library) {
  return GenerationSwap::applicationTransactionRoot(library).filename().string() + "_rolledback_";
}

std::optional<fs::path> RestartRecovery::setAsideUnmovedTransaction(const fs::path& library) {
  const fs::path root = GenerationSwap::applicationTransactionRoot(library);
  if (platform::isAbsent(root) || platform::kindOf(root) != EntryKind::directory || !platform::resolvesToItself(root))
    return std::nullopt;
  // The guards and file reads report trouble by throwing. Inside this block that means "not
  // proven", so the root stays where it is and the caller gets no path.
  try {
    HvlProductionStorage::requireActiveLibraryPath(library);
    HvlProductionStorage::requireTransactionRoot(root);
    if (!present(library) || !rootNeverMoved(root, library)) return std::nullopt;
    GenerationSwap(root, library)._validateLibrary(library);
  } catch (const std::exception&) {
    // Whatever cannot be proven untouched stays for restart recovery to judge.
    return std::nullopt;
  }
  const fs::path aside = root.parent_path() / (setAsidePrefix(library) + newToken());
  // The move is outside the try block, so its failure reaches the caller and is not mistaken for
  // an unproven root. The new name stays in the same parent and carries a fresh token, which keeps
  // earlier roots that were set aside.
  platform::moveNoReplace(root, aside);
  faultPoint("opener.transaction_set_aside");
  return aside;
}

void RestartRecovery::_require(bool condition, const std::string& message) {
  if (!condition) throw StateError(message);
}

// Exactly 64 characters of lower-case hex are accepted; the same digest in capitals is refused.
bool RestartRecovery::_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void RestartRecovery::_plainDirectory(const fs::path& dir) {
  _require(platform::kindOf(dir) == EntryKind::directory, "Missing or linked recovery directory");
  _require(platform::resolvesToItself(dir), "Recovery directory resolves outside expected path");
}

SwapRecoveryResult RestartRecovery::inspect(const fs::path& library, const std::string& candidateSha256,
                                            const std::string& manifestSha256, const std::string& sourceSha256) {
  // The arguments are tested before the disk is looked at, so a malformed fingerprint cannot be
  // compared with the evidence.
  _require(_digest(sourceSha256) && _digest(candidateSha256) && _digest(manifestSha256),
           "Invalid approved recovery fingerprints");
  HvlProductionStorage::requireActiveLibraryPath(library);
  // The live folder may be absent at this point, as a swap can stop between its moves. It is
  // checked only when it is there.
  if (present(library)) HvlProductionStorage::requireLibrary(library);
  const fs::path root = GenerationSwap::applicationTransactionRoot(library);
  HvlProductionStorage::requireTransactionRoot(root);
  _plainDirectory(root);

  const bool pending = present(root / kPending);
  // Exactly one of the two evidence files must exist. Both present or both absent makes the two
  // sides equal, and the call is refused.
  _require(pending != present(root / kCompleted), "Missing or conflicting restart evidence");
  const fs::path evidence = root / (pending ? kPending : kCompleted);
  _require(platform::kindOf(evidence) == EntryKind::file, "Restart evidence missing or linked");
  _require(platform::resolvesToItself(evidence), "Restart evidence resolves outside expected path");
  const std::optional<uint64_t> size = platform::regularFileSize(evidence);
  // An empty file is refused, and so is one above 16384 bytes, before any of it is parsed.
  _require(size && *size >= 1 && *size <= 16384, "Restart evidence size differs");

  // Member by member: white space or order do not matter here.
  const Json record = parseJson(platform::readFile(evidence, 16384));
  // The object test comes first because the later terms look up members. All three fingerprints
  // must match the caller's, so evidence of another activation cannot steer this recovery.
  _require(record.is_object() && textEquals(record, "format", kFormat) && record.contains("production_authorized") &&
               record.at("production_authorized").is_boolean() && record.at("production_authorized").get<bool>() &&
               textEquals(record, "source_sha256", sourceSha256) &&
               textEquals(record, "candidate_sha256", candidateSha256) &&
               textEquals(record, "manifest_sha256", manifestSha256),
           "Restart evidence identity differs");
  return GenerationSwap(root, library).inspectReadOnly();
}

SwapRecoveryResult RestartRecovery::recoverBeforeOpen(const fs::path& library, const std::string& candidateSha256,
                                                      const std::string& manifestSha256,
                                                      const std::string& sourceSha256) {
  const SwapRecoveryResult standing = inspect(library, candidateSha256, manifestSha256, sourceSha256);
  const fs::path root = GenerationSwap::applicationTransactionRoot(library);
  _require(platform::kindOf(root / "R19_Transaction" / "journal.json") == EntryKind::file,
           "Prepared recovery journal missing");
  // SQLite keeps these files beside a database that is open or was not closed cleanly, and they
  // can hold changes that the main file lacks. Moving folders at such a time could part the two.
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    _require(!present(library / (std::string("plants.sqlite") + suffix)), "Recovery requires a closed database");
  const EntryKind database = platform::kindOf(library / "plants.sqlite");
  // An absent database is allowed here because a rollback may still have to bring the folder back.
  // The candidate path below demands it.
  _require(database == EntryKind::absent || database == EntryKind::file, "Invalid database path");
  const fs::path pending = root / kPending;
  const EntryKind pendingKind = platform::kindOf(pending);
  _require(pendingKind == EntryKind::absent || pendingKind == EntryKind::file, "Invalid pending evidence type");
  std::optional<std::string> pendingText;
  // The text is kept so that the evidence can be compared again just before it is renamed.
  if (pendingKind == EntryKind::file) pendingText = platform::readFile(pending, 16384);

  if (standing != SwapRecoveryResult::candidate) {
    // An uncommitted swap is rolled back by the swap's own recovery, which
    // requires its valid journal and moves folders only; the evidence stays
    // pending inside the root the caller then archives.
    const GenerationSwap swap(root, library);
    const SwapRecoveryResult recovered = swap.recoverDisposable();
    // The result is confirmed twice: by what the recovery returned and by a fresh look at the
    // folders.
    _require(recovered == SwapRecoveryResult::baseline && swap.inspectReadOnly() == SwapRecoveryResult::baseline,
             "Uncommitted production activation requires recovery");
    return SwapRecoveryResult::baseline;
  }

  _plainDirectory(library);
  _plainDirectory(library / "photos");
  _require(present(library / "plants.sqlite"), "Recovered database is missing");
  // With completed evidence there is no pending text, so a repeated call skips the rename and
  // returns candidate again.
  if (pendingText) {
    _require(platform::readFile(pending) == *pendingText, "Pending evidence changed during recovery");
    _require(!present(root / kCompleted), "Completed evidence collision");
    // The rename comes after every check. If one of them throws, or the process stops before this,
    // the evidence is still pending and the next start can go through the same steps.
    platform::moveNoReplace(pending, root / kCompleted);
    faultPoint("restart.evidence_completed");
  }
  return standing;
}

}  // namespace hvl
