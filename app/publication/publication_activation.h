#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/publication/outbox_store.h"

namespace hvl {

class PlantStorage;

// Turns a publication whose every request has its server receipt into the
// library generation that holds exactly the server's snapshot. Nothing may
// have changed locally since the batch was enqueued, every receipt must stand
// in the server's change feed, and the fresh stage must be the enqueued state
// plus the server's acknowledgment. Then a candidate generation is written,
// the activation bound in the outbox, the accepted baseline of the new cursor
// written, the candidate swapped in, the outbox finalized, the transaction
// root archived and the store reopened.
//
// What a run that ends early leaves:
//   before the binding        library, outbox unchanged; candidate folder stays
//   bound, no transaction     every later binding of the outbox is refused
//   transaction, not final    the next start finishes it from the binding
//   finalized, not archived   the next start archives it
// Refusals are FormatErrors; errors of the steps it calls pass unchanged.
// The named inputs of the activation.
struct PublicationActivationOptions {
  // The new photographs the publication uploaded: their metadata is taken
  // from the server's record.
  std::set<std::string> approvedTestPhotoIds;
  bool completePlantOnlyTestPublication = false;
};

class PublicationActivation {
 public:
  PublicationActivation() = delete;

  // The accepted cursor (the watermark), or none when the swap left the old
  // generation standing. `stageRoot` may be empty when no photograph is
  // approved.
  static std::optional<int64_t> activateDisposablePublication(
      PlantStorage& storage, const std::string& feedFingerprint, const std::string& manifestSha256,
      const std::string& snapshotFingerprint, const std::filesystem::path& candidateOutput,
      const std::vector<Json>& feedPages, const OutboxStore& outbox, const Json& verifiedSnapshot,
      const std::filesystem::path& stageFolder, const std::filesystem::path& stageRoot, int64_t watermark,
      const PublicationActivationOptions& options = {});

  // The feed of a stage's change events after `cursor`, in pages of at most
  // 100 events: full pages carry has_more true, each page's next_after is the
  // seq of its last event (the cursor for an empty feed), and every page the
  // stage's watermark.
  static std::vector<Json> stagedChangeFeed(const Json& manifest, int64_t cursor, int64_t watermark);
};

}  // namespace hvl
