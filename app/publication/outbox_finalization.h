#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/publication/outbox_store.h"

namespace SQLite {
class Database;
}

namespace hvl {

namespace fs = std::filesystem;

// Closes a publication in its outbox around the generation swap that applies
// it. Before the swap, bindApplicationActivation records exactly which library,
// candidate, server snapshot, change feed and receipts the swap will apply
// (table x18b6_activation, row 1). After the swap, finalizeActivatedApplication
// proves from disk alone that exactly that generation stands in the library and
// then, in one outbox transaction, moves the state to the new cursor and
// snapshot, stores the finalization receipt in `acknowledgments` and clears the
// pending batch, its progress, the binding and the chunk bookkeeping.
//
// Every operation takes the outbox first, opens its own connection and closes
// it on every path. Refusals are FormatErrors; errors of the called outbox and
// validation operations pass through unchanged.
class OutboxFinalization {
 public:
  static constexpr const char* bindingFormat = "tvn-x18b6-application-activation-v1";
  static constexpr const char* receiptFormat = "tvn-x18b6-finalization-v1";
  // Fault point names of the two transactions ("<name>.before-commit",
  // "<name>.committed").
  static constexpr const char* bindTransaction = "finalization.bind";
  static constexpr const char* finalizeTransaction = "finalization.finalize";

  OutboxFinalization() = delete;

  // The target snapshot of the pending file-backed batch.
  static Json pendingApplicationSnapshot(const OutboxStore& outbox);

  // Records the activation about to be swapped in; returns binding_sha256.
  // An existing binding is replaced only when the library has no transaction
  // root and its generation fingerprint equals the row's source_sha256 (a swap
  // that never started); otherwise "Existing application activation must be
  // recovered".
  static std::string bindApplicationActivation(const OutboxStore& outbox, const fs::path& library,
                                               const std::string& feedSha256, const std::string& candidateSha256,
                                               const fs::path& candidate, const std::vector<Json>& feedPages,
                                               const Json& snapshot, const std::string& sourceSha256,
                                               int64_t watermark);

  // Proves the bound generation on disk and finalizes the outbox in one
  // transaction; returns the accepted cursor (the bound watermark).
  static int64_t finalizeActivatedApplication(const OutboxStore& outbox, const std::string& bindingSha256);

  // The verified stored binding (binding_sha256 included), inside an open
  // outbox connection.
  static Json _readBinding(SQLite::Database& db);
};

// The snapshot a library generation on disk actually holds, every photograph
// re-hashed. Unpublished tombstones (deleted, no server revision row) and photo
// rows of deleted entries are left out, so it compares with the accepted or
// server snapshot.
Json readActualSnapshot(const fs::path& library);

}  // namespace hvl
