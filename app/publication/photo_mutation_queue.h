#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/base/json.h"
#include "app/base/time.h"

namespace SQLite {
class Database;
}

namespace hvl {

// The named values of a replacement. A deletion leaves them all unset; a
// media path given with a deletion is refused.
struct PhotoMutationMedia {
  std::optional<std::string> mediaPath;
  std::optional<std::string> fileName;
  std::optional<std::string> digest;
  std::optional<int64_t> bytes;
  std::optional<std::string> citation;
  std::optional<std::string> credit;
  std::optional<std::string> source;
  std::optional<std::string> device;
};

// The durable queue of approved photograph deletions and replacements, one
// row per mutation in `mutation_queue.sqlite` of the mutation folder. Rows
// are never deleted; their request id stays the same through every retry.
// The queue uses a connection its owner opened and closes.
//
// Row states and what moves them:
//   (none) --enqueue--> pending --acknowledge--> acknowledged --reconcile--> reconciled
//   pending --rememberUpload--> pending with upload_id (set once, never replaced)
//   conflict: written by no operation; never sent or acknowledged.
// Invariants the callers rely on:
//   (1) every write is one statement or enqueue's IMMEDIATE transaction, so
//       a cut leaves each row in one of the states above;
//   (2) while a row is not reconciled its photograph gets no other mutation
//       (enqueue's check, backed by the partial unique index).
class PhotoMutationQueue {
 public:
  static constexpr int64_t maxReplacementBytes = 52428800;

  // `folder` is the mutation folder that holds the database; every
  // replacement copy must lie directly in it.
  PhotoMutationQueue(SQLite::Database& db, std::filesystem::path folder, const Clock* clock = nullptr);

  // The library folder's sibling: its path with "_phase6_mutations" appended.
  static std::filesystem::path folderFor(const std::filesystem::path& libraryRoot);
  // Opens (creating when missing) the queue database of a library: the
  // folder must be a real directory and the database a file when present.
  static std::unique_ptr<SQLite::Database> openDatabase(const std::filesystem::path& libraryRoot);
  // For the apply's finalization: none when the folder or the database does
  // not exist; kinds are checked as openDatabase checks them.
  static std::unique_ptr<SQLite::Database> openExisting(const std::filesystem::path& libraryRoot);
  static void createSchema(SQLite::Database& db);

  const std::filesystem::path& folder() const { return _folder; }

  void enqueue(const std::string& actor, int64_t expectedRevision, const std::string& operation,
               const std::string& photoId, const std::string& plantId, const std::string& requestId,
               const PhotoMutationMedia& media = {});

  // Rows as objects of column name to value (null for SQL NULL).
  Json record(const std::string& requestId, const std::string& actor) const;
  Json _record(const std::string& requestId) const;
  Json outstanding(const std::string& actor) const;
  // Every account's acknowledged rows, ordered as `outstanding` orders.
  Json acknowledged() const;

  void rememberUpload(const std::string& requestId, const std::string& actor, const std::string& uploadId);
  void verifyReplacementMedia(const std::string& requestId, const std::string& actor) const;
  // Checks a copy against the expected size and digest.
  void _verifyMedia(const std::string& path, const std::string& digest, int64_t bytes) const;

  void acknowledge(const std::string& requestId, const std::string& actor, const Json& receipt);

  // Marks an acknowledged mutation reconciled once the applied library
  // proves it; `operation` is the change feed's "delete" or "update".
  void reconcile(const std::string& requestId, const std::string& actor, int64_t appliedCursor, int64_t seq,
                 const std::string& operation, int64_t revision, const std::string& photoId, bool present,
                 const std::string& plantId, const std::optional<std::string>& observedDigest = std::nullopt,
                 const std::optional<int64_t>& observedBytes = std::nullopt);
  // For a row whose own change a later change within the cursor superseded:
  // the acknowledgement and the change are checked, the photograph's present
  // state is not (it reflects the later change).
  void reconcileSuperseded(const std::string& requestId, const std::string& actor, int64_t appliedCursor, int64_t seq,
                           const std::string& operation, int64_t revision, const std::string& photoId,
                           const std::string& plantId);

  // Writes the replacement copy named by the request id and the extension
  // (".jpg", ".jpeg" or ".png") exclusively into the folder; its path.
  std::filesystem::path writeReplacementCopy(const std::string& requestId, const std::string& extension,
                                             const std::string& bytes) const;

  Micros _now() const;

  static bool _validRequestId(const std::string& text);
  static bool _validId(const std::string& text);

 private:
  Json _acknowledgedRow(const std::string& requestId, const std::string& actor, int64_t appliedCursor, int64_t seq,
                        const std::string& operation, int64_t revision, const std::string& photoId,
                        const std::string& plantId) const;
  void _markReconciled(const std::string& requestId, const Json& row);

  SQLite::Database& _db;
  std::filesystem::path _folder;
  const Clock* _clock;
};

}  // namespace hvl
