#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"
#include "app/base/thread_scope.h"
#include "app/platform/file_identity.h"
#include "app/publication/publication_batch.h"

namespace SQLite {
class Database;
}

namespace hvl {

namespace fs = std::filesystem;

// Closes a connection that OutboxStore::_open handed out, or, while the run
// keeps connections (OutboxRunCache::KeepConnection), leaves it open with the
// run for the next open of the same store.
struct OutboxConnectionRelease {
  // Uncaught exceptions when the connection was handed out: a connection
  // given back while another one is in flight is closed.
  int exceptions = 0;
  bool keep = true;
  void operator()(SQLite::Database* db) const noexcept;
};
using OutboxConnection = std::unique_ptr<SQLite::Database, OutboxConnectionRelease>;

// The approved baseline of an outbox, re-verified on every read.
struct OutboxState {
  int64_t cursor = 0;
  Json snapshot;
  std::string fingerprint;
};

// Values derived from an outbox during one publication run, each kept with the
// exact inputs it came from and reused only while those inputs are unchanged:
// the store is still opened and guarded, and the rows are still read and
// compared in full on every use; only the rebuilding from identical rows, the
// decoding of an identical payload text, the re-reading of an unchanged chunk
// and the integrity check of a store in a state the run knows sound are
// skipped. Active
// on this thread while a Scope lives (the dispatcher holds one per call);
// without one nothing is cached.
struct OutboxRunCache : ThreadScoped<OutboxRunCache> {
  using FileIdentity = platform::FileIdentity;
  // The rows _pendingBatch read and the batch they gave.
  std::string batchRows;
  std::optional<PublicationBatch> batch;
  bool batchFileBacked = false;
  // The plan of a payload text.
  std::string planPayload;
  std::shared_ptr<const std::vector<Json>> plan;
  // The state row's baseline text, decoded, and the fingerprint it gives in
  // the store's mode.
  std::string stateText;
  bool stateFileBacked = false;
  std::string stateFingerprint;
  std::shared_ptr<const Json> stateSnapshot;
  // The decoded payload of a payload text.
  std::string decodedText;
  std::shared_ptr<const Json> decoded;
  // The store file as the run last knew it sound: its identity and SQLite's
  // change counter, after a full integrity check that nothing overlapped, or
  // after the run's own commit on a connection opened on such a state. An
  // open that finds the store so skips the integrity check; any other state
  // (another writer moves the counter, bytes written around SQLite move the
  // change time) is checked in full.
  struct StoreState {
    std::string file;
    FileIdentity identity;
    uint32_t changeCounter = 0;
    bool operator==(const StoreState&) const = default;
  };
  std::optional<StoreState> soundStore;
  // The store state at which `batchRows` were last read or kept by the run's
  // own commit that wrote none of the batch's tables; in it the rows are not
  // read again.
  std::optional<StoreState> batchStore;
  // Reads of the batch's rows, and rebuilds of the batch from them, while
  // the cache was active.
  int64_t batchReads = 0;
  int64_t batchRebuilds = 0;
  // The connection last opened on the sound state, if the last open was.
  const void* soundConnection = nullptr;
  // Full integrity checks made while the cache was active.
  int64_t integrityChecks = 0;
  // The last chunk read and verified: its file, identity, place and digest.
  std::string chunkFile;
  FileIdentity chunkIdentity;
  int64_t chunkOffset = -1;
  std::string chunkSha256;
  std::shared_ptr<const std::string> chunkBytes;
  // The last connection an operation gave back while the run kept
  // connections, and the store state it left. An open whose guards pass and
  // which finds the store in exactly that state takes it back (SQLite's
  // schema and pages need not be read again); any other open closes it.
  bool keepConnections = false;
  OutboxConnection idleConnection{nullptr, OutboxConnectionRelease{0, false}};
  std::optional<StoreState> idleStore;
  // The connection inside _transaction and its count of changes at BEGIN.
  const void* transactionConnection = nullptr;
  int64_t changesAtBegin = 0;
  // Connections made by _open while the cache was active.
  int64_t connectionsMade = 0;
  // The opens made while the cache was active, and the open in which the
  // media root `mediaRoot` was last guarded on `mediaRootConnection`.
  int64_t opens = 0;
  int64_t mediaRootOpen = -1;
  const void* mediaRootConnection = nullptr;
  std::string mediaRoot;

  // Keeps connections for the life of the object; the kept one is closed at
  // its end.
  class KeepConnections {
   public:
    explicit KeepConnections(OutboxRunCache& cache);
    ~KeepConnections();
    KeepConnections(const KeepConnections&) = delete;
    KeepConnections& operator=(const KeepConnections&) = delete;

   private:
    OutboxRunCache& _cache;
    bool _before;
  };

