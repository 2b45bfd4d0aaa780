#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/base/json.h"
#include "app/publication/outbox_store.h"

namespace hvl {

// The file-backed writers and readers of an outbox: store creation, enqueue of
// the one pending batch with the 1 MiB chunk digests of its staged
// photographs, and verified chunk reads for the upload.
class FileBackedOutbox {
 public:
  static constexpr int64_t chunkBytes = 1048576;
  static constexpr int64_t maxPhotoBytes = 52428800;

  FileBackedOutbox() = delete;

  // Creates client.sqlite for the approved baseline. Refuses an existing
  // store ("Existing client store must be preserved") and any sidecar.
  static void initializeFileBacked(const OutboxStore& outbox, const std::string& fingerprint, const Json& snapshot,
                                   int64_t cursor);
  // Queues the batch from the state to `target` with the staged media of the
  // ledger folder; returns its batch_sha256. One transaction: a failure
  // leaves the store as it was, chunk rows included.
  static std::string enqueueFileBacked(const OutboxStore& outbox, const std::string& fingerprint, const Json& target,
                                       const Json& media, const fs::path& ledger);

  // The pending batch of a file-backed store, rebuilt and verified.
  static PublicationBatch _readPending(SQLite::Database& db, const OutboxState& state, const Json& pendingRow);
  // The ledger folder recorded for the pending batch, guarded.
  static fs::path _mediaRootOf(SQLite::Database& db);
  // `length` bytes of the item's staged photograph from `offset`, which must
  // be exactly one recorded chunk.
  static std::string _readChunk(const OutboxStore& outbox, const PublicationBatch& batch, const Json& item,
                                int64_t offset, int64_t length);
  // The same on a connection the caller opened through _open for the
  // operation the read is part of; the bytes may be shared with the run's
  // cache.
  static std::shared_ptr<const std::string> _readChunk(SQLite::Database& db, const PublicationBatch& batch,
                                                       const Json& item, int64_t offset, int64_t length);
  // ledger/media/<digest>, a plain file ("Invalid staged digest" for a bad digest).
  static fs::path _mediaFileOf(const fs::path& ledger, const Json& digest);
  // Replaces the digest's x18_chunks rows by one row per chunk of the file;
  // the caller holds the write transaction.
  static void _recordChunkDigests(SQLite::Database& db, const fs::path& file, const std::string& digest);
};

}  // namespace hvl
