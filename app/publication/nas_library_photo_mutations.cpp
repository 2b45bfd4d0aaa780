/*
 * Sends replacements and deletions of photographs the server already holds, and closes them later
 * when an applied snapshot proves them. A review compares the accepted snapshot with the local
 * library, and an approval names the review's fingerprint, which publishing recomputes before and
 * after its download. Approved mutations become rows of a persistent queue, so a later run takes
 * up outstanding rows instead of queueing them twice. Publishing ends at the server's
 * acknowledgements and leaves the accepted snapshot and cursor alone; once a newer snapshot has
 * been applied, the finalizing method matches the acknowledged rows against its change feed.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/nas_library.h"
#include "app/publication/photo_mutation_dispatcher.h"
#include "app/publication/photo_mutation_queue.h"
#include "app/sync/https_transport.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/sync/revision_sync_stage.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnavailable = "Authenticated TEST NAS mutation publication unavailable.";

// Clears the flag on every way out of the scope.
struct BusyScope {
  std::atomic<bool>& flag;
  ~BusyScope() { flag = false; }
};

// A missing key, a value that is no text and a value that is no object all give the empty string;
// where missing must differ from empty, memberOf is used.
std::string textOf(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member, or null when the value is no object or lacks it.
const Json& memberOf(const Json& object, const char* key) {
  // The result refers into `object` or to this shared null, so `object` must outlive it. A missing
  // member compares unequal to a real hash or size instead of throwing.
  static const Json missing;
  if (!object.is_object()) return missing;
  auto it = object.find(key);
  return it == object.end() ? missing : *it;
}

// Only integer numbers count: 3 gives 3, while 3.0 or "3" gives no value.
std::optional<int64_t> integerOf(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Photo records by id; a later record with the same id replaces an earlier one.
std::map<std::string, Json> photosById(const Json& snapshot) {
  std::map<std::string, Json> byId;
  // A record without a text id lands under the empty key.
  if (snapshot.is_object() && snapshot.contains("photos") && snapshot["photos"].is_array())
    for (const Json& photo : snapshot["photos"]) byId[textOf(photo, "id")] = photo;
  return byId;
}

// The pointers lead into the inspection's own list, so the inspection must outlive the map.
std::unordered_map<std::string, const PhotoMapping*> mappingsById(const LibraryInspection& inspection) {
  std::unordered_map<std::string, const PhotoMapping*> byId;
  for (const PhotoMapping& mapping : inspection.photoMappings()) byId[mapping.id] = &mapping;
  return byId;
}

// Entries deleted locally but still kept as rows until the server's
// deletions are applied.
std::set<std::string> deletedEntries(PlantStorage& storage) {
  return storage._operation([&] {
    std::set<std::string> ids;
    SQLite::Statement query(storage.db(), "SELECT id FROM plants WHERE deleted=1");
    while (query.executeStep()) ids.insert(query.getColumn(0).getString());
    return ids;
  });
}

// Without a state row there is no value, which equals no cursor, so the finalization's comparison
// refuses.
std::optional<int64_t> libraryCursor(PlantStorage& storage) {
  return storage._operation([&]() -> std::optional<int64_t> {
    SQLite::Statement row(storage.db(), "SELECT cursor FROM x13_sync_state WHERE id=1");
    if (!row.executeStep()) return std::nullopt;
    return row.getColumn(0).getInt64();
  });
}

// A manifest without a proper list reads as an empty feed: it proves no revision, and no row is
// reconciled from it.
const Json& changesOf(const Json& manifest) {
  static const Json none = Json::array();
  if (manifest.is_object() && manifest.contains("changes") && manifest["changes"].is_array())
    return manifest["changes"];
  return none;
}

// Photo id -> the server revision the change feed proves up to `cursor`;
// revisions must rise per photograph.
std::map<std::string, int64_t> photoRevisionEvidence(const Json& manifest, int64_t cursor) {
  std::map<std::string, int64_t> evidence;
  for (const Json& change : changesOf(manifest)) {
    const std::optional<int64_t> seq = integerOf(change, "seq");
    // Changes after the library's cursor are left out: the library has not accepted them, so their
    // revisions must not become the expected revision of a mutation.
    if (textOf(change, "kind") != "photo" || !seq || *seq > cursor) continue;
    const int64_t revision = integerOf(change, "revision").value_or(0);
    // A new id starts at 0, so a first revision must be at least 1 and a missing one, read as 0,
    // is refused. Revisions 1, 2, 4 in feed order give 4; 2 followed by 2 throws.
    int64_t& known = evidence[textOf(change, "id")];
    need(known < revision, "Regressing photograph revision evidence.");
    known = revision;
  }
  return evidence;
}

// "A.JPG" gives ".jpg"; a name without an extension gives the empty string.
std::string lowerExtension(const std::string& fileName) {
  return text::asciiLower(fs::path(fileName).extension().string());
}

}  // namespace

// Walks the accepted photographs, so one that exists only locally never shows up here. Each
// accepted photograph is either gone locally (delete), present with another hash or size (replace)
// or unchanged and left out.
Json NasLibrary::reviewPhotoMutations(const LibraryInspection& inspection) const {
  const auto local = mappingsById(inspection);
  const std::set<std::string> deleted = deletedEntries(storage());
  Json items = Json::array();
  if (!acceptedSnapshot.contains("photos") || !acceptedSnapshot["photos"].is_array()) return items;
  for (const Json& accepted : acceptedSnapshot["photos"]) {
    const std::string id = textOf(accepted, "id");
    auto found = local.find(id);
    // A photograph of a locally deleted entry goes with its entry, though its
    // row stays until the server's deletion is applied.
    const PhotoMapping* mapping =
        found == local.end() || deleted.count(found->second->plantId) ? nullptr : found->second;
    // The previous hash and size go into the item so that the review's fingerprint also covers
    // what is being replaced or deleted.
    Json item = Json::object();
    item["operation"] = mapping ? "replace" : "delete";
    item["photo_id"] = id;
    item["plant_id"] = memberOf(accepted, "plant_id");
    item["category"] = memberOf(accepted, "category");
    item["previous_sha256"] = memberOf(accepted, "sha256");
    item["previous_bytes"] = memberOf(accepted, "bytes");
    if (mapping) {
      // A replacement may change only the image. A photograph moved to another entry or category
      // fails the whole review instead of becoming an item.
      need(mapping->plantId == textOf(accepted, "plant_id") && mapping->category == textOf(accepted, "category"),
           "Existing photograph ownership or category changed.");
      // Both hash and size must match for the photograph to count as unchanged. An accepted record
      // that lacks either one compares as different and is listed.
      if (Json(mapping->sha256) == memberOf(accepted, "sha256") && Json(mapping->bytes) == memberOf(accepted, "bytes"))
        continue;
      item["sha256"] = mapping->sha256;
      item["bytes"] = mapping->bytes;
      item["file_name"] = mapping->originalFilename;
    }
    items.push_back(std::move(item));
  }
  // Sorting by id keeps the order of the accepted snapshot out of the fingerprint.
  std::stable_sort(items.begin(), items.end(),
                   [](const Json& a, const Json& b) { return textOf(a, "photo_id") < textOf(b, "photo_id"); });
  return items;
}

// Binds an approval to the cursor, the local inspection and the list of mutations together. A
// review approved at cursor 40 no longer matches at 41, even when the list is the same.
std::string NasLibrary::photoMutationReviewFingerprint(const LibraryInspection& inspection) const {
  Json review = Json::object();
  review["cursor"] = cursor;
  review["inspection"] = inspection.inspectionFingerprint();
  review["mutations"] = reviewPhotoMutations(inspection);
  return sha256Hex(jsonText(review));
}

// Works in three stages: check the approval and fetch evidence, queue every mutation, then send
// them. It returns only when all are acknowledged. Rows queued before a throw are not taken back
// here; a later call finds those still outstanding by photograph id and continues with their
// request ids.
std::string NasLibrary::publishApprovedPhotoMutations(const std::string& actor,
                                                      const std::string& approvedInspectionFingerprint,
                                                      const std::string& approvedReviewFingerprint,
                                                      const Progress& progress, RevisionSyncReadOnly& client,
                                                      const Authorized& authorized) {
  // A cursor of 0 means there is no accepted server position to compare with. A staged candidate
  // is refused because applying it would replace the library the review describes.
  need(cursor > 0 && !stagedCandidate && !busy && !blocked && authorized && authorized() && !text::trim(actor).empty(),
       kUnavailable);
  HvlNasConfiguration::requireNasConfiguration();
  need(client.endpoint() == HvlNasConfiguration::syncOrigin(), kUnavailable);
  // The test of `busy` above is only an early look, which two callers could both pass; this
  // exchange is what claims the flag. The guard is made after it, so a refused caller never clears
  // a flag that another one holds.
  need(!busy.exchange(true), kUnavailable);
  BusyScope leave{busy};
  const Progress report = progress ? progress : Progress([](const std::string&) {});

  PlantStorage& store = storage();
  // Used twice, before the download and after it, since the library can change in between.
  const auto approved = [&](const LibraryInspection& inspection) {
    return inspection.inspectionFingerprint() == approvedInspectionFingerprint &&
           photoMutationReviewFingerprint(inspection) == approvedReviewFingerprint;
  };
  const LibraryInspection inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(store);
  need(approved(inspection), "Approved photograph mutation review differs.");
  const Json mutations = reviewPhotoMutations(inspection);
  need(!mutations.empty(), "No approved photograph mutations.");

  // The connection closes with the pointer on every way out.
  const std::unique_ptr<SQLite::Database> db = PhotoMutationQueue::openDatabase(store.root());
  PhotoMutationQueue queue(*db, PhotoMutationQueue::folderFor(store.root()));

  // Outstanding rows of this actor must all belong to the approved review. A row for another
  // photograph, or one in conflict, stops the run before anything is downloaded.
  std::set<std::string> reviewed;
  for (const Json& mutation : mutations) reviewed.insert(textOf(mutation, "photo_id"));
  std::map<std::string, Json> outstanding;
  for (const Json& row : queue.outstanding(actor)) {
    const std::string photoId = textOf(row, "photo_id");
    need(reviewed.count(photoId) && textOf(row, "state") != "conflict",
         "Outstanding photograph mutations require review.");
    outstanding[photoId] = row;
  }

  report("Obtaining verified photograph revision evidence...");
  client.verifyHealth();
  const fs::path stageRoot = RevisionSyncStage::createStageRoot();
  const RevisionStageResult staged = RevisionSyncStage(client, stageRoot, authorized, report).stage();
  const Json manifest =
      parseJson(platform::readFile(fs::path(staged.path) / "snapshot.json", RevisionSyncStage::maxManifestBytes));
  if (!manifest.is_object()) throw FormatError("Staged manifest is not a JSON object");

  // The evidence stops at the library's cursor, while `server` is the state just staged, which may
  // be newer. The two are compared further down for each mutation.
  const std::map<std::string, int64_t> evidence = photoRevisionEvidence(manifest, cursor);
  const std::map<std::string, Json> server =
      photosById(StageReconciliation::snapshotFromVerifiedManifest(manifest, true));
  const std::map<std::string, Json> accepted = photosById(acceptedSnapshot);

  if (staged.latestEventId != cursor) {
    // Only a publication that queued every mutation before the server moved
    // on may finish; anything else needs a fresh review.
    bool resumed = !outstanding.empty();
    // With a and b reviewed, rows for both let the run go on, while a row for a alone is refused.
    // With no row at all it is refused as well.
    for (const std::string& photoId : reviewed) resumed = resumed && outstanding.count(photoId);
    need(resumed, "TEST NAS changed. Review the current server snapshot.");
  }

  // The last check before the queue is written: an edit made during the download changes the
  // fingerprints and ends the run here.
  need(authorized() && approved(LibrarySyncRecord::inspectDisposableSyncLibrary(store)),
       "Approved local changes or authorization expired.");

  // Holds resumed and new requests alike, in the order of the review, which is also the order of
  // sending.
  std::vector<std::string> requestIds;
  for (const Json& mutation : mutations) {
    const std::string photoId = textOf(mutation, "photo_id");
    const std::string plantId = textOf(mutation, "plant_id");
    const std::string operation = textOf(mutation, "operation");
    auto known = evidence.find(photoId);
    // The revision proven at the library's cursor is queued as the one the mutation expects to
    // find on the server.
    need(known != evidence.end() && known->second >= 1, "Verified server photograph revision unavailable: " + photoId);
    const int64_t revision = known->second;
    auto baseline = accepted.find(photoId);
    need(baseline != accepted.end() && memberOf(baseline->second, "plant_id") == memberOf(mutation, "plant_id") &&
             memberOf(baseline->second, "category") == memberOf(mutation, "category"),
         "Photograph baseline ownership differs.");

    // A mutation queued earlier keeps its request id, so the same request is taken up again
    // instead of a second one being made. It must still agree with the approval in operation,
    // entry and expected revision. The comparison with the server's record below is skipped for
    // it, as the server may have applied it already.
    if (auto row = outstanding.find(photoId); row != outstanding.end()) {
      const Json& queued = row->second;
      need(textOf(queued, "operation") == operation && textOf(queued, "plant_id") == plantId &&
               integerOf(queued, "expected_revision") == revision,
           "Persistent mutation differs from approval.");
      if (operation == "replace") {
        // A payload that cannot be parsed stays null, so the test below refuses it with the same
        // sentence as a differing one.
        Json payload;
        try {
          payload = parseJson(textOf(queued, "payload_json"));
        } catch (const Failure&) {
        }
        need(payload.is_object() && memberOf(payload, "sha256") == memberOf(mutation, "sha256") &&
                 memberOf(payload, "bytes") == memberOf(mutation, "bytes"),
             "Pending replacement differs from approval.");
      }
      requestIds.push_back(textOf(queued, "request_id"));
      continue;
    }

    // A new mutation is queued only while the server's whole record, compared as JSON text, is
    // still the accepted one. A change in any member refuses it, not just one in the hash.
    auto remote = server.find(photoId);
    need(remote != server.end() && jsonText(remote->second) == jsonText(baseline->second),
         "Remote photograph differs from accepted baseline.");
    const std::string requestId = newToken();
    if (operation == "delete") {
      queue.enqueue(actor, revision, "delete", photoId, plantId, requestId);
      requestIds.push_back(requestId);
      continue;
    }

    std::vector<Photo> matching;
    for (const Photo& photo : store.photos(plantId))
      if (photo.id() == photoId) matching.push_back(photo);
    // No match means the photograph has gone since the review, and more than one leaves open which
    // file is meant; both are refused.
    need(matching.size() == 1, "Replacement media unavailable.");
    const Photo& photo = matching.front();
    const fs::path file = store.photoFile(photo);
    need(platform::kindOf(file) == platform::EntryKind::file, "Replacement media unavailable.");
    const std::string extension = lowerExtension(textOf(mutation, "file_name"));
    need(extension == ".jpg" || extension == ".jpeg" || extension == ".png", "Unsupported replacement image.");
    const int64_t expectedBytes = integerOf(mutation, "bytes").value_or(-1);
    std::string bytes;
    try {
      // The limit is one byte above the approved size, so a file that has grown is noticed without
      // being read whole: for 1000 approved bytes at most 1001 are allowed. A missing size became
      // -1, which the length of a read never equals, so it is refused below.
      bytes = platform::readFile(file, uint64_t(std::max<int64_t>(expectedBytes, 0)) + 1);
    } catch (const FileSystemError&) {
      throw StateError("Approved replacement media changed.");
    }
    need(int64_t(bytes.size()) == expectedBytes && Json(sha256Hex(bytes)) == memberOf(mutation, "sha256"),
         "Approved replacement media changed.");
    // The credit serves as citation, and the source when the credit is blank; with both blank the
    // replacement is refused.
    std::string citation = text::trim(photo.credit());
    if (citation.empty()) citation = text::trim(photo.source());
    need(!citation.empty(), "Photograph attribution is required.");
    // Checked before the copy is made, so a refused replacement leaves no
    // stray copy in the mutation folder.
    const fs::path copy = queue.writeReplacementCopy(requestId, extension, bytes);
    // The queue gets the path of the copy, written from the very bytes just checked, so a later
    // edit of the library's file does not change what the row refers to.
    PhotoMutationMedia media;
    media.mediaPath = copy.string();
    media.fileName = requestId + extension;
    media.digest = textOf(mutation, "sha256");
    media.bytes = expectedBytes;
    media.citation = citation;
    media.credit = photo.credit();
    media.source = photo.source();
    media.device = store.deviceId();
    queue.enqueue(actor, revision, "replace", photoId, plantId, requestId, media);
    requestIds.push_back(requestId);
  }

  // Sending starts only after the loop above has accepted every mutation. If the third of three is
  // refused, this run has sent none of them.
  HttpsTransport transport = HttpsTransport::https(client.endpoint(), client.transportHeaders(), authorized);
  PhotoMutationDispatcher dispatcher(actor, queue, authorized, std::move(transport));
  for (const std::string& requestId : requestIds) {
    // The session is asked again before each request, since it can end between two of them.
    need(authorized(), "Mutation authorization expired.");
    report("Publishing approved photograph mutation...");
    dispatcher.dispatch(requestId);
  }

  // Success is read back from the queue's rows, not taken from dispatch having returned; a single
  // row in another state fails the run.
  size_t acknowledged = 0;
  for (const std::string& requestId : requestIds)
    if (textOf(queue.record(requestId, actor), "state") == "acknowledged") ++acknowledged;
  need(acknowledged == requestIds.size(), "Not all photograph mutations were acknowledged.");
  return std::to_string(acknowledged) +
         " photograph mutation(s) acknowledged by TEST NAS. Persistent receipts retained. Library reconciliation is "
         "still required.";
}

// Runs after a downloaded snapshot has been applied. A row the snapshot does not prove yet is
// passed over and not counted, so a later apply can try it again.
int64_t NasLibrary::_finalizeAppliedPhotoMutations(int64_t appliedCursor, const Json& stagedManifest,
                                                   const Json& stagedSnapshot) {
  PlantStorage& store = storage();
  // The cursor in the database, the one in the manifest and the one in memory must agree;
  // otherwise rows would be judged against a state the library does not have.
  need(libraryCursor(store) == appliedCursor && integerOf(stagedManifest, "latest_event_id") == appliedCursor &&
           cursor == appliedCursor,
       "Mutation finalization cursor differs from applied library.");
  const std::unique_ptr<SQLite::Database> db = PhotoMutationQueue::openExisting(store.root());
  if (!db) return 0;

  const LibraryInspection inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(store);
  const auto local = mappingsById(inspection);
  const std::map<std::string, Json> applied = photosById(stagedSnapshot);
  PhotoMutationQueue queue(*db, PhotoMutationQueue::folderFor(store.root()));
  const Json& changes = changesOf(stagedManifest);

  int64_t reconciled = 0;
  // The rows are not narrowed to one actor; each brings its own, which the matching change has to
  // name too.
  for (const Json& row : queue.acknowledged()) {
    const std::string requestId = textOf(row, "request_id");
    const std::string actor = textOf(row, "actor");
    const std::string photoId = textOf(row, "photo_id");
    const std::string plantId = textOf(row, "plant_id");
    Json receipt;
    // A receipt that cannot be read stops the whole pass, unlike a row that is merely not proven
    // yet.
    try {
      receipt = parseJson(textOf(row, "receipt_json"));
    } catch (const Failure&) {
      throw StateError("Applied reconciliation evidence differs.");
    }
    const std::optional<int64_t> seq = integerOf(receipt, "seq");
    const std::optional<int64_t> revision = integerOf(receipt, "revision");
    need(seq && revision, "Applied reconciliation evidence differs.");
    // The change feed calls a replacement an "update", while the queue calls it "replace".
    const bool deletion = textOf(row, "operation") == "delete";
    const std::string operation = deletion ? "delete" : "update";
    // A receipt numbered 45 waits while the library stands at 43.
    if (appliedCursor < *seq) continue;

    // Counts the feed entries that are this very mutation, by sequence, revision, operation and
    // actor, and looks for later changes of the same photograph. For a receipt at 41 and a cursor
    // of 44, a change at 43 supersedes it and one at 45 does not count.
    int own = 0;
    bool superseded = false;
    for (const Json& change : changes) {
      if (textOf(change, "kind") != "photo" || textOf(change, "id") != photoId) continue;
      const std::optional<int64_t> changeSeq = integerOf(change, "seq");
      if (changeSeq == seq && integerOf(change, "revision") == revision && textOf(change, "operation") == operation &&
          textOf(change, "actor") == actor)
        ++own;
      if (changeSeq && *changeSeq > *seq && *changeSeq <= appliedCursor) superseded = true;
    }
    // No matching entry proves nothing, and two leave it ambiguous; the row stays as it is in both
    // cases.
    if (own != 1) continue;
    if (superseded) {
      // A later change of the photograph decides its present state; the row
      // only has to prove its own change, so it stops blocking the photo.
      queue.reconcileSuperseded(requestId, actor, appliedCursor, *seq, operation, *revision, photoId, plantId);
      ++reconciled;
      continue;
    }

    auto record = applied.find(photoId);
    auto mapping = local.find(photoId);
    if (deletion) {
      // A deletion is proven only when the photograph is gone from both the applied snapshot and
      // the local library.
      if (record != applied.end() || mapping != local.end()) continue;
      queue.reconcile(requestId, actor, appliedCursor, *seq, operation, *revision, photoId, false, plantId);
      ++reconciled;
      continue;
    }
    if (record == applied.end() || mapping == local.end()) continue;
    const Json& server = record->second;
    const PhotoMapping& file = *mapping->second;
    // A replacement is proven when the server's record, the local file and the receipt all name
    // the same hash and size, under the same entry and category.
    const bool proven =
        textOf(server, "plant_id") == plantId && file.plantId == plantId &&
        file.category == textOf(server, "category") && memberOf(server, "sha256") == memberOf(receipt, "sha256") &&
        memberOf(server, "bytes") == memberOf(receipt, "bytes") && Json(file.sha256) == memberOf(receipt, "sha256") &&
        Json(file.bytes) == memberOf(receipt, "bytes");
    if (!proven) continue;
    queue.reconcile(requestId, actor, appliedCursor, *seq, operation, *revision, photoId, true, plantId, file.sha256,
                    file.bytes);
    ++reconciled;
  }
  return reconciled;
}

}  // namespace hvl
