#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/base/json.h"
#include "app/publication/x10_publication_batch.h"

namespace SQLite {
class Database;
}

namespace hvl {

namespace fs = std::filesystem;

// The approved baseline of an outbox, re-verified on every read.
struct X10BState {
  int64_t cursor = 0;
  Json snapshot;
  std::string fingerprint;
};

// One outbox folder and its store client.sqlite: the durable home of one
// publication. Making the object checks nothing; every operation opens its
// own connection through _open (folder guard, plain store file, sidecars,
// integrity), uses it synchronously and closes it on every path. Nothing is
// cached between operations. Writers serialize through BEGIN IMMEDIATE.
//
// Store lifecycle (each arrow names the writer):
//   prepared (folder + marker)   -> initialized  [X18FileBackedOutbox::initializeFileBacked]
//   initialized                  -> pending      [X18FileBackedOutbox::enqueueFileBacked]
//   pending                      -> bound        [X21B7DurableIdentity::x21b7BindPending]
//   bound                        -> archived     [X10DArchivedPublication, its own file]
//   archived                     -> finalized    [outbox finalization]
// A crash inside any writer leaves the store in the state before or after it:
// SQLite rolls a hot journal back when _open next reads the store. Never call
// _open while a write transaction of the same store is open: the second open
// refuses the live journal as a sidecar.
class X10BPersistentPublication {
 public:
  static constexpr const char* storeName = "client.sqlite";
  static constexpr const char* folderPrefix = "TVN_X10B_X21B12_";

  explicit X10BPersistentPublication(fs::path folder) : _folder(std::move(folder)) {}

  const fs::path& folder() const { return _folder; }

  fs::path _path(std::string_view name) const { return _folder / std::string(name); }
  // The folder guard with the outbox's row.
  void _guard() const;
  // An open, checked connection; the caller owns (and so closes) it. A
  // `-journal` that SQLite rolls back on the first read is allowed; one that
  // survives that read (or a `-wal`/`-shm`) is "Unexpected database sidecar".
  std::unique_ptr<SQLite::Database> _open() const;
  // BEGIN IMMEDIATE, the action, COMMIT; ROLLBACK and rethrow on failure.
  // `name` names the fault points "<name>.before-commit" (after the action)
  // and "<name>.committed".
  static void _transaction(SQLite::Database& db, std::string_view name, const std::function<void()>& action);
  // The state row, its fingerprint recomputed.
  static X10BState _state(SQLite::Database& db);
  // The pending batch rebuilt from the stored inputs and verified.
  static X10PublicationBatch _pendingBatch(SQLite::Database& db);

  int64_t clientCursor() const;
  std::string clientFingerprint() const;
  // A row exists in `pending`; the row itself is not verified.
  bool hasPending() const;
  // The verified pending batch (opens and closes the store).
  X10PublicationBatch pendingBatch() const;

 private:
  fs::path _folder;
};

namespace x10b {
// The fingerprint the state row must carry: file-backed when the store has
// x18_file_backed (which must then hold exactly row 1), else the inline one.
std::string _x18StateFingerprint(SQLite::Database& db, const Json& snapshot);
// The chunk inventory fingerprint of the batch over x18_chunks, which must
// hold exactly the chunks of the batch's media.
std::string _x18ChunkInventoryFingerprint(SQLite::Database& db, const X10PublicationBatch& batch);
// x18_chunk_binding names this batch and its current inventory fingerprint.
void _x18RequireChunkBinding(SQLite::Database& db, const X10PublicationBatch& batch);
}  // namespace x10b

}  // namespace hvl
