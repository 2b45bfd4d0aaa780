/*
 * Copies the service's plants, changes and photographs into a pending folder and renames it to a
 * ready one only when everything has agreed. stage() owns the folders and the clean-up,
 * stageInto() does the reading, comparing and manifest writing, and stageAsset() downloads one
 * photograph. The authorization predicate is asked again between the steps, so a lost session ends
 * the work with an exception. The first status is the reference: counts, feed and later statuses
 * are all held against it.
 */
#include "app/sync/revision_sync_stage.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <set>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/base/time.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/random.h"
#include "app/platform/streamed_file.h"
#include "app/platform/token.h"
#include "app/sync/ordered_plant_reads.h"
#include "app/sync/revision_photo_provenance.h"

namespace hvl {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUnauthorized = "NAS session changed or staging was cancelled. No local records were changed.";
constexpr const char* kInvalidAsset = "Invalid photograph size or digest.";
constexpr const char* kNoSpace = "Insufficient or unverifiable free space for the large snapshot.";
// Shared by all stages in the process and atomic, since a test may set it from another thread; a
// running stage reads it just once.
std::atomic<size_t> gPlantReadsInFlight{RevisionSyncStage::plantReadsInFlight};

[[noreturn]] void fail(const char* message) { throw SyncPreviewFailure(message); }

// Builds the current microseconds, an underscore and 16 hex digits from 8 random bytes, high half
// first: byte 0xA7 adds "a7". The random part keeps two stages begun in the same microsecond
// apart.
std::string stageId() {
  static const char* hex = "0123456789abcdef";
  std::string id = std::to_string(nowMicros()) + "_";
  for (unsigned char byte : platform::secureRandomBytes(8)) {
    id.push_back(hex[byte >> 4]);
    id.push_back(hex[byte & 0x0F]);
  }
  return id;
}

// Compares only what moves with the data; service, schema and productionData are left out.
bool sameRevision(const SyncStatus& a, const SyncStatus& b) {
  return a.sourceSha256 == b.sourceSha256 && a.latestEventId == b.latestEventId && a.plants == b.plants &&
         a.deleted == b.deleted && a.photos == b.photos;
}

// An absent metadata object becomes null. SyncPhotoMeta::fromJson accepts objects only, so null in
// the manifest can't be mistaken for received metadata.
Json metadataJson(const SyncPhotoMeta& photo) { return photo.metadata ? *photo.metadata : Json(nullptr); }

Json changeJson(const SyncChange& c) {
  Json out = Json::object();
  out["seq"] = c.seq;
  out["kind"] = c.kind;
  out["id"] = c.id;
  out["revision"] = c.revision;
  out["operation"] = c.operation;
  out["actor"] = c.actor;
  return out;
}

Json plantJson(const SyncPlantRecord& p) {
  Json out = Json::object();
  out["id"] = p.id;
  out["revision"] = p.revision;
  out["deleted"] = p.deleted;
  out["plant"] = p.plant;
  return out;
}

Json photoJson(const SyncPhotoMeta& p, const std::string& provenance) {
  Json out = Json::object();
  out["id"] = p.id;
  out["plant_id"] = p.plantId;
  out["category"] = p.category;
  out["sha256"] = p.sha256;
  out["bytes"] = p.bytes;
  out["metadata"] = metadataJson(p);
  out["metadata_available"] = p.metadata.has_value() && p.metadata->is_object();
  out["provenance_status"] = provenance;
  // Every status other than creditRecorded asks for a review, the same test that stageInto() uses
  // for its total.
  out["attribution_review_required"] = provenance != RevisionPhotoProvenance::creditRecorded;
  return out;
}

}  // namespace

void RevisionSyncStage::setPlantReadsInFlightForTesting(size_t reads) { gPlantReadsInFlight = reads; }

RevisionSyncStage::RevisionSyncStage(RevisionSyncReadOnly& client, fs::path stageRoot, std::function<bool()> authorized,
                                     Progress progress)
    : _client(client), _root(std::move(stageRoot)), _authorized(std::move(authorized)), _progress(std::move(progress)) {
  need(bool(_progress), "Staging needs a progress callback");
}

fs::path RevisionSyncStage::createStageRoot() {
  fs::path root = platform::systemTemporaryFolder() / (std::string(rootPrefix) + newToken());
  platform::createDirectory(root);
  platform::createExclusive(root / markerName, markerText);
  return root;
}

