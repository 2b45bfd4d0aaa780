#include "app/publication/publication_enqueue.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/base/errors.h"
#include "app/base/on_threads.h"
#include "app/base/serial_thread.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/core/sql_row.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"
#include "app/publication/archived_publication.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/media_ledger.h"
#include "app/publication/outbox_store.h"
#include "app/sync/canonical_rows.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/revision_photo_provenance.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

using R = StageReconciliation;

// One core hashes slower than the disk reads; a few share the library's
// photographs (and the entries' checks) without crowding the machine.
constexpr size_t kHashThreads = 4;

std::string canonical(const Json& value) { return canonicalText(value, CanonicalForm::storage); }

std::vector<SqlRow> readRows(SQLite::Database& db, const char* sql) {
  SQLite::Statement query(db, sql);
  std::shared_ptr<const SqlRow::Names> names;
  std::vector<SqlRow> rows;
  while (query.executeStep()) rows.push_back(SqlRow::read(query, names));
  return rows;
}

// The rows of one table as one text, to prove a second read found the same.
std::string tableText(const std::vector<SqlRow>& rows) {
  std::string out;
  // The rows of one statement share their columns: their order is sorted once.
  CanonicalRowWriter writer;
  for (const SqlRow& row : rows) {
    writer.append(out, row);
    out += '\n';
  }
  return out;
}

struct Tables {
  std::vector<SqlRow> plants;
  std::vector<SqlRow> photos;
  std::vector<SqlRow> revisions;
  std::vector<SqlRow> state;
  std::string text() const {
    return tableText(plants) + "|" + tableText(photos) + "|" + tableText(revisions) + "|" + tableText(state);
  }
};

Tables readTables(SQLite::Database& db) {
  Tables t;
  t.plants = readRows(db, "SELECT * FROM plants ORDER BY id");
  t.photos = readRows(db, "SELECT * FROM photos ORDER BY id");
  t.revisions = readRows(db, "SELECT * FROM x13_server_revisions ORDER BY plant_id");
  t.state = readRows(db, "SELECT * FROM x13_sync_state ORDER BY id");
  return t;
}

const std::string* textOf(const SqlRow& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  return value && std::holds_alternative<std::string>(*value) ? &std::get<std::string>(*value) : nullptr;
}

std::optional<int64_t> integerOf(const SqlRow& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  if (!value || !std::holds_alternative<int64_t>(*value)) return std::nullopt;
  return std::get<int64_t>(*value);
}

Json sqlToJson(const SqlValue* value) {
  if (!value) return nullptr;
  if (std::holds_alternative<std::string>(*value)) return std::get<std::string>(*value);
  if (std::holds_alternative<int64_t>(*value)) return std::get<int64_t>(*value);
  if (std::holds_alternative<double>(*value)) return std::get<double>(*value);
  return nullptr;
}

std::string idOf(const SqlRow& row, const std::string& message) {
  const std::string* id = textOf(row, "id");
  needFormat(id && !id->empty(), message);
  return *id;
}

// The baseline document is what the revision row recorded: the hash covers
// its row form, or the same fields and traits in the local row's own text
// encoding (the library may encode the same objects differently).
bool acknowledged(const Json& document, const SqlRow* local, const std::string& recorded) {
  const Json row = R::_plantRowOf(document);
  if (LibrarySyncRecord::rowHash(row) == recorded) return true;
  if (!local) return false;
  const std::string* fieldsText = textOf(*local, "fields_json");
  const std::string* traitsText = textOf(*local, "traits_json");
  if (!fieldsText || !traitsText) return false;
  const Json fields = parseJson(*fieldsText, "Expected record object");
  const Json traits = parseJson(*traitsText, "Expected record object");
  const Json& plant = document["plant"];
  if (canonical(plant["fields"]) != canonical(fields) || canonical(plant["traits"]) != canonical(traits)) return false;
  Json encoded = row;
  encoded["fields_json"] = *fieldsText;
  encoded["traits_json"] = *traitsText;
  return LibrarySyncRecord::rowHash(encoded) == recorded;
}

