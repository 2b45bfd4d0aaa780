/*
 * Looks through a workspace for the outbox whose pending batch may already have reached the
 * server, and matches an outbox to an application transaction. scan passes over outboxes with
 * nothing pending or nothing sent and accepts at most one that remains. bindingForTransaction
 * compares digests from both sides and answers nullopt on any mismatch or std::exception.
 */
#include "app/publication/x21b15_outbox_scan.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/platform/fs.h"
#include "app/publication/x10d_archived_publication.h"
#include "app/publication/x18b6_outbox_finalization.h"
#include "app/sync/x17d_application_activation.h"

namespace hvl {
namespace {

bool tableExists(SQLite::Database& db, const char* name) {
  SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  query.bind(1, name);
  return query.executeStep();
}

}  // namespace

// The identity table is looked up first because counting in a missing table would throw. With no
// pending row the subquery is NULL, which equals nothing, so the count is 0 and the answer false.
bool X21B15OutboxScan::sentAnything(const X10BPersistentPublication& outbox) {
  std::unique_ptr<SQLite::Database> db = outbox._open();
  if (!X10DArchivedPublication::_archivedMode(*db) || !tableExists(*db, "x21b7_identity")) return false;
  SQLite::Statement bound(
      *db, "SELECT COUNT(*) FROM x21b7_identity WHERE batch_sha256=(SELECT batch_sha256 FROM pending WHERE id=1)");
  bound.executeStep();
  return bound.getColumn(0).getInt64() > 0;
}

// An empty result means that no outbox qualified. A second qualifying one throws, since there
// would be no telling which to resume.
X21B15OutboxScan::Found X21B15OutboxScan::scan(const std::filesystem::path& workspace) {
  Found found;
  for (const std::string& name : platform::listNames(workspace)) {
    if (!text::startsWith(name, X10BPersistentPublication::folderPrefix)) continue;
    need(platform::kindOf(workspace / name) == platform::EntryKind::directory, "Invalid publication directory.");
    X10BPersistentPublication outbox(workspace / name);
    if (!outbox.hasPending() || !sentAnything(outbox)) continue;
    need(!found.receipted, "Pending TEST publication requires recovery before reopening.");
    // Must come before the move below, which leaves `outbox` unfit to be asked.
    found.receiptsComplete = X10DArchivedPublication::archivedOperationsComplete(outbox);
    found.receipted = std::move(outbox);
  }
  return found;
}

std::optional<std::string> X21B15OutboxScan::bindingForTransaction(const X10BPersistentPublication& outbox,
                                                                   const std::filesystem::path& transactionRoot) {
  try {
    // The root is checked before any evidence is read from it; a refusal ends in the catch below
    // as nullopt.
    HvlProductionStorage::requireTransactionRoot(transactionRoot);
    const X17DActivationEvidence evidence = X17DApplicationActivation::readOpenerEvidence(transactionRoot);
    std::unique_ptr<SQLite::Database> db = outbox._open();
    if (!tableExists(*db, "x18b6_activation")) return std::nullopt;
    const Json binding = X18B6OutboxFinalization::_x18b6ReadBinding(*db);
    // A missing or non-string member reads as an empty string, so it fails the comparison with a
    // real digest instead of throwing.
    const auto member = [&](const char* key) {
      const Json value = binding.value(key, Json());
      return value.is_string() ? value.get<std::string>() : std::string();
    };
    // The activation was handed the receipt-validation digest as its manifest.
    if (member("source_sha256") != evidence.sourceSha256 || member("candidate_sha256") != evidence.candidateSha256 ||
        member("receipt_sha256") != evidence.manifestSha256)
      return std::nullopt;
    const std::string digest = member("binding_sha256");
    // An empty digest identifies nothing, so it is treated like a missing binding.
    if (digest.empty()) return std::nullopt;
    return digest;
  } catch (const std::exception&) {
    // Whatever cannot be proven to belong together is refused by the caller.
    return std::nullopt;
  }
}

}  // namespace hvl
