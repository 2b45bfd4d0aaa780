/*
 * Ties the batch waiting in an outbox to one library folder, device and inspection digest, as a
 * row of x21b7_identity keyed by batch digest. Binding has to succeed first: the later check looks
 * up the row for the digest found in pending row 1 and hands that digest back only when all three
 * values match. A row left by an earlier batch therefore cannot vouch for the current one.
 */
#include "app/publication/publication_identity.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/platform/fs.h"
#include "app/publication/folder_guard.h"
#include "app/publication/outbox_schema.h"

namespace hvl {

std::string PublicationIdentity::_pendingDigest(SQLite::Database& db) {
  const char* invalid = "A valid pending publication is required";
  // The table is tested first because preparing the SELECT on a store without it would throw an
  // SQLite error instead of this refusal.
  needFormat(outbox_sql::hasTable(db, "pending"), invalid);
  SQLite::Statement row(db, "SELECT batch_sha256 FROM pending WHERE id=1");
  needFormat(row.executeStep() && row.getColumn(0).isText() && isDigest(row.getColumn(0).getString()), invalid);
  return row.getColumn(0).getString();
}

void PublicationIdentity::bindPending(const OutboxStore& outbox, const fs::path& library,
                                      const std::string& batchSha256, const std::string& deviceId,
                                      const std::string& inspectionSha256) {
  outbox_sql::_root(library, outbox_sql::kLibraryFolder);
  const size_t deviceLength = text::utf16Length(deviceId);
  // Length counts UTF-16 units, so a character outside the basic plane uses two of the 256.
  needFormat(isDigest(batchSha256) && isDigest(inspectionSha256) && deviceLength >= 1 && deviceLength <= 256,
             "Invalid publication binding identity");
  const std::string root = platform::absoluteNormal(library).string();

  auto db = outbox._open();
  // The checks and the insert share one transaction, so the pending row cannot be swapped between
  // the comparison and the write.
  OutboxStore::_transaction(*db, "outbox.bind", [&] {
    needFormat(_pendingDigest(*db) == batchSha256, "Approved pending batch differs");
    db->exec(outbox_sql::kIdentityTable);
    // Rows of earlier batches count too: one naming another folder or device blocks the bind,
    // while an empty table lets the first bind set the owner.
    SQLite::Statement owners(*db, "SELECT DISTINCT application_root,device_id FROM x21b7_identity");
    while (owners.executeStep())
      needFormat(
          platform::samePath(owners.getColumn(0).getString(), library) && owners.getColumn(1).getString() == deviceId,
          "Outbox belongs to another application");
    SQLite::Statement bound(*db, "SELECT inspection_sha256 FROM x21b7_identity WHERE batch_sha256=?");
    bound.bind(1, batchSha256);
    int rows = 0;
    bool same = false;
    while (bound.executeStep()) {
      ++rows;
      same = bound.getColumn(0).getString() == inspectionSha256;
    }
    // Binding again with the same inspection succeeds without writing, so a caller can repeat it;
    // another inspection for the same batch is refused.
    if (rows > 0) {
      needFormat(rows == 1 && same, "Pending batch inspection approval differs");
      return;
    }
    SQLite::Statement insert(*db,
                             "INSERT INTO x21b7_identity(batch_sha256,application_root,device_id,inspection_sha256) "
                             "VALUES(?,?,?,?)");
    insert.bind(1, batchSha256);
    insert.bind(2, root);
    insert.bind(3, deviceId);
    insert.bind(4, inspectionSha256);
    insert.exec();
  });
}

std::string PublicationIdentity::requireBoundIdentity(const OutboxStore& outbox, const fs::path& library,
                                                      const std::string& deviceId,
                                                      const std::string& inspectionSha256) {
  needFormat(isDigest(inspectionSha256) && !deviceId.empty(), "Invalid pending identity approval");
  auto db = outbox._open();
  const char* unapproved = "Pending publication identity has not been approved";
  needFormat(outbox_sql::hasTable(*db, "x21b7_identity"), unapproved);
  const std::string digest = _pendingDigest(*db);
  SQLite::Statement rows(
      *db, "SELECT application_root,device_id,inspection_sha256 FROM x21b7_identity WHERE batch_sha256=?");
  rows.bind(1, digest);
  int found = 0;
  bool same = false;
  while (rows.executeStep()) {
    ++found;
    same = platform::samePath(rows.getColumn(0).getString(), library) && rows.getColumn(1).getString() == deviceId &&
           rows.getColumn(2).getString() == inspectionSha256;
  }
  // The count is tested first because `same` is also false when no row was read: no row means
  // unapproved, a mismatching row means a different identity.
  needFormat(found == 1, unapproved);
  needFormat(same, "Pending publication identity differs");
  return digest;
}

std::string PublicationIdentity::pendingBatchFingerprint(const OutboxStore& outbox) {
  auto db = outbox._open();
  return _pendingDigest(*db);
}

}  // namespace hvl
