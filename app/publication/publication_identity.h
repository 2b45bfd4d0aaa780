#pragma once

#include <filesystem>
#include <string>

#include "app/publication/outbox_store.h"

namespace hvl {

// Binds the pending batch of an outbox to one library folder, device and
// approved inspection, and checks that binding before every send and at
// start-up. An outbox serves one library and one device for its whole life.
class PublicationIdentity {
 public:
  PublicationIdentity() = delete;

  static void bindPending(const OutboxStore& outbox, const fs::path& library, const std::string& batchSha256,
                          const std::string& deviceId, const std::string& inspectionSha256);
  // The pending batch_sha256 when it is bound to exactly these.
  static std::string requireBoundIdentity(const OutboxStore& outbox, const fs::path& library,
                                          const std::string& deviceId, const std::string& inspectionSha256);
  static std::string pendingBatchFingerprint(const OutboxStore& outbox);
  // The pending row's digest: "A valid pending publication is required".
  static std::string _pendingDigest(SQLite::Database& db);
};

}  // namespace hvl
