/*
 * Decides from the disk which publication outbox, if there is one, a library start has to deal
 * with. scan opens the store of each matching folder and keeps the one that sentAnything reports
 * as sent; bindingForTransaction then ties an outbox to a transaction root by comparing digests.
 * setAsideEmptyOutboxes has to run before scan when marker-only folders may exist, because scan
 * fails on a folder without a store. Nothing is cached here: each question opens the outbox again.
 */
#include "app/publication/outbox_scan.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/archived_publication.h"
#include "app/publication/folder_guard.h"
#include "app/publication/outbox_finalization.h"
#include "app/sync/generation_activation.h"
#include "app/sync/library_candidate.h"

namespace hvl {
namespace {

bool tableExists(SQLite::Database& db, const char* name) {
  SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  query.bind(1, name);
  return query.executeStep();
}

}  // namespace

bool OutboxScan::sentAnything(const OutboxStore& outbox) {
  OutboxConnection db = outbox._open();
  // The table is looked up first because preparing the query below against a missing table would
  // throw instead of answering false.
  if (!ArchivedPublication::_archivedMode(*db) || !tableExists(*db, "x21b7_identity")) return false;
  // Only the identity row of the current batch counts, so one left by another batch gives 0.
  // Without a pending row the subquery is NULL, which equals nothing, and the answer is false.
  SQLite::Statement bound(
      *db, "SELECT COUNT(*) FROM x21b7_identity WHERE batch_sha256=(SELECT batch_sha256 FROM pending WHERE id=1)");
  bound.executeStep();
  return bound.getColumn(0).getInt64() > 0;
}

std::vector<std::filesystem::path> OutboxScan::setAsideEmptyOutboxes(const std::filesystem::path& workspace) {
  const outbox_sql::FolderKind& kind = outbox_sql::kOutboxFolder;
  std::vector<std::filesystem::path> moved;
  for (const std::string& name : platform::listNames(workspace)) {
    if (!text::startsWith(name, OutboxStore::folderPrefix)) continue;
    const std::filesystem::path dir = workspace / name;
    // A linked or non-folder entry stays where it is; scan applies its own check to it later.
    if (platform::kindOf(dir) != platform::EntryKind::directory || !platform::resolvesToItself(dir)) continue;
    const std::vector<std::string> names = platform::listNames(dir);
    // One extra name beside the marker, such as a store or its journal, makes this false.
    const bool onlyMarker = names.size() == 1 && names.front() == kind.markerName &&
                            HvlProductionStorage::markerHolds(dir / kind.markerName, kind.markerText);
    if (!onlyMarker && !holdsOnlyUnfinishedMarker(dir, kind.markerName, kind.markerText)) continue;
    const std::filesystem::path aside = workspace / (std::string(OutboxStore::unplacedPrefix) + newToken());
    platform::moveNoReplace(dir, aside);
    faultPoint("opener.outbox_set_aside");
    moved.push_back(aside);
  }
  return moved;
}

OutboxScan::Found OutboxScan::scan(const std::filesystem::path& workspace) {
  Found found;
  for (const std::string& name : platform::listNames(workspace)) {
    if (!text::startsWith(name, OutboxStore::folderPrefix)) continue;
    need(platform::kindOf(workspace / name) == platform::EntryKind::directory, "Invalid publication directory.");
    OutboxStore outbox(workspace / name);
    // hasPending has closed its connection before sentAnything opens another.
    if (!outbox.hasPending() || !sentAnything(outbox)) continue;
    // The first sent outbox fills receipted, so a second one throws here whatever the listing
    // order.
    need(!found.receipted, "Pending TEST publication requires recovery before reopening.");
    // Must precede the next line, which moves the outbox away.
    found.receiptsComplete = ArchivedPublication::archivedOperationsComplete(outbox);
    found.receipted = std::move(outbox);
  }
  return found;
}

std::optional<std::string> OutboxScan::bindingForTransaction(const OutboxStore& outbox,
                                                             const std::filesystem::path& transactionRoot) {
  try {
    HvlProductionStorage::requireTransactionRoot(transactionRoot);
    const ActivationEvidence evidence = GenerationActivation::readOpenerEvidence(transactionRoot);
    OutboxConnection db = outbox._open();
    // An outbox whose activation was never bound has no such table.
    if (!tableExists(*db, "x18b6_activation")) return std::nullopt;
    const Json binding = OutboxFinalization::_readBinding(*db);
    // A missing or non-text member reads as empty text.
    const auto member = [&](const char* key) {
      const Json value = binding.value(key, Json());
      return value.is_string() ? value.get<std::string>() : std::string();
    };
    // The activation was handed the receipt-validation digest as its manifest.
    if (member("source_sha256") != evidence.sourceSha256 || member("candidate_sha256") != evidence.candidateSha256 ||
        member("receipt_sha256") != evidence.manifestSha256)
      return std::nullopt;
    const std::string digest = member("binding_sha256");
    if (digest.empty()) return std::nullopt;
    return digest;
  } catch (const std::exception&) {
    // Whatever cannot be proven to belong together is refused by the caller.
    return std::nullopt;
  }
}

}  // namespace hvl
