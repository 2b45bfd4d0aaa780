#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/base/json.h"
#include "app/publication/r19_k3_x10b_database_outbox.h"

namespace hvl {

// The file-backed writers and readers of an outbox: store creation, enqueue of
// the one pending batch with the 1 MiB chunk digests of its staged
// photographs, and verified chunk reads for the upload.
class X18FileBackedOutbox {
 public:
  static constexpr int64_t chunkBytes = 1048576;
  static constexpr int64_t maxPhotoBytes = 52428800;

  X18FileBackedOutbox() = delete;

  // Creates client.sqlite for the approved baseline. Refuses an existing
  // store ("Existing client store must be preserved") and any sidecar.
  static void initializeFileBacked(const X10BPersistentPublication& outbox, const std::string& fingerprint,
                                   const Json& snapshot, int64_t cursor);
  // Queues the batch from the state to `target` with the staged media of the
  // ledger folder; returns its batch_sha256. One transaction: a failure
  // leaves the store as it was, chunk rows included.
  static std::string enqueueFileBacked(const X10BPersistentPublication& outbox, const std::string& fingerprint,
                                       const Json& target, const Json& media, const fs::path& ledger);

  // The pending batch of a file-backed store, rebuilt and verified.
  static X10PublicationBatch _x18ReadPending(SQLite::Database& db, const X10BState& state, const Json& pendingRow);
  // The ledger folder recorded for the pending batch, guarded.
  static fs::path _x18MediaRoot(SQLite::Database& db);
  // `length` bytes of the item's staged photograph from `offset`, which must
  // be exactly one recorded chunk.
  static std::string _x18ReadChunk(const X10BPersistentPublication& outbox, const X10PublicationBatch& batch,
                                   const Json& item, int64_t offset, int64_t length);
  // The same on a connection the caller opened through _open for the
  // operation the read is part of.
  static std::string _x18ReadChunk(SQLite::Database& db, const X10PublicationBatch& batch, const Json& item,
                                   int64_t offset, int64_t length);
  // ledger/media/<digest>, a plain file ("Invalid staged digest" for a bad digest).
  static fs::path _x18MediaFile(const fs::path& ledger, const Json& digest);
  // Replaces the digest's x18_chunks rows by one row per chunk of the file;
  // the caller holds the write transaction.
  static void _x18RecordChunkDigests(SQLite::Database& db, const fs::path& file, const std::string& digest);
};

}  // namespace hvl
