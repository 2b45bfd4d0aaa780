#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace hvl {

class PlantStorage;
class MediaLedger;
class OutboxStore;

// What a queued publication carries besides its entries.
struct QueuedPublication {
  // New photographs staged in the media ledger and queued.
  int64_t photographCount = 0;
};

// Turns the library's current state into the one pending file-backed batch of
// an outbox: proves the library still starts from the approved server
// baseline, builds the target snapshot, stages every new photograph in the
// media ledger, enqueues the batch and begins its archived publication.
// Refuses every change the archived protocol cannot carry. Refusals are
// FormatErrors unless the library guards raise StateErrors; nothing is
// enqueued on any refusal (photographs already staged stay in the ledger).
class PublicationEnqueue {
 public:
  static constexpr int64_t maxPhotoBytes = 52428800;

  PublicationEnqueue() = delete;

  static QueuedPublication queueDisposableStreamingPublication(
      PlantStorage& storage, const std::string& fingerprint, const Json& baselineSnapshot, int64_t cursor,
      MediaLedger& media, const OutboxStore& outbox, bool allowUnchangedLocalReviewPhotos = false,
      const std::vector<std::string>& approvedTestPhotoIds = {});

  // Categories the archived upload accepts for a new photograph.
  static bool isArchivedCategory(const std::string& category);
};

}  // namespace hvl
