#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/sync/generation_swap.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl {

class PlantStorage;

// What the transaction root of an activation holds besides the swap's own
// R19_Transaction area.
inline constexpr std::string_view kActivationRootMarkerName = "R19_DISPOSABLE_ONLY.txt";
inline constexpr std::string_view kActivationRootMarkerText = "TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V1";
inline constexpr std::string_view kActivationPendingName = "X17D_Pending.json";
inline constexpr std::string_view kActivationCompletedName = "X17D_Completed.json";
inline constexpr std::string_view kActivationCandidateName = "candidate";
inline constexpr std::string_view kActivationEvidenceFormat = "TVN_X17D_APPLICATION_ACTIVATION_V1";

// The activation evidence as a reader found it.
struct ActivationEvidence {
  std::filesystem::path file;  // the pending or the completed file
  bool completed = false;
  std::string text;
  std::string candidateSha256;
  std::string manifestSha256;
  std::string sourceSha256;
};

// One accepted-baseline file whose cursor and evidence matched.
struct BaselineFile {
  std::filesystem::path path;
  Json record;
  // Set when the file's bytes were known: `record` then holds only cursor,
  // evidence and fingerprint, and this is the fingerprint of its snapshot.
  std::optional<std::string> snapshotFingerprint = std::nullopt;
};

// How a caller other than the download's apply completes an activation.
struct ActivationOptions {
  bool approveLegacyPhotosForLocalViewing = false;
  // An import never touches the sync tables: the committed row must equal the
  // row read before the import (cursor 0 allowed), and at cursor 0 no
  // accepted baseline is needed.
  std::optional<std::pair<int64_t, std::string>> localImportSyncState;
  // A publication finalizes its outbox between the swap and the archive: the
  // completion stops after the baseline check, leaving the completed root in
  // place and the store suspended (see reopenAfterCompletion).
  bool stopBeforeArchive = false;
};

// Turns an approved, reconciled candidate into the active library: the store
// is suspended, the transaction root gets its marker, the pending evidence and
// a verified copy of the candidate, the swap prepares and activates, and the
// completion renames the evidence, verifies the committed sync state and its
// accepted baseline, archives the root and reopens the store. Whatever instant
// the process dies at, the root's contents tell the next start what stands.
//
// Refusals are FormatErrors unless a StateError is named. A failure before
// the suspension changes nothing; one between the suspension and the root's
// creation reopens the store and reports the failure (both when the reopen
// fails too); later ones leave the store suspended and the root as far as it
// got, for the next start.
class GenerationActivation {
 public:
  GenerationActivation() = delete;

  static SwapRecoveryResult activateDisposableApplication(PlantStorage& storage,
                                                          const std::string& candidateFingerprint,
                                                          const std::string& manifestSha256,
                                                          const std::string& sourceFingerprint,
                                                          const ReconciledCandidate& candidate,
                                                          bool approveLegacyPhotosForLocalViewing = false);
  static SwapRecoveryResult activateDisposableApplication(
      PlantStorage& storage, const std::string& candidateFingerprint, const std::string& manifestSha256,
      const std::string& sourceFingerprint, const ReconciledCandidate& candidate, const ActivationOptions& options);
  // The completion of an activation, with the store suspended; also rolls an
  // uncommitted swap back. Answers which generation stands.
  static SwapRecoveryResult recoverDisposableApplication(PlantStorage& storage, const std::string& candidateFingerprint,
                                                         const std::string& manifestSha256,
                                                         const std::string& sourceFingerprint,
                                                         const ActivationOptions& options = {});
  // Reopens the suspended store after a completion that stopped before its
  // archive; when the reopen fails while the root still stands, the evidence
  // takes its pending name again.
  static void reopenAfterCompletion(PlantStorage& storage);
  // Archives a committed root whose completed evidence names the candidate.
  static void archiveCompletedDisposableActivation(PlantStorage& storage, const ReconciledCandidate& candidate);

  // The evidence text: the canonical storage form of {candidate_sha256,
  // format, manifest_sha256, production_authorized: true, source_sha256}.
  static std::string evidenceText(const std::string& candidateFingerprint, const std::string& manifestSha256,
                                  const std::string& sourceFingerprint);
  // The generation-record fingerprint of a folder (markers not covered).
  static std::string generationFingerprint(const std::filesystem::path& folder);
  // Copies a generation by its record into a new folder `candidate` of the
  // transaction root, adds both markers, and proves source and copy. Unless
  // `durableNow`, the copies' flush is left to the swap's prepare, which makes
  // them durable together with next before prepared.flag.
  static void copyGenerationFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 const std::string& expectedFingerprint, bool durableNow = true);
  // <root>_history_<fresh token>.
  static std::filesystem::path archivePath(const std::filesystem::path& transactionRoot);
  // Removes every archive of the library's transaction root except `keep`,
  // the one just made: only a plain folder holding the root marker, its
  // contents without following links, the marker last, then the folder. An
  // archive without its marker stays. Runs only once no root exists.
  static void removeOlderArchives(const std::filesystem::path& library, const std::filesystem::path& keep);

  // The evidence as the opener reads it before restart recovery (StateErrors
  // "Missing or conflicting production activation evidence.", "Invalid
  // production activation evidence.", "Production activation identity
  // differs."; a value of the wrong kind is a TypeError).
  static ActivationEvidence readOpenerEvidence(const std::filesystem::path& transactionRoot);

  // Every plain file of the library's workspace named
  // "<library name>_rc_baseline_..." whose `cursor` and `evidence` equal the
  // given ones, in directory order. A named file that is not a JSON object
  // stops the read. Without `snapshots`, a file whose bytes this process has
  // decoded before (the same digest) is not decoded again and comes without
  // its snapshot, only with that snapshot's fingerprint.
  static std::vector<BaselineFile> acceptedBaselineFiles(const std::filesystem::path& library, int64_t cursor,
                                                         const std::string& evidence, bool snapshots = true);
  // The fingerprint F of the first file's snapshot when every file carries F
  // and a snapshot of fingerprint F; none when one differs (or when a
  // snapshot cannot be fingerprinted). `files` must not be empty.
  static std::optional<std::string> agreeingBaselineFingerprint(const std::vector<BaselineFile>& files);
};

}  // namespace hvl
