/*
 * Checks the manifest of a stage and turns it into the figures an offline review shows. Data runs
 * from the file on disk through a digest check and a JSON parse into inspect, which walks the
 * plant and photograph arrays and compares what it finds with both the manifest's own totals and
 * the caller's stage review. Plants are walked before photographs, because each photograph must
 * name a plant already seen. The boundary and readiness types are computed separately: one from a
 * permission, a folder name and counts, the other without reading its argument.
 */
#include "app/sync/stage_application_review.h"

#include <limits>
#include <regex>
#include <unordered_set>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/fs.h"

namespace hvl {
namespace fs = std::filesystem;
namespace {

// A missing key or a non-boolean value does not count as false, so a manifest has to state its
// disabled flags outright.
bool isFalse(const Json& object, const char* key) {
  const Json* value = jsonMember(object, key);
  return value && value->is_boolean() && !value->get<bool>();
}

bool isText(const Json& object, const char* key, const char* expected) {
  const Json* value = jsonMember(object, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Takes a pointer that may be null, so the result of a member lookup can be passed without a check
// of its own.
bool isNonEmptyText(const Json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// An integer of at least 0 that fits 64 bits (3.0 is not one).
bool countOf(const Json* value, int64_t* out) {
  if (!value) return false;
  if (value->is_number_unsigned()) {
    // Tested before the cast: 9223372036854775808 would not fit int64_t, so it is refused rather
    // than turned into a negative count.
    if (value->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    *out = int64_t(value->get<uint64_t>());
    return true;
  }
  // Reached by integers held as signed, such as a value built in code rather than parsed; floats
  // fail here. The output is left untouched on each refusal.
  if (!value->is_number_integer() || value->get<int64_t>() < 0) return false;
  *out = value->get<int64_t>();
  return true;
}

bool isPlainFile(const fs::path& file) {
  return platform::kindOf(file) == platform::EntryKind::file && platform::resolvesToItself(file);
}

}  // namespace

StageApplicationReview StageApplicationReview::fromVerifiedStage(const std::string& manifestSha256,
                                                                 const fs::path& stage,
                                                                 const RevisionStageReview& stageReview) {
  const fs::path file = platform::absoluteNormal(stage) / "snapshot.json";
  needFormat(isPlainFile(file), "Missing or linked stage manifest");
  auto size = platform::regularFileSize(file);
  // Refuses a large file before any of it is loaded. An unreadable size, an empty optional, gets
  // the same sentence as one over the limit.
  needFormat(size && *size <= manifestLimit, "Oversized stage manifest");
  needFormat(isDigest(manifestSha256) && isPlainFile(file), "R2 manifest evidence missing or invalid");
  std::string bytes;
  try {
    bytes = platform::readFile(file, manifestLimit);
  } catch (const FileSystemError&) {
    // Grown past the limit or gone since the checks above: not what was verified.
    throw FormatError("R2 verified manifest generation changed");
  }
  // The digest is taken over the same buffer that is parsed next, so the file cannot change
  // between the check and the use.
  needFormat(!bytes.empty() && sha256Hex(bytes) == manifestSha256, "R2 verified manifest generation changed");
  Json manifest;
  // Whatever the parser reports is replaced by one fixed sentence, the same one a manifest that
  // parses but is not an object gets.
  try {
    manifest = parseJson(bytes, "Invalid stage manifest object");
  } catch (const FormatError&) {
    throw FormatError("Invalid stage manifest object");
  }
  needFormat(manifest.is_object(), "Invalid stage manifest object");
  return inspect(manifest, stageReview);
}

StageApplicationReview StageApplicationReview::inspect(const Json& manifest, const RevisionStageReview& stageReview) {
  // Also callable with a manifest that did not come from disk, hence the repeated object test,
  // which must come before the lookups.
  needFormat(manifest.is_object() && isText(manifest, "format", "tvn-v046-nas-stage-4e1") &&
                 isText(manifest, "kind", "read-only-test-snapshot") && isFalse(manifest, "apply_enabled") &&
                 isFalse(manifest, "publish_enabled") && isFalse(manifest, "attribution_complete"),
             "Writable or unsupported manifest");
  StageApplicationReview review;
  const Json* source = jsonMember(manifest, "source_sha256");
  needFormat(source && isDigest(*source), "Invalid source fingerprint");
  review.sourceSha256 = source->get<std::string>();
  // Zero is accepted as a cursor; a negative, fractional or missing one is not.
  needFormat(countOf(jsonMember(manifest, "latest_event_id"), &review.revisionCursor), "Invalid revision cursor");
  const Json* provenance = jsonMember(manifest, "provenance_review");
  // A manifest that claims an administrator's review is refused, as is one that leaves the flag
  // out.
  needFormat(provenance && provenance->is_object() && isFalse(*provenance, "reviewed_by_admin"),
             "Unsupported provenance decision");

  const Json* plants = jsonMember(manifest, "plants");
  const Json* photos = jsonMember(manifest, "photos");
  const Json* counts = jsonMember(manifest, "server_counts");
  needFormat(plants && plants->is_array() && photos && photos->is_array() && counts && counts->is_object() &&
                 int64_t(plants->size()) == stageReview.plants && int64_t(photos->size()) == stageReview.photos,
             "Verified inventory mismatch");

  std::unordered_set<std::string> plantIds;
  for (const Json& entry : *plants) {
    int64_t revision = 0;
    // For an entry that is not an object all three pointers stay null, and the condition below
    // stops at the id test before anything is dereferenced.
    const Json* id = entry.is_object() ? jsonMember(entry, "id") : nullptr;
    const Json* plant = id ? jsonMember(entry, "plant") : nullptr;
    const Json* deleted = id ? jsonMember(entry, "deleted") : nullptr;
    // The insertion doubles as the duplicate test: a second entry with the same id makes it return
    // false. The revision is only checked for form, its value is not kept.
    needFormat(isNonEmptyText(id) && plantIds.insert(id->get<std::string>()).second &&
                   countOf(jsonMember(entry, "revision"), &revision) && plant && plant->is_object() && deleted &&
                   deleted->is_boolean(),
               "Invalid plant revision evidence");
    // A deleted plant stays in plantIds, so a photograph may still refer to it.
    if (deleted->get<bool>()) ++review.tombstones;
  }
  // The totals count tombstones among the plants: five entries of which two are deleted need
  // plants 5 and deleted 2, not 3 and 2. The -1 can never equal an array size if a value were left
  // unread.
  int64_t countedPlants = -1, countedDeleted = -1, countedPhotos = -1;
  needFormat(review.tombstones == stageReview.deleted && countOf(jsonMember(*counts, "deleted"), &countedDeleted) &&
                 countedDeleted == review.tombstones && countOf(jsonMember(*counts, "plants"), &countedPlants) &&
                 countedPlants == int64_t(plants->size()) && countOf(jsonMember(*counts, "photos"), &countedPhotos) &&
                 countedPhotos == int64_t(photos->size()),
             "Plant/tombstone count mismatch");

  std::unordered_set<std::string> photoIds;
  for (const Json& entry : *photos) {
    const Json* id = entry.is_object() ? jsonMember(entry, "id") : nullptr;
    const Json* plantId = id ? jsonMember(entry, "plant_id") : nullptr;
    needFormat(isNonEmptyText(id) && photoIds.insert(id->get<std::string>()).second && plantId &&
                   plantId->is_string() && plantIds.count(plantId->get<std::string>()) &&
                   isNonEmptyText(jsonMember(entry, "category")),
               "Invalid photograph relationship");
  }

  // Includes the tombstones. The two attribution figures below are copied from the stage review
  // and not recounted here.
  review.plantRecords = int64_t(plants->size());
  review.photographRecords = int64_t(photos->size());
  review.photosRequiringAttributionReview = stageReview.photosRequiringAttributionReview;
  review.photosWithoutMetadata = stageReview.photosWithoutMetadata;
  return review;
}

StageReviewBoundary StageReviewBoundary::inspect(bool readOnlyPermitted, const std::string& stageName,
                                                 const RevisionStageReview& stageReview) {
  // At least one character must follow the prefix: "ready_a-1" matches, "ready_" and "ready_a.b"
  // do not.
  static const std::regex readyName("^ready_[A-Za-z0-9_-]+$");
  StageReviewBoundary boundary;
  boundary.allowed = readOnlyPermitted && std::regex_match(stageName, readyName) && stageReview.plants >= 0 &&
                     stageReview.photos >= 0 && stageReview.photosRequiringAttributionReview >= 0 &&
                     stageReview.photosRequiringAttributionReview <= stageReview.photos;
  return boundary;
}

// Yields five blockers in a fixed order, beginning with "candidate evidence unavailable". The
// review is not read, so good figures in it cannot shorten the list.
StageReadiness StageReadiness::fromApplicationReview(const StageApplicationReview&) {
  StageReadiness readiness;
  for (const char* kind : {"candidate", "reconciliation", "readiness"})
    readiness.blockers.push_back(std::string(kind) + " evidence unavailable");
  readiness.blockers.push_back("Independent evidence authenticity and freshness not established");
  readiness.blockers.push_back("Transaction authorization not available");
  return readiness;
}

}  // namespace hvl