// The records of one collection by id, in list order, checked as the
// reconciliation's index checks them; the records are not copied, and an id
// is found without walking the list.
struct RecordsById {
  std::vector<std::pair<const std::string*, const Json*>> inOrder;
  std::unordered_map<std::string_view, const Json*> byId;
  bool contains(const std::string& id) const { return byId.contains(id); }
  const Json& at(const std::string& id) const { return *byId.at(id); }
};

RecordsById indexById(const Json& snapshot, const char* collection) {
  const Json& map = R::_objectOf(snapshot);
  const auto list = map.find(collection);
  needFormat(list != map.end() && list->is_array(), "Missing record collection");
  RecordsById index;
  index.inOrder.reserve(list->size());
  index.byId.reserve(list->size());
  for (const Json& record : *list) {
    R::_objectOf(record);
    const auto id = record.find("id");
    needFormat(id != record.end() && id->is_string() && !id->get_ref<const std::string&>().empty() &&
                   index.byId.emplace(id->get_ref<const std::string&>(), &record).second,
               "Invalid or repeated record identity");
    index.inOrder.emplace_back(&id->get_ref<const std::string&>(), &record);
  }
  return index;
}

// A file's digest as a worker found it, or the failure it met.
struct Hashed {
  std::string sha256;
  std::exception_ptr failure;
  const std::string& get() const {
    if (failure) std::rethrow_exception(failure);
    return sha256;
  }
};

// The digests of the files, hashed on this thread and a few others; a file
// the run's inspections hashed under its present identity is not read again.
// The callers still take them one by one in their own order, each failure
// where its file's turn comes.
std::vector<Hashed> hashAll(const std::vector<fs::path>& files) {
  InspectionCache* run = InspectionCache::active();
  std::vector<Hashed> hashed(files.size());
  const std::vector<std::exception_ptr> failures =
      onThreads(files.size(), kHashThreads, [&](size_t i) { hashed[i].sha256 = MediaLedger::hashFile(files[i], run); });
  for (size_t i = 0; i < files.size(); ++i) hashed[i].failure = failures[i];
  return hashed;
}

// Writes the ledger rows of copied photographs on a thread of its own, one
// after another in the order they were copied, while the next photograph is
// copied: each row is its own durable commit, and the copies need not wait
// for them. The first failure stops it; finish() waits for the rows handed
// over before it and meets that failure, which comes before anything that
// failed later on the caller's side. Without a thread to spare, each row is
// written as it is handed over.
class LedgerRecorder {
 public:
  struct Expected {
    std::string digest;
    int64_t bytes = 0;
    std::string fileName;
  };

  explicit LedgerRecorder(MediaLedger& media) : _media(media) {
    try {
      _thread.emplace();
    } catch (const std::system_error&) {
      // Rows are written as they come, below.
    }
  }
  LedgerRecorder(const LedgerRecorder&) = delete;
  LedgerRecorder& operator=(const LedgerRecorder&) = delete;

  void record(MediaLedger::CopiedMedia copied, Expected expected) {
    if (!_thread) {
      _write(copied, expected);
      return;
    }
    {
      const std::lock_guard lock(_mutex);
      if (_failure) std::rethrow_exception(_failure);
    }
    _thread->post([this, copied = std::move(copied), expected = std::move(expected)] {
      {
        const std::lock_guard lock(_mutex);
        if (_failure) return;
      }
      try {
        _write(copied, expected);
      } catch (...) {
        const std::lock_guard lock(_mutex);
        _failure = std::current_exception();
      }
    });
  }

  // Every row handed over is written, or the first failure is thrown.
  void finish() {
    _thread.reset();
    if (_failure) std::rethrow_exception(_failure);
  }

