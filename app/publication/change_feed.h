#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/sync/revision_sync_records.h"

namespace hvl {

// The server's change feed since a cursor, as pages of at most 100 events.
// A feed is trusted only when it is exactly the approved one (by its
// fingerprint) and runs without a gap or a repeat from the cursor to the
// approved watermark. Every refusal is a FormatError (or the event reader's
// SyncPreviewFailure).
class ChangeFeed {
 public:
  static constexpr size_t maxPages = 100;
  static constexpr size_t maxPageEvents = 100;

  ChangeFeed() = delete;

  // The events in feed order.
  static std::vector<SyncChange> parse(const std::string& approvedFingerprint, int64_t cursor,
                                       const std::vector<Json>& pages, int64_t watermark);
  // SHA-256 of the canonical text of the page list.
  static std::string fingerprint(const std::vector<Json>& pages);
};

}  // namespace hvl
