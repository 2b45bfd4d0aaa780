/*
 * Keeps a pending publication in SQLite beside digests of its photographs' chunks, so that an
 * upload can be checked piece by piece against what was queued. Initialization writes the baseline
 * state and an empty media root; enqueue then fills in the root, the chunk rows, their binding and
 * the pending row in one transaction. Reading the pending row rebuilds the batch from the stored
 * state and compares it with the stored payload. Chunk reads find the folder through the recorded
 * root and compare the bytes with their row. Within a run, OutboxRunCache carries the folder check
 * and the last verified chunk from one call to the next.
 */
#include "app/publication/file_backed_outbox.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/publication/batch_builder.h"
#include "app/publication/folder_guard.h"
#include "app/publication/media_ledger.h"
#include "app/publication/outbox_schema.h"
#include "app/publication/publication_plan.h"
#include "app/publication/staged_file.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/revision_sync_stage.h"

namespace hvl {

namespace {

// Compares the offset with bytes minus length, because offset plus length could overflow for a
// huge offset. For a photograph of 2500000 bytes the last chunk has offset 2097152 and length
// 402848: 2097152 <= 2500000 - 402848 holds exactly, and a length one larger is refused.
void requireChunkBounds(const Json& item, int64_t offset, int64_t length) {
  const Json* itemBytes = jsonMember(item, "bytes");
  const bool inBounds = itemBytes && itemBytes->is_number_integer() && offset >= 0 && length >= 1 &&
                        length <= FileBackedOutbox::chunkBytes && offset <= itemBytes->get<int64_t>() - length;
  needFormat(inBounds, "Invalid staged media chunk bounds");
}

// An absent member or a number not stored as an integer counts as different, so two missing sizes
// never pass as equal.
bool sameInteger(const Json* a, const Json* b) {
  return a && b && a->is_number_integer() && b->is_number_integer() && a->get<int64_t>() == b->get<int64_t>();
}

}  // namespace

void FileBackedOutbox::initializeFileBacked(const OutboxStore& outbox, const std::string& fingerprint,
                                            const Json& snapshot, int64_t cursor) {
  outbox._guard();
  // The fingerprint is recomputed from the snapshot before anything touches the disk, so a refused
  // baseline leaves no store file behind.
  needFormat(cursor >= 0 && PublicationSnapshot::fileBackedSnapshotFingerprint(snapshot) == fingerprint,
             "Approved application baseline differs");
  const fs::path store = outbox._path(OutboxStore::storeName);
  needFormat(platform::isAbsent(store), "Existing client store must be preserved");
  // Has to come before the open below: SQLite pairs sidecars with a database by name and could
  // take a leftover one as belonging to the new store.
  outbox_sql::_noSidecars(store);

  SQLite::Database db(store.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // With a rollback journal that is deleted on commit, no -wal or -shm file lies beside the store;
  // FULL makes SQLite sync at the critical moments of a commit.
  db.exec("PRAGMA journal_mode=DELETE");
  db.exec("PRAGMA synchronous=FULL");
  OutboxStore::_transaction(db, "outbox.initialize", [&] {
    outbox_sql::createFileBackedSchema(db);
    SQLite::Statement state(db, "INSERT INTO state(id,cursor,snapshot,fingerprint) VALUES(1,?,?,?)");
    state.bind(1, cursor);
    state.bind(2, jsonText(snapshot));
    state.bind(3, fingerprint);
    state.exec();
    // The empty root means that nothing was enqueued yet. _mediaRootOf refuses it, so no chunk can
    // be read before enqueueFileBacked has set a folder.
    db.exec("INSERT INTO x18_file_backed(id,media_root) VALUES(1,'')");
  });
}

// Folder and target are checked first, without the store; what depends on the stored state runs
// inside the transaction. An exception from any step there undoes the chunk rows, binding, root
// and pending row together.
std::string FileBackedOutbox::enqueueFileBacked(const OutboxStore& outbox, const std::string& fingerprint,
                                                const Json& target, const Json& media, const fs::path& ledger) {
  outbox._guard();
  outbox_sql::_root(ledger, outbox_sql::kMediaLedgerFolder);
  outbox_sql::_plainDirectory(ledger / "media");
  needFormat(PublicationSnapshot::fileBackedSnapshotFingerprint(target) == fingerprint,
             "Approved local snapshot differs");
  // The publication ends by staging the server's snapshot, which holds no
  // more than this; a larger target could never be confirmed.
  needFormat(int64_t(target.at("plants").size()) <= RevisionSyncStage::maxPlants &&
                 int64_t(target.at("photos").size()) <= RevisionSyncStage::maxPhotos,
             "Publication target exceeds what a server snapshot can hold");

  // The batch is built from the target as it is stored, so it is the one a
  // later read rebuilds from the row.
  const std::string targetText = jsonText(target);
  const Json storedTarget = parseJson(targetText, "Invalid JSON object");

  auto db = outbox._open();
  std::string batchSha256;
  OutboxStore::_transaction(*db, "outbox.enqueue", [&] {
    needFormat(!db->execAndGet("SELECT EXISTS(SELECT 1 FROM pending)").getInt(), "Existing pending publication");
    // Read inside the transaction, so the batch is built on the same state that the pending row is
    // committed beside.
    const OutboxState state = OutboxStore::_state(*db);
    const PublicationBatch batch =
        BatchBuilder::prepareFileBacked(state.fingerprint, state.snapshot, state.cursor, storedTarget, media);
    // Each photograph must lie in the ledger under its digest with the approved size before its
    // chunks are recorded; the content itself is checked in _recordChunkDigests.
    for (const auto& item : media.items()) {
      const Json& digest = item.value().at("sha256");
      needFormat(isDigest(digest), "Invalid staged digest");
      const fs::path file = ledger / "media" / digest.get<std::string>();
      outbox_sql::_plainFile(file);
      needFormat(platform::regularFileSize(file) == item.value().at("bytes").get<uint64_t>(),
                 "Approved staged publication media size differs");
      _recordChunkDigests(*db, file, digest.get<std::string>());
    }
    faultPoint("outbox.enqueue.chunks-recorded");
    SQLite::Statement binding(*db, "INSERT INTO x18_chunk_binding(id,batch_sha256,inventory_sha256) VALUES(1,?,?)");
    binding.bind(1, batch.batchSha256());
    // Computed after the loop, when the chunk rows of this batch are in the database. _readPending
    // later checks the binding through _requireChunkBinding.
    binding.bind(2, outbox_sql::_chunkInventoryFingerprint(*db, batch));
    binding.exec();
    PublicationPlan::plan(batch);
    SQLite::Statement root(*db, "UPDATE x18_file_backed SET media_root=? WHERE id=1");
    // Stored as an absolute path, so later reads do not depend on the working directory of the
    // process that enqueued.
    root.bind(1, platform::absoluteNormal(ledger).string());
    root.exec();
    const auto decoded = OutboxRunCache::payloadOf(batch, "Expected publication JSON object");
    const Json& payload = *decoded;
    needFormat(payload.is_object(), "Expected publication JSON object");
    SQLite::Statement pending(
        *db, "INSERT INTO pending(id,batch_sha256,payload,target_snapshot,media_json) VALUES(1,?,?,?,?)");
    pending.bind(1, batch.batchSha256());
    pending.bind(2, batch.payload());
    pending.bind(3, targetText);
    // The media map is taken from the batch's own payload, not from the argument, since
    // _readPending feeds this column back into the builder and compares it with the rebuilt
    // payload.
    pending.bind(4, jsonText(payload.at("media")));
    pending.exec();
    OutboxStore::_rememberWrittenBatch(*db, batch);
    batchSha256 = batch.batchSha256();
  });
  return batchSha256;
}

void FileBackedOutbox::_recordChunkDigests(SQLite::Database& db, const fs::path& file, const std::string& digest) {
  outbox_sql::_plainFile(file);
  const auto size = platform::regularFileSize(file);
  needFormat(size && *size >= 1 && *size <= uint64_t(maxPhotoBytes), "Invalid staged photograph size");
  // The same digest may have rows from an earlier enqueue. They go first, because _readChunk
  // accepts exactly one row for a digest and offset.
  SQLite::Statement clear(db, "DELETE FROM x18_chunks WHERE digest=?");
  clear.bind(1, digest);
  clear.exec();

  SQLite::Statement insert(db, "INSERT INTO x18_chunks(digest,offset,bytes,chunk_sha256) VALUES(?,?,?,?)");
  // The ledger that has just read the copy back vouches for its chunks while the copy is provably unchanged.
  if (const auto known =
          MediaLedger::active() ? MediaLedger::active()->verifiedChunks(file, digest, chunkBytes) : std::nullopt) {
    // Chunks are full except perhaps the last: 2500000 bytes give offsets 0, 1048576 and 2097152
    // with lengths 1048576, 1048576 and 402848. The digests come in the same order, so the index
    // alone gives the offset.
    for (size_t i = 0; i < known->size(); ++i) {
      const int64_t offset = int64_t(i) * chunkBytes;
      insert.bind(1, digest);
      insert.bind(2, offset);
      insert.bind(3, std::min<int64_t>(chunkBytes, int64_t(*size) - offset));
      insert.bind(4, (*known)[i]);
      insert.exec();
      insert.reset();
    }
    // The row lengths were derived from the size read at the start, so the file must still have
    // that size.
    needFormat(platform::regularFileSize(file) == size, "Staged whole-file checksum differs");
    return;
  }
  StagedFile staged(file);
  Sha256 whole;
  // A file of one chunk is hashed once: its chunk digest is its whole digest.
  const bool oneChunk = int64_t(*size) <= chunkBytes;
  std::string wholeDigest;
  // Holds one chunk in memory at a time and feeds the same bytes to the chunk digest and the whole
  // digest, so both describe a single read of the file.
  for (int64_t offset = 0; offset < int64_t(*size);) {
    const int64_t length = std::min<int64_t>(chunkBytes, int64_t(*size) - offset);
    const std::string chunk = staged.read(size_t(length));
    needFormat(int64_t(chunk.size()) == length, "Incomplete staged media while recording chunks");
    std::string chunkDigest = sha256Hex(chunk);
    if (oneChunk)
      wholeDigest = chunkDigest;
    else
      whole.update(chunk);
    insert.bind(1, digest);
    insert.bind(2, offset);
    insert.bind(3, length);
    insert.bind(4, chunkDigest);
    insert.exec();
    insert.reset();
    offset += length;
  }
  // One more byte is asked for after the expected end; getting it means the file became longer
  // than the size the rows were made from.
  needFormat(staged.read(1).empty(), "Staged photograph grew during verification");
  if (!oneChunk) wholeDigest = whole.finishHex();
  // The rows are already inserted when this check runs. A mismatch throws, and the caller's
  // transaction takes them back.
  needFormat(wholeDigest == digest && platform::regularFileSize(file) == size, "Staged whole-file checksum differs");
}

// Trusts the row only as input: the batch is built again from state, target and media, and both
// its digest and its payload text must equal the stored ones. A state that moved on since the
// enqueue therefore shows up as a difference here.
PublicationBatch FileBackedOutbox::_readPending(SQLite::Database& db, const OutboxState& state,
                                                const Json& pendingRow) {
  // Called for its checks alone; a pending batch without a usable media folder is refused before
  // any parsing.
  _mediaRootOf(db);
  const Json media = parseJson(pendingRow.at("media_json").get<std::string>(), "Invalid JSON object");
  outbox_sql::_map(media);
  for (const auto& item : media.items()) outbox_sql::_map(item.value());
  const Json target = parseJson(pendingRow.at("target_snapshot").get<std::string>(), "Invalid JSON object");
  outbox_sql::_map(target);
  PublicationBatch batch =
      BatchBuilder::prepareFileBacked(state.fingerprint, state.snapshot, state.cursor, target, media);
  const Json payload = parseJson(batch.payload());
  needFormat(batch.batchSha256() == pendingRow.at("batch_sha256") && batch.payload() == pendingRow.at("payload") &&
                 outbox_sql::_sameJson(payload.at("media"), media),
             "Pending file-backed payload differs");
  outbox_sql::_requireChunkBinding(db, batch);
  return batch;
}

fs::path FileBackedOutbox::_mediaRootOf(SQLite::Database& db) {
  needFormat(outbox_sql::hasTable(db, "x18_file_backed"), "Missing staged media root");
  SQLite::Statement row(db, "SELECT media_root FROM x18_file_backed WHERE id=1");
  needFormat(row.executeStep() && row.getColumn(0).isText() && !row.getColumn(0).getString().empty(),
             "Missing staged media root");
  const std::string text = row.getColumn(0).getString();
  const fs::path root = text;
  // Guarded once per open: the batch read and the chunk read of one
  // operation name the same folder.
  OutboxRunCache* cache = OutboxRunCache::active();
  // All three must match: the count of opens, the connection and the stored text. A new open,
  // another handle or a changed root makes the guard run again.
  if (cache && cache->mediaRootOpen == cache->opens && cache->mediaRootConnection == db.getHandle() &&
      cache->mediaRoot == text)
    return root;
  // Marked invalid before the guard runs, so that a guard that throws leaves no entry a later call
  // could accept.
  if (cache) cache->mediaRootOpen = -1;
  outbox_sql::_root(root, outbox_sql::kMediaLedgerFolder);
  outbox_sql::_plainDirectory(root / "media");
  if (cache) {
    cache->mediaRootOpen = cache->opens;
    cache->mediaRootConnection = db.getHandle();
    cache->mediaRoot = text;
  }
  return root;
}

fs::path FileBackedOutbox::_mediaFileOf(const fs::path& ledger, const Json& digest) {
  // The digest is checked before it becomes a file name, so other text cannot steer the path out
  // of the media folder.
  needFormat(isDigest(digest), "Invalid staged digest");
  const fs::path file = ledger / "media" / digest.get<std::string>();
  outbox_sql::_plainFile(file);
  return file;
}

std::string FileBackedOutbox::_readChunk(const OutboxStore& outbox, const PublicationBatch& batch, const Json& item,
                                         int64_t offset, int64_t length) {
  // Checked here as well as in the overload, so that bad bounds are refused before the store is
  // opened.
  requireChunkBounds(item, offset, length);
  auto db = outbox._open();
  return *_readChunk(*db, batch, item, offset, length);
}

// The item only names a photograph and a size. The folder comes from the store and the digest from
// the batch's payload; item, payload entry, file size and chunk row must all agree before bytes
// are returned.
std::shared_ptr<const std::string> FileBackedOutbox::_readChunk(SQLite::Database& db, const PublicationBatch& batch,
                                                                const Json& item, int64_t offset, int64_t length) {
  requireChunkBounds(item, offset, length);
  const Json* itemBytes = jsonMember(item, "bytes");
  const fs::path root = _mediaRootOf(db);
  const auto decoded = OutboxRunCache::payloadOf(batch, "Expected publication JSON object");
  const Json& payload = *decoded;
  needFormat(payload.is_object(), "Expected publication JSON object");
  const Json* media = jsonMember(payload, "media");
  const Json* id = jsonMember(item, "id");
  const Json* entry =
      media && id && id->is_string() ? jsonMember(*media, id->get_ref<const std::string&>().c_str()) : nullptr;
  // An unknown id yields the lasting null, which _map refuses, so the lookups below always work on
  // an object.
  const Json& mediaEntry = outbox_sql::_map(entry ? *entry : outbox_sql::_none());
  const Json* digest = jsonMember(mediaEntry, "sha256");
  // A missing digest throws in this call, which is why the comparison below may dereference the
  // pointer.
  const fs::path file = _mediaFileOf(root, digest ? *digest : outbox_sql::_none());
  const Json* entryBytes = jsonMember(mediaEntry, "bytes");
  const Json* itemSha = jsonMember(item, "sha256");
  const bool same = sameInteger(entryBytes, itemBytes) && itemSha && *itemSha == *digest &&
                    platform::regularFileSize(file) == entryBytes->get<uint64_t>();
  needFormat(same, "Staged upload media differs");

  // Looks up the exact offset, so a range that starts inside a chunk finds no row. The length must
  // equal the recorded one too: asking for 1000 bytes at offset 0 of a full chunk fails.
  SQLite::Statement rows(db, "SELECT bytes,chunk_sha256 FROM x18_chunks WHERE digest=? AND offset=?");
  rows.bind(1, digest->get<std::string>());
  rows.bind(2, offset);
  int found = 0;
  bool sized = false;
  std::string recorded;
  while (rows.executeStep()) {
    ++found;
    sized = rows.getColumn(0).getInt64() == length;
    recorded = rows.getColumn(1).getString();
  }

  // A chunk is sent and then rebuilt to bind its response: within a run the
  // second read reuses the verified bytes while the file is the same one,
  // unchanged, and its row still records their digest.
  OutboxRunCache* cache = OutboxRunCache::active();
  // Taken before the read, so that it can be compared with the identity afterwards and a change in
  // between keeps the bytes out of the cache.
  const std::optional<OutboxRunCache::FileIdentity> before = platform::regularFileIdentity(file);
  if (cache && before && *before == cache->chunkIdentity && cache->chunkFile == file.string() &&
      cache->chunkOffset == offset && cache->chunkBytes && int64_t(cache->chunkBytes->size()) == length) {
    needFormat(found == 1 && sized && recorded == cache->chunkSha256, "Staged media chunk integrity differs");
    // The second read is the last one of this chunk in a run: the bytes move
    // out, and a further read goes to the file again.
    cache->chunkOffset = -1;
    return std::move(cache->chunkBytes);
  }
  // The entry is dropped before another chunk is read; a failed read thus leaves nothing to reuse.
  if (cache) cache->chunkOffset = -1;

  StagedFile staged(file);
  auto bytes = std::make_shared<const std::string>(staged.readAt(offset, size_t(length)));
  const std::string sha256 = sha256Hex(*bytes);
  // The digest is computed over the very bytes that are returned, not over a separate read of the
  // file.
  needFormat(int64_t(bytes->size()) == length && found == 1 && sized && recorded == sha256,
             "Staged media chunk integrity differs");
  if (cache && before && platform::regularFileIdentity(file) == before) {
    cache->chunkFile = file.string();
    cache->chunkIdentity = *before;
    cache->chunkOffset = offset;
    cache->chunkSha256 = sha256;
    cache->chunkBytes = bytes;
  }
  return bytes;
}

}  // namespace hvl