// Fails closed: an empty predicate, a false answer and a predicate that throws all end in the same
// failure, so an error inside the predicate never reaches the caller as itself.
void RevisionSyncStage::_requireAuthorized() const {
  bool authorized = false;
  try {
    authorized = _authorized && _authorized();
  } catch (...) {
    authorized = false;
  }
  if (!authorized) fail(kUnauthorized);
}

int64_t RevisionSyncStage::validateAssetBudget(const std::vector<std::pair<std::string, int64_t>>& sizes) {
  int64_t total = 0;
  for (const auto& [digest, size] : sizes) {
    if (!isDigest(digest) || size < 1 || size > SyncPhotoMeta::maxBytes) fail(kInvalidAsset);
    // Compared by subtraction so the sum is never formed before it is known to fit. At a total of
    // 17179869000 there are 184 bytes left: a size of 184 passes and 185 fails.
    if (size > maxTotalBytes - total) fail("Snapshot exceeds the 16 GiB staging limit.");
    total += size;
  }
  return total;
}

void RevisionSyncStage::requireStagingCapacity(const fs::path& folder, int64_t bytes, const VolumeProbe& probe) {
  if (bytes < 0 || bytes > maxTotalBytes) fail("Invalid staging capacity request.");
  // Small stages return before the folder or its volume is looked at; exactly 1 GiB still counts
  // as small.
  if (bytes <= probeThreshold) return;
  if (platform::kindOf(folder) != platform::EntryKind::directory) fail("Invalid large-stage destination.");
  // A link anywhere in the path makes the resolved path differ from the plain absolute one, so the
  // space measured below is that of the folder actually named.
  auto resolved = platform::resolvedPath(folder);
  if (!resolved || !platform::samePath(*resolved, platform::absoluteNormal(folder)))
    fail("Linked large-stage destination rejected.");
  // Every resolved path here has the one root; a volume that is not a local
  // disk is told by its file system below.
  if (resolved->root_path() != "/") fail("Large staging requires a local fixed volume.");
  auto space = probe ? probe(*resolved) : platform::volumeSpace(*resolved);
  // An unknown volume counts as a full one. Staging 2147483648 bytes needs 2415919104 free, the
  // reserve included.
  if (!space || !space->fixed || space->freeBytes < uint64_t(bytes) + uint64_t(freeSpaceReserve)) fail(kNoSpace);
}

// Order matters: the same records listed in another order count as a change. Metadata is compared
// as JSON text, with absent metadata written as null.
bool RevisionSyncStage::_samePhotoIndex(const std::vector<SyncPhotoMeta>& first,
                                        const std::vector<SyncPhotoMeta>& second) {
  if (first.size() != second.size()) return false;
  for (size_t i = 0; i < first.size(); ++i) {
    const auto& a = first[i];
    const auto& b = second[i];
    if (a.id != b.id || a.plantId != b.plantId || a.category != b.category || a.sha256 != b.sha256 ||
        a.bytes != b.bytes || jsonText(metadataJson(a)) != jsonText(metadataJson(b)))
      return false;
  }
  return true;
}

RevisionStageResult RevisionSyncStage::stage() {
  _requireAuthorized();
  fs::create_directories(_root);
  for (const auto& name : platform::listNames(_root))
    if (text::startsWith(name, "ready_"))
      fail("A verified NAS stage already exists. Keep it for review; a second snapshot was not downloaded.");

  // Both folder names carry the same id, so a ready folder can be matched to the pending one it
  // came from.
  const std::string id = stageId();
  const fs::path pending = _root / ("pending_" + id);
  platform::createDirectory(pending);
  faultPoint("stage.pending.created");
  RevisionStageResult result;
  try {
    stageInto(pending, result);
    // The last check before the snapshot becomes visible under its ready name; after the rename
    // the stage can no longer be cancelled.
    _requireAuthorized();
    const fs::path ready = _root / ("ready_" + id);
    platform::moveNoReplace(pending, ready);
    faultPoint("stage.ready.renamed");
    result.path = ready.string();
  } catch (...) {
    // A failed clean-up is swallowed so that the caller sees the error that stopped the stage.
    std::error_code ignored;
    fs::remove_all(pending, ignored);
    throw;
  }
  return result;
}