  // The store file's identity and change counter; none when unreadable.
  static std::optional<StoreState> stateOf(const fs::path& store);
  // The batch's payload decoded (a parse failure carries `message`); reused
  // while a Scope's cache holds the same text.
  static std::shared_ptr<const Json> payloadOf(const PublicationBatch& batch, const char* message);
};

// One outbox folder and its store client.sqlite: the durable home of one
// publication. Making the object checks nothing; every operation opens its
// own connection through _open (folder guard, plain store file, sidecars,
// integrity), uses it synchronously and closes it on every path. No
// unverified state is kept between operations; within one dispatcher call a
// connection given back may be taken again by the next open, after that
// open's guards, while the store is exactly as it was left (see
// OutboxRunCache for what a run may reuse). Writers serialize through BEGIN
// IMMEDIATE.
//
// Store lifecycle (each arrow names the writer):
//   prepared (folder + marker)   -> initialized  [FileBackedOutbox::initializeFileBacked]
//   initialized                  -> pending      [FileBackedOutbox::enqueueFileBacked]
//   pending                      -> bound        [PublicationIdentity::bindPending]
//   bound                        -> archived     [ArchivedPublication, its own file]
//   archived                     -> finalized    [outbox finalization]
// A crash inside any writer leaves the store in the state before or after it:
// SQLite rolls a hot journal back when _open next reads the store. Never call
// _open while a write transaction of the same store is open: the second open
// refuses the live journal as a sidecar.
class OutboxStore {
 public:
  static constexpr const char* storeName = "client.sqlite";
  static constexpr const char* folderPrefix = "TVN_X10B_X21B12_";
  // An outbox folder built here with its marker and store before it moves to
  // its place, or one a start set aside that never held a store.
  static constexpr const char* unplacedPrefix = "TVN_X10B_UNPLACED_";

  explicit OutboxStore(fs::path folder) : _folder(std::move(folder)) {}

  const fs::path& folder() const { return _folder; }

  fs::path _path(std::string_view name) const { return _folder / std::string(name); }
  // The folder guard with the outbox's row.
  void _guard() const;
  // An open, checked connection; the caller owns (and so gives back) it. A
  // `-journal` that SQLite rolls back on the first read is allowed; one that
  // survives that read (or a `-wal`/`-shm`) is "Unexpected database sidecar".
  OutboxConnection _open() const;
  // BEGIN IMMEDIATE, the action, COMMIT; ROLLBACK and rethrow on failure.
  // `name` names the fault points "<name>.before-commit" (after the action)
  // and "<name>.committed".
  static void _transaction(SQLite::Database& db, std::string_view name, const std::function<void()>& action);
  // The same transaction held open between its BEGIN IMMEDIATE and its
  // COMMIT: commit() ends it, and one not committed is rolled back when the
  // object goes. Pinned in place, as the write flag it keeps is watched by
  // SQLite.
  class Transaction {
   public:
    Transaction(SQLite::Database& db, std::string_view name);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

   private:
    void rollBack() noexcept;

    SQLite::Database& _db;
    std::string _point;
    OutboxRunCache* _cache;
    std::string _file;
    std::optional<OutboxRunCache::StoreState> _begun;
    bool _fromSound = false;
    bool _batchWritten = false;
    bool _open = true;
  };
  // The state row, its fingerprint recomputed.
  static OutboxState _state(SQLite::Database& db);
  // The pending batch rebuilt from the stored inputs and verified.
  static PublicationBatch _pendingBatch(SQLite::Database& db);
  // The same, always rebuilt (what _pendingBatch does on a cache miss).
  static PublicationBatch _verifiedPendingBatch(SQLite::Database& db);
  // Called by the writer of the pending batch inside its transaction, after
  // its last write to the batch's tables, with the batch built from exactly
  // the inputs it stored: within a run, a later read that finds these rows
  // takes this batch instead of rebuilding the same one.
  static void _rememberWrittenBatch(SQLite::Database& db, const PublicationBatch& batch);

  int64_t clientCursor() const;
  std::string clientFingerprint() const;
  // A row exists in `pending`; the row itself is not verified.
  bool hasPending() const;
  // The verified pending batch (opens and closes the store).
  PublicationBatch pendingBatch() const;

 private:
  fs::path _folder;
};

namespace outbox_sql {
// Whether the store is file-backed, so the state row carries the file-backed
// fingerprint: x18_file_backed exists (and must then hold exactly row 1).
bool _fileBackedMode(SQLite::Database& db);
// The chunk inventory fingerprint of the batch over x18_chunks, which must
// hold exactly the chunks of the batch's media.
std::string _chunkInventoryFingerprint(SQLite::Database& db, const PublicationBatch& batch);
// x18_chunk_binding names this batch and its current inventory fingerprint.
void _requireChunkBinding(SQLite::Database& db, const PublicationBatch& batch);
}  // namespace outbox_sql

}  // namespace hvl
