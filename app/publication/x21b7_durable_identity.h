#pragma once

#include <filesystem>
#include <string>

#include "app/publication/r19_k3_x10b_database_outbox.h"

namespace hvl {

// Binds the pending batch of an outbox to one library folder, device and
// approved inspection, and checks that binding before every send and at
// start-up. An outbox serves one library and one device for its whole life.
class X21B7DurableIdentity {
 public:
  X21B7DurableIdentity() = delete;

  static void x21b7BindPending(const X10BPersistentPublication& outbox, const fs::path& library,
                               const std::string& batchSha256, const std::string& deviceId,
                               const std::string& inspectionSha256);
  // The pending batch_sha256 when it is bound to exactly these.
  static std::string x21b7RequireIdentity(const X10BPersistentPublication& outbox, const fs::path& library,
                                          const std::string& deviceId, const std::string& inspectionSha256);
  static std::string x21b7PendingBatchFingerprint(const X10BPersistentPublication& outbox);
  // The pending row's digest: "A valid pending publication is required".
  static std::string _x21b7PendingDigest(SQLite::Database& db);
};

}  // namespace hvl
