/*
 * Keeps plants, photographs, asset bytes and layouts in memory and numbers every plant or
 * photograph change in one feed. A writer raises the record's revision and then calls record for
 * the next seq, both under one hold of the lock. The mutex comes from outside and is recursive,
 * because writers call one another while holding it. Deleting sets a flag and keeps the record, so
 * its revision goes on counting if the id is written again. Readers return copies, which stay
 * valid after the lock is dropped.
 */
#include "tests/peers/sync_state.h"

#include <stdexcept>

#include "app/base/sha256.h"
#include "app/base/text.h"

namespace hvl::peers {

// Differs from plain byte order above the surrogate range: U+1F600 sorts before U+FF5E here, but
// after it by UTF-8 bytes. The maps and the photograph cursor depend on this order.
bool Utf16Less::operator()(const std::string& a, const std::string& b) const { return text::compareUtf16(a, b) < 0; }

// Callers already hold the lock. Seqs start at 1 and rise by one with each append, so the feed
// stays sorted without gaps.
SyncServiceState::Event SyncServiceState::record(const std::string& kind, const std::string& id, int64_t revision,
                                                 const std::string& operation, const std::string& actor) {
  Event event{latestSeq() + 1, kind, id, revision, operation, actor};
  _feed.push_back(event);
  return event;
}

// The checks come before the map access, which creates a missing entry, so a refused object leaves
// nothing behind. A new id gives revision 1 and "create", the next write 2 and "update", and one
// with deleted true 3 and "delete". A first write that is already deleted still says "create".
SyncServiceState::Event SyncServiceState::putPlant(Json plant, const std::string& actor) {
  std::lock_guard guard(_lock);
  if (!plant.is_object() || !plant.contains("id") || !plant["id"].is_string())
    throw std::invalid_argument("plant entry needs a text id");
  if (!plant.contains("deleted")) plant["deleted"] = false;
  std::string id = plant["id"].get<std::string>();
  Entry& entry = _entries[id];
  // Each write raises the revision, so zero means the map has just made this entry.
  bool fresh = entry.revision == 0;
  entry.id = id;
  entry.revision += 1;
  // Must be read before the object is moved away. A deleted value that is not a boolean counts as
  // false here but stays in the stored object.
  entry.deleted = plant["deleted"].is_boolean() && plant["deleted"].get<bool>();
  entry.plant = std::move(plant);
  return record("plant", id, entry.revision, fresh ? "create" : entry.deleted ? "delete" : "update", actor);
}

// Unlike putPlant, stores the object as given and does not add a missing deleted.
SyncServiceState::Event SyncServiceState::publishPlant(Json plant, const std::string& actor) {
  std::lock_guard guard(_lock);
  if (!plant.is_object() || !plant.contains("id") || !plant["id"].is_string())
    throw std::invalid_argument("plant entry needs a text id");
  std::string id = plant["id"].get<std::string>();
  Entry& entry = _entries[id];
  bool fresh = entry.revision == 0;
  entry.id = id;
  entry.revision += 1;
  // Asking contains first keeps the lookup from inserting a null deleted into the object about to
  // be stored.
  entry.deleted = plant.contains("deleted") && plant["deleted"].is_boolean() && plant["deleted"].get<bool>();
  entry.plant = std::move(plant);
  return record("plant", id, entry.revision, fresh ? "create" : "update", actor);
}

// Marks a copy and sends it through putPlant, which takes the lock a second time. Deleting a
// tombstone again is accepted and gives another revision and event.
SyncServiceState::Event SyncServiceState::deletePlant(const std::string& id, const std::string& actor) {
  std::lock_guard guard(_lock);
  auto it = _entries.find(id);
  if (it == _entries.end()) throw std::invalid_argument("no such entry");
  Json plant = it->second.plant;
  plant["deleted"] = true;
  return putPlant(std::move(plant), actor);
}

// Equal bytes share one stored copy. Assets are not removed, so the bytes of a replaced or deleted
// photograph can still be read by digest.
std::string SyncServiceState::putAsset(const std::string& bytes) {
  std::lock_guard guard(_lock);
  std::string digest = sha256Hex(bytes);
  _assets[digest] = bytes;
  return digest;
}

// A photograph put back after deletion says "create" again while its revision goes on: create 1,
// delete 2, create 3. Any sha256, bytes, revision or deleted set by the caller is overwritten.
SyncServiceState::Event SyncServiceState::putPhoto(Photo photo, const std::string& bytes, const std::string& actor) {
  std::lock_guard guard(_lock);
  photo.sha256 = putAsset(bytes);
  photo.bytes = int64_t(bytes.size());
  auto it = _photos.find(photo.id);
  bool fresh = it == _photos.end() || it->second.deleted;
  photo.revision = it == _photos.end() ? 1 : it->second.revision + 1;
  photo.deleted = false;
  // Copied out because photo is moved into the map before the event is recorded.
  std::string id = photo.id;
  int64_t revision = photo.revision;
  _photos[id] = std::move(photo);
  return record("photo", id, revision, fresh ? "create" : "update", actor);
}

SyncServiceState::Event SyncServiceState::deletePhoto(const std::string& id, const std::string& actor) {
  std::lock_guard guard(_lock);
  auto it = _photos.find(id);
  if (it == _photos.end() || it->second.deleted) throw std::invalid_argument("no such photograph");
  it->second.deleted = true;
  it->second.revision += 1;
  return record("photo", id, it->second.revision, "delete", actor);
}

Json SyncServiceState::samplePlant(const std::string& id, const std::string& latin, const std::string& common) {
  return Json{{"id", id},
              {"latin", latin},
              {"common", common},
              {"fields", Json{{"2", latin}, {"4", common}}},
              {"traits", Json::object()},
              {"created_at", 1700000000000000},
              {"updated_at", 1700000000000000},
              {"updated_by", "0123456789abcdef0123456789abcdef"},
              {"deleted", false}};
}

// Holding the lock throughout lets other threads see all the samples or none. In an empty state
// this makes seven events: four plants, one deletion and two photographs.
void SyncServiceState::seedSamples(const std::string& actor) {
  std::lock_guard guard(_lock);
  struct Sample {
    const char* id;
    const char* latin;
    const char* common;
  };
  const Sample samples[] = {
      {"demo-echinacea", "Echinacea purpurea", "Purple coneflower"},
      {"demo-asclepias", "Asclepias tuberosa", "Butterfly weed"},
      {"demo-rudbeckia", "Rudbeckia hirta", "Black-eyed Susan"},
      {"demo-retired", "Lantana camara", "Lantana"},
  };
  for (const auto& s : samples) putPlant(samplePlant(s.id, s.latin, s.common), actor);
  deletePlant("demo-retired", actor);
  int n = 0;
  for (const char* plant : {"demo-echinacea", "demo-asclepias"}) {
    Photo photo;
    photo.id = std::string("photo-") + plant;
    photo.plantId = plant;
    photo.category = "habit";
    photo.metadata = Json{{"credit", "Demo Grower"}, {"source", "own photograph"}, {"updated_at", 1700000000000000}};
    // Not an image: the read side moves bytes and checks digests only.
    putPhoto(photo, "demo photograph bytes " + std::to_string(++n), actor);
  }
}

std::optional<SyncServiceState::Entry> SyncServiceState::entry(const std::string& id) const {
  std::lock_guard guard(_lock);
  auto it = _entries.find(id);
  if (it == _entries.end()) return std::nullopt;
  return it->second;
}

// Treats a deleted photograph as absent, whereas entry hands out tombstones.
std::optional<SyncServiceState::Photo> SyncServiceState::photo(const std::string& id) const {
  std::lock_guard guard(_lock);
  auto it = _photos.find(id);
  if (it == _photos.end() || it->second.deleted) return std::nullopt;
  return it->second;
}

std::optional<std::string> SyncServiceState::asset(const std::string& sha256) const {
  std::lock_guard guard(_lock);
  auto it = _assets.find(sha256);
  if (it == _assets.end()) return std::nullopt;
  return it->second;
}

// The feed is in seq order, so stopping at the limit keeps the lowest matching seqs.
std::vector<SyncServiceState::Event> SyncServiceState::eventsAfter(int64_t after, size_t limit) const {
  std::lock_guard guard(_lock);
  std::vector<Event> out;
  for (const auto& event : _feed) {
    if (out.size() >= limit) break;
    if (event.seq > after) out.push_back(event);
  }
  return out;
}

std::vector<SyncServiceState::Photo> SyncServiceState::photosAfter(const std::string& after, size_t limit) const {
  std::lock_guard guard(_lock);
  std::vector<Photo> out;
  // Starts strictly after the cursor, which need not be a stored id, so paging goes on even if
  // that photograph was deleted. Deleted ones are skipped without using up the limit.
  for (auto it = _photos.upper_bound(after); it != _photos.end() && out.size() < limit; ++it)
    if (!it->second.deleted) out.push_back(it->second);
  return out;
}

bool SyncServiceState::morePhotosAfter(const std::string& after) const {
  std::lock_guard guard(_lock);
  for (auto it = _photos.upper_bound(after); it != _photos.end(); ++it)
    if (!it->second.deleted) return true;
  return false;
}

bool SyncServiceState::knowsPhoto(const std::string& id) const {
  std::lock_guard guard(_lock);
  return _photos.count(id) > 0;
}

SyncServiceState::Layout SyncServiceState::layout(const std::string& plantId, const std::string& category) const {
  std::lock_guard guard(_lock);
  auto it = _layouts.find({plantId, category});
  if (it != _layouts.end()) return it->second;
  Layout empty;
  empty.plantId = plantId;
  empty.category = category;
  return empty;
}

std::vector<SyncServiceState::Layout> SyncServiceState::layouts() const {
  std::lock_guard guard(_lock);
  std::vector<Layout> out;
  for (const auto& [key, layout] : _layouts) out.push_back(layout);
  return out;
}

void SyncServiceState::putLayout(Layout layout) {
  std::lock_guard guard(_lock);
  // The key is copied first, since the layout is moved into the map on the next line.
  auto key = std::make_pair(layout.plantId, layout.category);
  _layouts[key] = std::move(layout);
}

// The revision is left out, so the same order and primary give the same fingerprint at any
// revision. A changed order of ids changes it, and a missing primary is written as null.
std::string SyncServiceState::layoutFingerprint(const Layout& layout) {
  Json ids = Json::array();
  for (const auto& id : layout.orderedIds) ids.push_back(id);
  Json value{{"plant_id", layout.plantId},
             {"category", layout.category},
             {"ordered_ids", ids},
             {"primary_id", layout.primaryId ? Json(*layout.primaryId) : Json(nullptr)}};
  return sha256Hex(canonicalText(value, CanonicalForm::storage));
}

size_t SyncServiceState::entryCount() const {
  std::lock_guard guard(_lock);
  return _entries.size();
}

size_t SyncServiceState::tombstoneCount() const {
  std::lock_guard guard(_lock);
  size_t n = 0;
  for (const auto& [id, entry] : _entries) n += entry.deleted;
  return n;
}

size_t SyncServiceState::photoCount() const {
  std::lock_guard guard(_lock);
  size_t n = 0;
  for (const auto& [id, photo] : _photos) n += !photo.deleted;
  return n;
}

int64_t SyncServiceState::latestSeq() const {
  std::lock_guard guard(_lock);
  return _feed.empty() ? 0 : _feed.back().seq;
}

}  // namespace hvl::peers
