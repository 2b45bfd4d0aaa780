#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/sync/revision_sync_records.h"

namespace hvl {

// The server's change feed since a cursor, as pages of 100 events (the last
// may hold fewer), so a window of W - C events takes at most
// (W - C) / 100 + 1 pages.
// A feed is trusted only when it is exactly the approved one (by its
// fingerprint) and runs without a gap or a repeat from the cursor to the
// approved watermark. Every refusal is a FormatError (or the event reader's
// SyncPreviewFailure).
class ChangeFeed {
 public:
  static constexpr size_t maxPageEvents = 100;

  ChangeFeed() = delete;

  // How many pages a feed from `cursor` to `watermark` may take.
  static size_t pageBound(int64_t cursor, int64_t watermark);
  // The events in feed order.
  static std::vector<SyncChange> parse(const std::string& approvedFingerprint, int64_t cursor,
                                       const std::vector<Json>& pages, int64_t watermark);
  // SHA-256 of the canonical text of the page list.
  static std::string fingerprint(const std::vector<Json>& pages);
};

}  // namespace hvl
