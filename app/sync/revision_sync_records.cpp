/*
 * Turns JSON objects from the sync service into typed records, throwing on a bad field so that a
 * caller never gets a half-checked record. Each fromJson pulls its fields through requiredText and
 * requiredCount, then adds the checks its own type needs. Fields not named here are dropped,
 * except inside a plant or metadata object, which is kept whole.
 */
#include "app/sync/revision_sync_records.h"

#include <limits>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/sync/sync_preview_failure.h"

namespace hvl {

namespace sync_fields {

// A missing key, a value of another type and an empty text end in the same error, so callers need
// no emptiness check of their own.
std::string requiredText(const Json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    throw SyncPreviewFailure("Invalid server string field: " + key + ".");
  return it->get<std::string>();
}

// The unsigned case comes first because the JSON library also reports unsigned values as integers,
// and converting a large one would wrap. So 9223372036854775808, one above the int64_t maximum,
// falls through to the throw, as do -1 and 3.0.
int64_t requiredCount(const Json& object, const std::string& key) {
  auto it = object.find(key);
  if (it != object.end()) {
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(it->get<uint64_t>());
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      return it->get<int64_t>();
    }
  }
  throw SyncPreviewFailure("Invalid server numeric field: " + key + ".");
}

}  // namespace sync_fields

using sync_fields::requiredCount;
using sync_fields::requiredText;

SyncStatus SyncStatus::fromJson(const Json& object) {
  SyncStatus status;
  status.service = requiredText(object, "service");
  status.schema = requiredText(object, "schema");
  status.sourceSha256 = requiredText(object, "source_sha256");
  auto production = object.find("production_data");
  needFormat(production != object.end() && production->is_boolean(),
             "Explicit database environment identity required.");
  status.productionData = production->get<bool>();
  status.plants = requiredCount(object, "plants");
  status.deleted = requiredCount(object, "deleted");
  status.photos = requiredCount(object, "photos");
  status.latestEventId = requiredCount(object, "latest_event_id");
  return status;
}

SyncChange SyncChange::fromJson(const Json& object) {
  SyncChange change;
  change.seq = requiredCount(object, "seq");
  change.kind = requiredText(object, "kind");
  change.id = requiredText(object, "id");
  change.revision = requiredCount(object, "revision");
  change.operation = requiredText(object, "operation");
  change.actor = requiredText(object, "actor");
  return change;
}

SyncPlantRecord SyncPlantRecord::fromJson(const Json& object) {
  SyncPlantRecord record;
  record.id = requiredText(object, "id");
  record.revision = requiredCount(object, "revision");
  auto deleted = object.find("deleted");
  // More lenient than the other fields: an absent or non-boolean value reads as not deleted.
  record.deleted = deleted != object.end() && deleted->is_boolean() && deleted->get<bool>();
  auto plant = object.find("plant");
  bool valid = plant != object.end() && plant->is_object();
  if (valid) {
    auto fields = plant->find("fields");
    auto traits = plant->find("traits");
    valid = fields != plant->end() && fields->is_object() && traits != plant->end() && traits->is_object();
  }
  if (!valid) throw SyncPreviewFailure("Invalid remote plant payload.");
  record.plant = *plant;
  return record;
}

SyncPhotoMeta SyncPhotoMeta::fromJson(const Json& object) {
  SyncPhotoMeta meta;
  meta.id = requiredText(object, "id");
  meta.plantId = requiredText(object, "plant_id");
  meta.category = requiredText(object, "category");
  meta.sha256 = requiredText(object, "sha256");
  meta.bytes = requiredCount(object, "bytes");
  auto metadata = object.find("metadata");
  if (metadata != object.end()) {
    // A key that is present but null is refused too; only a missing key leaves the metadata empty.
    if (!metadata->is_object()) throw SyncPreviewFailure("Invalid NAS photograph metadata object.");
    meta.metadata = *metadata;
  }
  // The stage names each asset file after this digest and sums these sizes, so both are checked
  // before a record exists.
  if (!isDigest(meta.sha256) || meta.bytes < 1 || meta.bytes > maxBytes)
    throw SyncPreviewFailure("Invalid photograph checksum or size.");
  return meta;
}

}  // namespace hvl
