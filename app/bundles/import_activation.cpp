/*
 * Ties an approved import to one digest and swaps the merged copy in for the live library if the
 * digest, the fingerprints and the files on disk still agree. Activation recomputes the digest,
 * inspects the bundle again and fingerprints the backup and the merged copy before it hands the
 * latter to GenerationActivation. The server's revisions and sync state are read from the live
 * library, from the merged copy and from the live library after the swap, and must be equal each
 * time, since a local import may not alter them. These checks depend on their order, with the
 * refusals placed before the swap wherever possible.
 */
#include "app/bundles/import_activation.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/bundles/bundle_rows.h"
#include "app/core/sql_row.h"
#include "app/core/storage.h"
#include "app/sync/generation_activation.h"

namespace hvl {
namespace fs = std::filesystem;

namespace {

// Tries the stored types one by one; what is left is SQL NULL, which becomes a JSON null and so
// stays distinct from an empty text.
Json valueOf(const SqlValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* t = std::get_if<std::string>(&value)) return *t;
  if (const auto* b = std::get_if<SqlBlob>(&value)) return b->bytes;
  return nullptr;
}

// The rows of a query as JSON objects, columns in table order.
Json rowsOf(SQLite::Database& db, const char* sql) {
  Json rows = Json::array();
  SQLite::Statement read(db, sql);
  while (read.executeStep()) {
    const SqlRow row = SqlRow::read(read);
    Json object = Json::object();
    for (size_t i = 0; i < row.size(); ++i) object[row.name(i)] = valueOf(row.value(i));
    rows.push_back(std::move(object));
  }
  return rows;
}

// A snapshot for comparison: whole tables are kept as JSON text, so one string comparison covers
// each row and column, including columns this code does not know by name.
struct ServerEvidence {
  std::string revisions;
  std::string state;
  int64_t cursor = 0;
  std::string evidence;  // x13_sync_state.evidence_sha256
  // Photographs a download admitted for local viewing while their attribution
  // awaits review. An import carries them over as they are.
  std::string reviews;
  int64_t reviewCount = 0;
};

ServerEvidence readEvidence(SQLite::Database& db, const char* unavailable) {
  ServerEvidence evidence;
  // The fixed order makes equal tables give equal text, wherever SQLite happens to store the rows.
  evidence.revisions = jsonText(rowsOf(db, "SELECT * FROM x13_server_revisions ORDER BY plant_id"));
  const Json state = rowsOf(db, "SELECT * FROM x13_sync_state");
  // Exactly one state row with an integer cursor is required; an empty table or a second row is
  // refused with the caller's sentence.
  needFormat(state.size() == 1 && state[0].contains("cursor") && state[0]["cursor"].is_number_integer(), unavailable);
  evidence.cursor = state[0]["cursor"].get<int64_t>();
  // A missing or NULL column leaves the field empty and is not an error.
  if (state[0].contains("evidence_sha256") && state[0]["evidence_sha256"].is_string())
    evidence.evidence = state[0]["evidence_sha256"].get<std::string>();
  evidence.state = jsonText(state);
  // The review table is optional. When it is absent the text stays empty, while a table without
  // rows gives "[]", so the two cases compare as different.
  SQLite::Statement table(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='x21b15_local_photo_review'");
  if (table.executeStep()) {
    const Json reviews = rowsOf(db, "SELECT * FROM x21b15_local_photo_review ORDER BY photo_id");
    evidence.reviews = jsonText(reviews);
    evidence.reviewCount = int64_t(reviews.size());
  }
  return evidence;
}

// The reads run inside one storage operation on the live connection, while the merged copy is read
// through a connection of its own.
ServerEvidence liveEvidence(PlantStorage& storage, const char* unavailable) {
  return storage._operation([&] { return readEvidence(storage.db(), unavailable); });
}

}  // namespace

// Hashes what the approval covers: the bundle, the three fingerprints, the approved ids and each
// photograph. A change in one of them gives another digest, and activation compares it with the
// digest it was handed.
std::string ImportActivation::disposableImportBinding(const PreparedImport& prepared) {
  Json binding = Json::object();
  binding["format"] = "TVN_X18C8_LOCAL_IMPORT_V1";
  binding["production_authorized"] = false;
  binding["manifest_sha256"] = prepared.preview.manifestSha256;
  binding["source_sha256"] = prepared.imported.sourceFingerprint;
  binding["backup_sha256"] = prepared.backup.candidateFingerprint;
  binding["candidate_sha256"] = prepared.imported.candidateFingerprint;
  // A set is already in ascending byte order, which is code-unit order for these ids.
  Json ids = Json::array();
  for (const std::string& id : prepared.approvedIds) ids.push_back(id);
  binding["approved_overwrite_ids"] = std::move(ids);
  Json photographs = Json::array();
  // Photographs are listed in the order of the preview, so that order is part of the digest too.
  for (const FileImportPhoto& photo : prepared.preview.photos) {
    Json entry = Json::object();
    entry["id"] = photo.photo.id();
    entry["sha256"] = photo.sha256;
    entry["bytes"] = photo.bytes;
    photographs.push_back(std::move(entry));
  }
  binding["photographs"] = std::move(photographs);
  return sha256Hex(jsonText(binding));
}

SwapRecoveryResult ImportActivation::activateDisposablePreparedImport(PlantStorage& storage,
                                                                      const std::string& bindingSha256,
                                                                      const std::string& candidateFingerprint,
                                                                      const std::string& sourceFingerprint,
                                                                      const PreparedImport& prepared) {
  using I = FileBackedImport;
  I::_importGuard(storage.root(), large_import::kLibraryPrefix, large_import::kLibraryMarker,
                  large_import::kLibraryText);
  // With live fingerprint S and merged fingerprint C, both copies must name S as their source, the
  // backup's own fingerprint must also be S because it is an unaltered copy, and the merged copy's
  // must be C.
  needFormat(disposableImportBinding(prepared) == bindingSha256 &&
                 prepared.imported.sourceFingerprint == sourceFingerprint &&
                 prepared.backup.sourceFingerprint == sourceFingerprint &&
                 prepared.backup.candidateFingerprint == sourceFingerprint &&
                 prepared.imported.candidateFingerprint == candidateFingerprint,
             "Approved import binding differs");
  // The returned preview is not needed; the call is made for its refusals.
  I::_reinspect(storage, prepared.preview, "Import evidence changed after approval", "Approved import media changed");
  // The check above compared recorded values; this one computes both fingerprints again from the
  // folders on disk.
  needFormat(
      ImportedGeneration::fingerprintDisposableImportedCandidate(storage, prepared.backup).candidateFingerprint ==
              sourceFingerprint &&
          ImportedGeneration::fingerprintDisposableImportedCandidate(storage, prepared.imported).candidateFingerprint ==
              candidateFingerprint,
      "Imported or backup generation changed");

  const ServerEvidence before = liveEvidence(storage, "Existing synchronization cursor unavailable");
  {
    // Opened read-only, since a write would change the candidate whose fingerprint was just
    // confirmed.
    SQLite::Database copy((prepared.imported.directory / "plants.sqlite").string(),
                          SQLite::OPEN_READONLY | SQLite::OPEN_NOFOLLOW);
    const ServerEvidence merged = readEvidence(copy, "Import changed acknowledged server evidence");
    needFormat(merged.revisions == before.revisions && merged.state == before.state,
               "Import changed acknowledged server evidence");
    // Compares the full review rows, so an altered row is refused even when the count is the same.
    needFormat(merged.reviews == before.reviews, "Candidate legacy photograph review count differs");
    needFormat(bundle::databaseSound(copy), "Imported activation candidate integrity differs");
  }
  // Fingerprinted once more after the block has closed its connection, to catch a change made
  // while the copy was being read.
  needFormat(
      ImportedGeneration::fingerprintDisposableImportedCandidate(storage, prepared.imported).candidateFingerprint ==
          candidateFingerprint,
      "Imported candidate changed during verification");

  ReconciledCandidate candidate;
  candidate.directory = prepared.imported.directory;
  candidate.sourceFingerprint = sourceFingerprint;
  candidate.candidateFingerprint = candidateFingerprint;
  // This field carries the binding digest, not the hash of the bundle's manifest; the same digest
  // is passed to the activation below.
  candidate.manifestSha256 = bindingSha256;
  candidate.cursor = before.cursor;
  // The review rows came with the copy of the live library, which already
  // shows those photographs locally: the import adds no new approval.
  candidate.legacyPhotoReviewCount = before.reviewCount;
  // The committed library must hold the very sync state it held before.
  ActivationOptions options;
  // Set only when the live library already held such rows, a number the comparison above found
  // equal in the copy.
  options.approveLegacyPhotosForLocalViewing = before.reviewCount > 0;
  options.localImportSyncState = std::make_pair(before.cursor, before.evidence);
  const SwapRecoveryResult result = GenerationActivation::activateDisposableApplication(
      storage, candidateFingerprint, bindingSha256, sourceFingerprint, candidate, options);

  // Read again from the storage after the swap, so this looks at the library now in use and not at
  // the candidate folder.
  const ServerEvidence after = liveEvidence(storage, "Import activation changed server evidence");
  needFormat(after.revisions == before.revisions && after.state == before.state,
             "Import activation changed server evidence");
  return result;
}

}  // namespace hvl