 private:
  static void _check(const LedgerMedia& staged, const Expected& expected) {
    needFormat(
        staged.digest == expected.digest && staged.bytes == expected.bytes && staged.filename == expected.fileName,
        "Staged photograph identity differs");
  }
  void _write(const MediaLedger::CopiedMedia& copied, const Expected& expected) {
    _check(_media.record(copied), expected);
  }

  MediaLedger& _media;
  std::mutex _mutex;
  std::exception_ptr _failure;
  std::optional<SerialThread> _thread;  // last: ends before what its rows use
};

struct Measured {
  fs::path file;
  int64_t bytes = 0;
  std::string sha256;
};

// `digest` is the file's hashed ahead, if it was.
Measured measure(const fs::path& photos, const std::string& fileName, const Hashed* digest) {
  const fs::path file = photos / fileName;
  requirePlainFile(file);
  const int64_t bytes = int64_t(platform::regularFileSize(file).value_or(0));
  needFormat(bytes >= 1 && bytes <= PublicationEnqueue::maxPhotoBytes, "Photograph exceeds 50 MiB protocol limit");
  return Measured{file, bytes, digest ? digest->get() : MediaLedger::hashFile(file)};
}

}  // namespace

bool PublicationEnqueue::isArchivedCategory(const std::string& category) {
  static const std::set<std::string> categories = {"whole", "leaf", "bark_stem", "flower", "fruit"};
  return categories.contains(category);
}

