#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/publication/outbox_store.h"
#include "app/publication/publication_batch.h"
#include "app/sync/publication_request.h"

namespace SQLite {
class Database;
}

namespace hvl {

// The archived publication of an outbox: the pending batch sent as its plan,
// one request at a time, with one progress record in archived_publication
// (row 1) that says which item is current, where its upload stands and which
// receipts the server gave. The next request is always rebuilt from that
// record, so a restart resends the same request with the same request id, and
// a response is applied only to the request the record asks for.
//
// Progress record (keys in this order): index, phase ("start", "chunk",
// "inspect", "commit", "done"), offset, upload_id, resume, receipts.
//
// Every operation opens the store, works on its own connection and closes it
// on every path; changes run in one BEGIN IMMEDIATE transaction, so the record
// only ever moves by one whole, validated step. Refusals are FormatErrors
// unless a StateError is named.
class ArchivedPublication {
 public:
  static constexpr int64_t chunkBytes = 1048576;
  static constexpr size_t maxPlantBody = 524288;
  static constexpr size_t maxUploadStartBody = 8192;
  static constexpr const char* device = "Hortavel";

  ArchivedPublication() = delete;

  // Where a staged chunk lies: its file in the media ledger, offset and
  // length. Only a hint: whoever reads it ahead hands the bytes to the run's
  // cache, which takes them only after the checks of a real read.
  struct ChunkPlace {
    std::filesystem::path file;
    int64_t offset = 0;
    int64_t length = 0;
  };

  // The plan of the batch ("Empty archived publication" is for the callers
  // that need items).
  static std::vector<Json> _plan(const PublicationBatch& batch);
  // The same plan, shared with the run's cache instead of copied.
  static std::shared_ptr<const std::vector<Json>> _sharedPlan(const PublicationBatch& batch);
  // The table exists and holds a row.
  static bool _archivedMode(SQLite::Database& db);
  // The verified progress record of the batch.
  static Json _progress(SQLite::Database& db, const PublicationBatch& batch);
  static void _validateReceipt(const Json& item, const Json& receipt, int64_t expectedCursor);

  // Every planned request of the pending batch has its recorded response.
  static bool archivedOperationsComplete(const OutboxStore& outbox);

  // Begins the archived publication of a file-backed pending batch, or only
  // re-verifies the record when one exists.
  static void resumeFileBackedPublication(const OutboxStore& outbox);
  static void beginArchivedPublication(const OutboxStore& outbox);
  // The request the record asks for; none once done.
  static std::optional<PublicationRequest> nextArchivedRequest(const OutboxStore& outbox);
  // The same on a store that must hold a pending batch ("No pending
  // publication", a StateError), checked on the request's own connection.
  // `following` gets the chunk the record asks for after this request once
  // its response is recorded, if that is a chunk of the same photograph.
  static std::optional<PublicationRequest> nextPendingRequest(const OutboxStore& outbox,
                                                              std::optional<ChunkPlace>& following);
  // Applies one accepted response to the request that was sent.
  // `beforeCommit` sees the plan and the new record inside the transaction,
  // before its commit.
  using BeforeCommit = std::function<void(const std::vector<Json>& plan, const Json& progress)>;
  static void recordArchivedResponse(const OutboxStore& outbox, const PublicationRequest& sent, const Json& response,
                                     int status, const BeforeCommit& beforeCommit = {});
  // The same recording begun while the request is still on its way: the
  // store opened, its transaction begun and the sent request bound to the
  // record; record() then applies the response and commits. A failure while
  // beginning is kept and raised by record(), where recording the response
  // would have met it; a recording never recorded is rolled back.
  class Recording {
   public:
    Recording(const OutboxStore& outbox, const PublicationRequest& sent);
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    // Once only.
    void record(const Json& response, int status, const BeforeCommit& beforeCommit = {});

   private:
    const PublicationRequest& _sent;
    OutboxConnection _db{nullptr, OutboxConnectionRelease{0, false}};
    // After the connection, so it is rolled back before the connection goes.
    std::optional<OutboxStore::Transaction> _transaction;
    std::optional<PublicationBatch> _batch;
    std::shared_ptr<const std::vector<Json>> _planned;
    Json _record;
    std::exception_ptr _failure;
  };
  // The request `progress` will ask for once committed, built without the
  // store; a chunk's bytes come from `chunk` (none: no request). Only a
  // guess: what is sent is rebuilt from the committed record.
  using PredictedChunk =
      std::function<std::shared_ptr<const std::string>(const Json& item, int64_t offset, int64_t length)>;
  static std::optional<PublicationRequest> predictedRequest(const std::vector<Json>& plan, const Json& progress,
                                                            const PredictedChunk& chunk);
  // The chunk after the chunk `sent` on the same upload, at `offset` with
  // `bytes`, as the record will ask for it once the server confirms `sent`;
  // none unless `offset` follows `sent`. A guess made before the response
  // is in: what is sent is rebuilt from the committed record.
  static std::optional<PublicationRequest> predictedNextChunk(const PublicationRequest& sent, int64_t offset,
                                                              std::shared_ptr<const std::string> bytes);
  // Equal in everything a request's identity is made of.
  static bool _sameRequest(const PublicationRequest& a, const PublicationRequest& b);
  // An interrupted chunk or commit becomes an inspection of the upload.
  static void recoverArchivedRequest(const OutboxStore& outbox);

  // The receipts of the verified record, in plan order.
  static Json archivedReceipts(const OutboxStore& outbox);
};

}  // namespace hvl
