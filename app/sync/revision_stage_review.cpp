/*
 * Checks a staged manifest and collects its counts in one pass, stopping at the first check that
 * fails. The format and the disabled flags come first, then the stated counts against the list
 * sizes, then the photographs one by one. Review flags and distinct digests are tallied in that
 * last loop, and the digest total must match the stated one before the result is returned. The
 * small helpers answer false for a missing key or wrong type, so the callers decide the message.
 */
#include "app/sync/revision_stage_review.h"

#include <limits>
#include <set>
#include <string>

#include "app/base/errors.h"
#include "app/base/sha256.h"

namespace hvl {
namespace {

// An integer of at least 0 (a real such as 3.0 is not one).
bool count(const Json& object, const char* key, int64_t* out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_number_unsigned()) {
    // Without this bound 9223372036854775808 would not fit the int64 result.
    if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    *out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    // A negative value has already been written to *out when this answers false, so a caller must
    // not use the output after a false answer.
    return *out >= 0;
  }
  return false;
}

bool isList(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array();
}

bool isTextEqual(const Json& object, const char* key, const char* expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool isFalse(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && !it->get<bool>();
}

bool isBoolean(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean();
}

}  // namespace

RevisionStageReview RevisionStageReview::fromVerifiedManifest(const Json& manifest) {
  needFormat(manifest.is_object() && isTextEqual(manifest, "format", "tvn-v046-nas-stage-4e1") &&
                 isTextEqual(manifest, "kind", "read-only-test-snapshot") && isFalse(manifest, "apply_enabled") &&
                 isFalse(manifest, "publish_enabled"),
             "Not a disabled, read-only NAS stage.");

  RevisionStageReview review;
  auto counts = manifest.find("server_counts");
  needFormat(counts != manifest.end() && counts->is_object() && isList(manifest, "plants") &&
                 isList(manifest, "photos") && count(manifest, "unique_media_files", &review.uniqueMediaFiles) &&
                 count(manifest, "media_bytes", &review.mediaBytes),
             "Invalid NAS stage summary.");
  needFormat(count(*counts, "plants", &review.plants), "Invalid NAS stage count: plants.");
  needFormat(count(*counts, "deleted", &review.deleted), "Invalid NAS stage count: deleted.");
  needFormat(count(*counts, "photos", &review.photos), "Invalid NAS stage count: photos.");

  // Indexing a const object needs the key to exist; the isList checks above guarantee it.
  const Json& plants = manifest["plants"];
  const Json& photos = manifest["photos"];
  // Deleted plants are part of the plant total: 12 plants with 3 deleted needs a list of 12
  // entries, not 9 or 15.
  needFormat(review.plants == int64_t(plants.size()) && review.photos == int64_t(photos.size()) &&
                 review.deleted <= review.plants && review.uniqueMediaFiles <= review.photos,
             "NAS stage counts disagree.");

  std::set<std::string> ids;
  std::set<std::string> digests;
  for (const Json& photo : photos) {
    needFormat(photo.is_object(), "Invalid NAS stage photograph.");
    auto id = photo.find("id");
    auto sha = photo.find("sha256");
    int64_t bytes = 0;
    // The order matters: the id enters the set only once it is known to be non-empty text, and a
    // failed insert means a duplicate. A photograph of 0 bytes is refused.
    bool entry = id != photo.end() && id->is_string() && !id->get_ref<const std::string&>().empty() &&
                 ids.insert(id->get<std::string>()).second && sha != photo.end() && isDigest(*sha) &&
                 count(photo, "bytes", &bytes) && bytes > 0;
    needFormat(entry, "Invalid or duplicate photo entry.");
    // Both flags must be proven boolean before the indexed reads below, which require the key.
    needFormat(isBoolean(photo, "metadata_available"), "Missing photograph metadata flag.");
    needFormat(isBoolean(photo, "attribution_review_required"), "Invalid photograph review flag.");
    if (photo["attribution_review_required"].get<bool>()) ++review.photosRequiringAttributionReview;
    if (!photo["metadata_available"].get<bool>()) ++review.photosWithoutMetadata;
    digests.insert(sha->get<std::string>());
  }
  // Photographs may share one file: three entries with digests A, A and B require
  // unique_media_files to be 2.
  needFormat(review.uniqueMediaFiles == int64_t(digests.size()), "Distinct media count disagrees.");
  return review;
}

}  // namespace hvl