QueuedPublication PublicationEnqueue::queueDisposableStreamingPublication(
    PlantStorage& storage, const std::string& fingerprint, const Json& baselineSnapshot, int64_t cursor,
    MediaLedger& media, const OutboxStore& outbox, bool allowUnchangedLocalReviewPhotos,
    const std::vector<std::string>& approvedTestPhotoIds) {
  HvlProductionStorage::requireLibrary(storage.root());
  storage._checkRecovery();
  needFormat(approvedTestPhotoIds.empty() || allowUnchangedLocalReviewPhotos,
             "Isolated test photograph publication required");
  // A private copy, so the caller's snapshot can change nothing below.
  const Json baseline = baselineSnapshot;
  needFormat(baseline.is_object(), "Expected record object");
  needFormat(cursor >= 0 && PublicationSnapshot::fileBackedSnapshotFingerprint(baseline) == fingerprint,
             "Approved streaming baseline differs");
  const std::set<std::string> approved(approvedTestPhotoIds.begin(), approvedTestPhotoIds.end());

  return storage._operation([&] {
    SQLite::Database& db = storage.db();
    const fs::path library = storage.root();
    const fs::path photoFolder = library / "photos";

    std::map<std::string, Json> review;
    if (SQLite::Statement probe(
            db, "SELECT name FROM sqlite_master WHERE type='table' AND name='x21b15_local_photo_review'");
        probe.executeStep()) {
      for (const SqlRow& row : readRows(db, "SELECT photo_id,record_json FROM x21b15_local_photo_review")) {
        const std::string* id = textOf(row, "photo_id");
        const std::string* text = textOf(row, "record_json");
        needFormat(id && text, "Expected record object");
        Json record = parseJson(*text, "Expected record object");
        needFormat(record.is_object(), "Expected record object");
        review[*id] = std::move(record);
      }
    }
    needFormat(review.empty() || allowUnchangedLocalReviewPhotos,
               "Publication blocked: local-only photographs require attribution review");

    // Within a run the rows are read again below only when the database's
    // state moved since this read (or could move unseen).
    const std::optional<InspectionCache::DatabaseState> firstState =
        InspectionCache::active() ? InspectionCache::comparableState(db) : std::nullopt;
    const Tables first = readTables(db);
    const bool firstHeld = firstState && InspectionCache::stateOf(db) == firstState;
    // The outbox's cursor and fingerprint come from one read of its state.
    const auto outboxHoldsBaseline = [&] {
      const auto connection = outbox._open();
      const OutboxState state = OutboxStore::_state(*connection);
      return state.cursor == cursor && state.fingerprint == fingerprint;
    };
    needFormat(first.state.size() == 1 && integerOf(first.state[0], "id") == 1 &&
                   integerOf(first.state[0], "cursor") == cursor && outboxHoldsBaseline() && !outbox.hasPending(),
               "Application and outbox baseline differs");

    std::map<std::string, const SqlRow*> revisions;
    for (const SqlRow& row : first.revisions) {
      const std::string* id = textOf(row, "plant_id");
      needFormat(id != nullptr, "Publication baseline revision not acknowledged");
      revisions[*id] = &row;
    }
    std::map<std::string, const SqlRow*> localPlants;
    for (const SqlRow& row : first.plants) localPlants[idOf(row, "Expected record object")] = &row;
    const RecordsById baselinePlants = indexById(baseline, "plants");
    const RecordsById baselinePhotos = indexById(baseline, "photos");

    // Each baseline entry is checked on its own, on a few threads; the
    // results are met in the entries' order, so the first that fails is the
    // one refused, as one by one.
    const auto& baselineEntries = baselinePlants.inOrder;
    std::vector<char> acknowledgedAt(baselineEntries.size(), 0);
    const std::vector<std::exception_ptr> baselineFailures =
        onThreads(baselineEntries.size(), kHashThreads, [&](size_t i) {
          const std::string& id = *baselineEntries[i].first;
          const Json& document = *baselineEntries[i].second;
          const auto revision = revisions.find(id);
          const auto local = localPlants.find(id);
          const std::string* recorded =
              revision == revisions.end() ? nullptr : textOf(*revision->second, "record_sha256");
          acknowledgedAt[i] = recorded && document.contains("revision") &&
                              sqlToJson(revision->second->find("server_revision")) == document["revision"] &&
                              acknowledged(document, local == localPlants.end() ? nullptr : local->second, *recorded);
        });
    for (size_t i = 0; i < baselineEntries.size(); ++i) {
      if (baselineFailures[i]) std::rethrow_exception(baselineFailures[i]);
      needFormat(acknowledgedAt[i], "Publication baseline revision not acknowledged");
    }
    for (const auto& [id, row] : revisions)
      needFormat(baselinePlants.contains(id), "Acknowledged plant missing from baseline");

    // An unpublished tombstone has nothing the server could take; its photo
    // rows the server lacks go with it.
    std::set<std::string> deleted;
    // Each entry's document is made on its own, on a few threads, and taken
    // in the rows' order; so is each failure.
    std::vector<std::optional<Json>> documents(first.plants.size());
    const std::vector<std::exception_ptr> documentFailures =
        onThreads(first.plants.size(), kHashThreads, [&](size_t i) {
          const SqlRow& row = first.plants[i];
          const std::string id = idOf(row, "Expected record object");
          const bool isDeleted = integerOf(row, "deleted") == 1;
          const auto revision = revisions.find(id);
          if (revision == revisions.end()) {
            if (!isDeleted) documents[i] = R::_plantDocumentOf(rowJson(row), 1);
            return;
          }
          const int64_t server = integerOf(*revision->second, "server_revision").value_or(0);
          const std::string* recorded = textOf(*revision->second, "record_sha256");
          const bool same = recorded && LibrarySyncRecord::rowHash(row) == *recorded;
          documents[i] = R::_plantDocumentOf(rowJson(row), same ? server : server + 1);
        });
    Json targetPlants = Json::array();
    for (size_t i = 0; i < first.plants.size(); ++i) {
      const SqlRow& row = first.plants[i];
      const std::string id = idOf(row, "Expected record object");
      if (integerOf(row, "deleted") == 1) deleted.insert(id);
      if (documentFailures[i]) std::rethrow_exception(documentFailures[i]);
      if (documents[i]) targetPlants.push_back(std::move(*documents[i]));
    }

    // The files the loop below measures, hashed ahead of it: only safe names
    // become paths, and a file of a size the loop refuses is not read.
    auto measured = [&](const SqlRow& row) -> std::optional<fs::path> {
      const std::string* idText = textOf(row, "id");
      const std::string* fileName = textOf(row, "file_name");
      const std::string* plantId = textOf(row, "plant_id");
      if (!idText || !fileName || !isSafeFileName(*fileName) || !plantId || !textOf(row, "category")) return {};
      if (!baselinePhotos.contains(*idText) && deleted.contains(*plantId)) return {};
      const fs::path file = photoFolder / *fileName;
      const std::optional<uint64_t> size = platform::regularFileSize(file);
      if (!size || *size < 1 || *size > uint64_t(maxPhotoBytes)) return {};
      return file;
    };
    std::vector<fs::path> toHash;
    std::vector<size_t> hashedAt(first.photos.size(), SIZE_MAX);
    for (size_t i = 0; i < first.photos.size(); ++i)
      if (std::optional<fs::path> file = measured(first.photos[i])) {
        hashedAt[i] = toHash.size();
        toHash.push_back(std::move(*file));
      }
    const std::vector<Hashed> digests = hashAll(toHash);

    // From the first copy on, the rows are written beside the work below.
    LedgerRecorder recorder(media);
    Json mediaMap = Json::object();
    Json target;
    std::string targetFingerprint;
    try {
      Json targetPhotos = Json::array();
      std::set<std::string> seen;
      for (size_t rowIndex = 0; rowIndex < first.photos.size(); ++rowIndex) {
        const SqlRow& row = first.photos[rowIndex];
        const std::string* idText = textOf(row, "id");
        const std::string* fileName = textOf(row, "file_name");
        needFormat(idText && !idText->empty() && seen.insert(*idText).second && fileName && isSafeFileName(*fileName),
                   "Invalid application photograph reference");
        const std::string& id = *idText;
        const std::string* plantId = textOf(row, "plant_id");
        const std::string* category = textOf(row, "category");
        needFormat(plantId && category, "Invalid application photograph reference");
        const bool known = baselinePhotos.contains(id);
        if (!known && deleted.contains(*plantId)) continue;

        const Measured file =
            measure(photoFolder, *fileName, hashedAt[rowIndex] == SIZE_MAX ? nullptr : &digests[hashedAt[rowIndex]]);
        Json metadata = Json::object();
        metadata["credit"] = sqlToJson(row.find("credit"));
        metadata["source"] = sqlToJson(row.find("source"));
        metadata["updated_at"] = sqlToJson(row.find("updated_at"));
        Json document = Json::object();
        document["id"] = id;
        document["plant_id"] = *plantId;
        document["category"] = *category;
        document["sha256"] = file.sha256;
        document["bytes"] = file.bytes;
        document["metadata_available"] = true;
        document["attribution_review_required"] = false;
        document["metadata"] = metadata;
        if (const auto kept = review.find(id); kept != review.end())
          document = RevisionPhotoProvenance::preservedLocalReviewRecord(kept->second, document);

        if (!known) {
          needFormat(!allowUnchangedLocalReviewPhotos || approved.contains(id),
                     "Plant-only publication cannot add photographs");
          const std::string* credit = textOf(row, "credit");
          const std::string* source = textOf(row, "source");
          needFormat((credit && !text::trim(*credit).empty()) || (source && !text::trim(*source).empty()),
                     "New photograph requires attribution review");
          needFormat(isArchivedCategory(*category), "Unsupported archived photograph category");
          R::_imageExtension(R::_photoNamePrefix(file.file));
          recorder.record(media.copy(file.sha256, *fileName, id, library), {file.sha256, file.bytes, *fileName});
          mediaMap[id] = Json{{"sha256", file.sha256}, {"bytes", file.bytes}, {"file_name", *fileName}};
        } else {
          // The server's photograph of a deleted entry would go as a removal.
          needFormat(!deleted.contains(*plantId), "Committed photo replacement or removal unsupported");
          needFormat(canonical(baselinePhotos.at(id)) == canonical(document),
                     "Committed photo replacement or deletion unsupported");
        }
        targetPhotos.push_back(std::move(document));
      }
      for (const auto& entry : baselinePhotos.inOrder)
        needFormat(seen.contains(*entry.first), "Committed photograph removal unsupported");

      faultPoint("queue.extracted");
      // The staged copies go to disk while the rows and files are checked again;
      // the batch that names them waits for them below.
      std::exception_ptr flushFailure;
      std::optional<std::jthread> flushing;
      try {
        flushing.emplace([&] {
          try {
            media.flushStaged();
          } catch (...) {
            flushFailure = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        // No thread to spare: the copies are flushed below instead.
      }
      std::optional<Tables> second;
      if (!firstHeld || InspectionCache::stateOf(db) != firstState) {
        // Pages the connection kept from the first read are dropped, so bytes
        // written around it are read afresh.
        sqlite3_db_release_memory(db.getHandle());
        second = readTables(db);
        needFormat(second->text() == first.text(), "Application records changed during extraction");
      }
      std::map<std::string, std::string> fileNames;
      for (const SqlRow& row : (second ? second->photos : first.photos))
        fileNames[*textOf(row, "id")] = *textOf(row, "file_name");
      // Hashed ahead as above; a file whose size moved is not read.
      std::vector<fs::path> targetFiles, toHashAgain;
      std::vector<size_t> againAt(targetPhotos.size(), SIZE_MAX);
      for (size_t i = 0; i < targetPhotos.size(); ++i) {
        const Json& document = targetPhotos[i];
        targetFiles.push_back(photoFolder / fileNames.at(document["id"].get_ref<const std::string&>()));
        if (platform::regularFileSize(targetFiles.back()) == document["bytes"].get<uint64_t>()) {
          againAt[i] = toHashAgain.size();
          toHashAgain.push_back(targetFiles.back());
        }
      }
      const std::vector<Hashed> again = hashAll(toHashAgain);
      for (size_t i = 0; i < targetPhotos.size(); ++i) {
        const Json& document = targetPhotos[i];
        const fs::path& file = targetFiles[i];
        bool same = false;
        try {
          requirePlainFile(file);
          same = int64_t(platform::regularFileSize(file).value_or(0)) == document["bytes"].get<int64_t>() &&
                 (againAt[i] == SIZE_MAX ? MediaLedger::hashFile(file) : again[againAt[i]].get()) ==
                     document["sha256"].get<std::string>();
        } catch (const Failure&) {
          same = false;
        }
        needFormat(same, "Application media changed during extraction");
      }

      target = Json::object();
      target["plants"] = std::move(targetPlants);
      target["photos"] = std::move(targetPhotos);
      targetFingerprint = PublicationSnapshot::fileBackedSnapshotFingerprint(target);
      // The batch names the staged copies and their rows: both must be on disk
      // before it is.
      recorder.finish();
      if (flushing) {
        flushing->join();
        if (flushFailure) std::rethrow_exception(flushFailure);
      } else {
        media.flushStaged();
      }
    } catch (...) {
      // A row that failed came before whatever failed here.
      recorder.finish();
      throw;
    }
    {
      // The chunks of the copies this staging made are taken from its read-back.
      MediaLedger::Scope chunks(media);
      FileBackedOutbox::enqueueFileBacked(outbox, targetFingerprint, target, mediaMap, media.folder());
    }
    faultPoint("queue.enqueued");
    ArchivedPublication::resumeFileBackedPublication(outbox);
    return QueuedPublication{int64_t(mediaMap.size())};
  });
}

}  // namespace hvl
