#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"
#include "app/sync/generation_digests.h"
#include "app/sync/generation_swap.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl {

class PlantStorage;

// Lets one reconciliation or activation at a time run on the open library,
// and only while library access is not suspended.
class DownloadApply {
 public:
  explicit DownloadApply(PlantStorage& storage) : storage(storage) {}

  ReconciledCandidate prepare(const std::string& sourceFingerprint, const std::string& inspectionFingerprint,
                              const std::string& manifestSha256, const Json& acceptedSnapshot,
                              const std::filesystem::path& candidateRoot, const std::filesystem::path& readyStage,
                              const std::filesystem::path& stageRoot, bool prepareLegacyPhotosForLocalReview = false);
  // The three texts must be the candidate's own ("Candidate approval differs").
  SwapRecoveryResult activate(const std::string& candidateFingerprint, const std::string& manifestSha256,
                              const std::string& sourceFingerprint, const ReconciledCandidate& candidate,
                              bool approveLegacyPhotosForLocalViewing = false);

  template <class Action>
  auto _exclusive(Action&& action) -> decltype(action());

  PlantStorage& storage;
  std::atomic<bool> running{false};

 private:
  void _enter();

  // Kept from a prepare to its apply: files unchanged since the prepare
  // checked them are not read again.
  GenerationDigests _digests;
};

template <class Action>
auto DownloadApply::_exclusive(Action&& action) -> decltype(action()) {
  _enter();
  struct Leave {
    std::atomic<bool>& flag;
    ~Leave() { flag = false; }
  } leave{running};
  return action();
}

// Removes the disposable folders a finished run leaves in the workspace:
// stage, candidate and media-ledger folders (each only with its marker, the
// marker last) and every archived transaction root but the newest. Folders
// still needed are kept: those named in `keep`, the stage whose snapshot.json
// is the library's committed evidence, and every media ledger while any
// outbox folder exists. Never runs while the transaction root exists.
// The pre-import backups of large-library imports are the user's: never removed.
void removeDisposableFolders(const std::filesystem::path& library, const std::string& committedEvidence,
                             const std::vector<std::filesystem::path>& keep = {});

// Removes what never held a live generation or a placed outbox: transaction
// roots a start set aside (<root>_rolledback_<token>) and outbox folders
// built or set aside under OutboxStore::unplacedPrefix. Each goes only with
// its marker, or when it holds nothing but a marker cut short; never while
// the transaction root exists.
void removeSetAsideFolders(const std::filesystem::path& library);

// Removes a marked disposable folder: the `first` entries, every other entry
// but the marker (links themselves, never what they point at), then the
// marker, then the folder. A crash part-way leaves the marker, so the next
// run meets the folder again and finishes.
void removeMarkedFolder(const std::filesystem::path& dir, std::string_view marker,
                        const std::vector<std::string>& first = {});

// Names of the large-library import's candidate roots.
inline constexpr std::string_view kImportBackupPrefix = "TVN_X14_BACKUP_";
inline constexpr std::string_view kImportCopyPrefix = "TVN_X14_IMPORT_";

}  // namespace hvl