void RevisionSyncStage::stageInto(const fs::path& pending, RevisionStageResult& result) {
  _progress("Verifying isolated test service and revision...");
  _requireAuthorized();
  _client.verifyHealth();
  const SyncStatus first = _client.status();
  if (first.plants > maxPlants || first.photos > maxPhotos) fail("The remote snapshot exceeds safe test limits.");

  _requireAuthorized();
  // The feed is as long as its latest event id, so that many pages bound it.
  const std::vector<SyncChange> changes = _client.allChanges(first.latestEventId / 100 + 1);
  _requireAuthorized();
  const std::vector<SyncPhotoMeta> photos = _client.allPhotos();
  // The feed may have gaps but must end at the latest event: with latest id 7, events 2, 5, 7
  // pass, while 2, 5, 6 fail. An empty feed agrees only with id 0.
  bool countsAgree = int64_t(photos.size()) == first.photos && int64_t(changes.size()) <= first.latestEventId &&
                     (changes.empty() ? first.latestEventId == 0 : changes.back().seq == first.latestEventId);
  if (!countsAgree) fail("The NAS snapshot counts changed during staging.");

  // Collapses the feed to one read per plant, however many changes name it, and fixes the order of
  // the records in the manifest.
  std::set<std::string,
           decltype([](const std::string& a, const std::string& b) { return text::compareUtf16(a, b) < 0; })>
      plantIds;
  for (const auto& change : changes)
    if (change.kind == "plant") plantIds.insert(change.id);
  if (int64_t(plantIds.size()) > maxPlants) fail("Too many distinct plant records to stage.");
  Json plants = Json::array();
  // A few records are read at once, each over its own connection. They are
  // taken in id order, so the manifest and the first failure reported are
  // those of reading them one by one.
  const std::vector<std::string> ids(plantIds.begin(), plantIds.end());
  // Zero is raised to 1, as no read could start otherwise. The default of 12 lets reads run up to
  // 48 records ahead.
  const size_t readsInFlight = std::max<size_t>(1, gPlantReadsInFlight.load());
  {
    OrderedPlantReads reads(_client, ids, readsInFlight, plantReadsAheadPerRead * readsInFlight,
                            [this] { _requireAuthorized(); });
    for (size_t i = 0; i < ids.size(); ++i) {
      plants.push_back(plantJson(reads.next()));
      if (plants.size() % 10 == 0 || plants.size() == ids.size())
        _progress("Retrieved " + std::to_string(plants.size()) + "/" + std::to_string(ids.size()) +
                  " plant records...");
    }
  }
  // Each distinct plant id in the feed counts here, including records marked deleted.
  if (first.plants != int64_t(plants.size())) fail("Remote plant count changed during staging.");

  std::set<std::string> photoIds;
  std::map<std::string, int64_t> sizeOf;
  std::vector<std::pair<std::string, int64_t>> sizes;
  // Points into photos, which is const and outlives this list.
  std::vector<const SyncPhotoMeta*> carriers;  // the first record of each digest
  for (const auto& photo : photos) {
    if (!photoIds.insert(photo.id).second) fail("Duplicate photo ID in remote metadata.");
    // Photographs may share a file: two records with one digest and 4000 bytes give one download
    // and add 4000 to the total, not 8000. The same digest with 4000 and 5000 bytes is refused.
    auto [it, fresh] = sizeOf.emplace(photo.sha256, photo.bytes);
    if (!fresh && it->second != photo.bytes) fail("Conflicting file sizes for the same remote checksum.");
    if (fresh) {
      sizes.emplace_back(photo.sha256, photo.bytes);
      carriers.push_back(&photo);
    }
  }
  const int64_t total = validateAssetBudget(sizes);
  _requireAuthorized();
  requireStagingCapacity(pending, total);
  _requireAuthorized();

  const fs::path assets = pending / "assets";
  platform::createDirectory(assets);
  int64_t staged = 0;
  // Each file is flushed to disk while the next one downloads; every flush
  // has ended before the server is read again.
  std::future<void> flushing;
  for (size_t i = 0; i < carriers.size(); ++i) {
    auto file = stageAsset(assets / carriers[i]->sha256, *carriers[i]);
    // Waits for the previous file's flush and rethrows its error, so at most one flush runs at a
    // time. If a download throws instead, the destructor of a std::async future waits for the
    // flush, so stage() doesn't remove the folder under it.
    if (flushing.valid()) flushing.get();
    flushing = std::async(std::launch::async, [file = std::move(file)] { file->flushAndClose(); });
    staged += carriers[i]->bytes;
    _requireAuthorized();
    _progress("Verified " + std::to_string(i + 1) + "/" + std::to_string(carriers.size()) + " distinct photos; " +
              std::to_string(staged) + " bytes staged...");
  }
  if (flushing.valid()) flushing.get();
  // Comes after the last file flush, so the directory entries are flushed once all files are
  // complete.
  platform::flushDirectory(assets);

  _requireAuthorized();
  const SyncStatus second = _client.status();
  _requireAuthorized();
  const std::vector<SyncPhotoMeta> again = _client.allPhotos();
  if (!_samePhotoIndex(photos, again)) fail("Remote photograph metadata changed during staging.");
  if (!sameRevision(first, second)) fail("The NAS revision changed while staging; no snapshot was accepted.");

  _requireAuthorized();
  // The second listing was read after the second status, so a change in between would show only in
  // this third one.
  const SyncStatus third = _client.status();
  _requireAuthorized();
  if (!sameRevision(first, third)) fail("The remote revision changed during final verification.");

  std::map<std::string, int64_t> classCounts;
  // Starting each class at zero makes the manifest list classes that no photograph falls into.
  for (const char* name : RevisionPhotoProvenance::classes) classCounts[name] = 0;
  Json photoEntries = Json::array();
  int64_t reviewRequired = 0;
  for (const auto& photo : photos) {
    std::string provenance = RevisionPhotoProvenance::classify(photo.metadata);
    ++classCounts[provenance];
    reviewRequired += provenance != RevisionPhotoProvenance::creditRecorded;
    photoEntries.push_back(photoJson(photo, provenance));
  }
  Json counts = Json::object();
  for (const char* name : RevisionPhotoProvenance::classes) counts[name] = classCounts[name];
  Json provenance = Json::object();
  provenance["policy"] = "tvn-v046-provenance-v1";
  provenance["review_required_count"] = reviewRequired;
  provenance["counts"] = std::move(counts);
  provenance["reviewed_by_admin"] = false;
  Json serverCounts = Json::object();
  serverCounts["plants"] = first.plants;
  serverCounts["deleted"] = first.deleted;
  serverCounts["photos"] = first.photos;
  Json changeEntries = Json::array();
  for (const auto& change : changes) changeEntries.push_back(changeJson(change));

  Json manifest = Json::object();
  manifest["format"] = format;
  manifest["kind"] = kind;
  manifest["created_utc"] = formatIso8601Utc(nowMicros());
  manifest["source_sha256"] = first.sourceSha256;
  manifest["latest_event_id"] = first.latestEventId;
  manifest["server_counts"] = std::move(serverCounts);
  manifest["changes"] = std::move(changeEntries);
  manifest["plants"] = std::move(plants);
  manifest["photos"] = std::move(photoEntries);
  manifest["provenance_review"] = std::move(provenance);
  manifest["unique_media_files"] = int64_t(sizes.size());
  manifest["media_bytes"] = total;
  // These three are constants, not findings: no path here sets them to true.
  manifest["attribution_complete"] = false;
  manifest["apply_enabled"] = false;
  manifest["publish_enabled"] = false;
  const std::string text = jsonText(manifest);
  if (text.empty() || text.size() > maxManifestBytes) fail("Snapshot manifest exceeds the application review limit.");
  // Written last, after the assets are flushed and the final status has matched, so a manifest is
  // only created for a snapshot that passed.
  platform::createExclusive(pending / "snapshot.json", text);
  faultPoint("stage.manifest.written");

  // The plants array was moved into the manifest above, so its size has to be read from there.
  result.plants = int64_t(manifest["plants"].size());
  result.photos = int64_t(photos.size());
  result.latestEventId = first.latestEventId;
}

// Streams one photograph to its file and checks it against its record. The file is returned still
// open for flushing, which lets the caller start the next download meanwhile.
std::unique_ptr<platform::StreamedFile> RevisionSyncStage::stageAsset(const fs::path& file,
                                                                      const SyncPhotoMeta& photo) {
  _requireAuthorized();
  auto out = std::make_unique<platform::StreamedFile>(file);
  _client.streamVerifiedPhotoTo(
      photo,
      [&](std::string_view chunk) {
        // Asked for each chunk, so a cancelled stage stops in the middle of a photograph; the
        // throw leaves through the client's streaming call.
        _requireAuthorized();
        out->append(chunk);
      },
      _authorized);
  const std::string digest = out->finishWriting();
  faultPoint("stage.asset.written");
  _requireAuthorized();
  // The length comes from the file system and not from the bytes handed to append, so a short file
  // is caught even if the digest agrees.
  auto length = platform::regularFileSize(file);
  if (!length || *length != uint64_t(photo.bytes) || digest != photo.sha256)
    fail("A streamed photograph failed disk verification.");
  return out;
}

}  // namespace hvl
