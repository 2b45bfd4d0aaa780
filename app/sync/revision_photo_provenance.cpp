/*
 * Sorts photograph metadata into one attribution class, reduces it to the fields kept locally, and
 * checks that a photograph under review has not changed. The readers go through one lookup that
 * treats a non-object like a missing key, so odd input yields defaults, not errors. The guard
 * reuses that reduction on the preserved record to learn what the local copy must hold.
 */
#include "app/sync/revision_photo_provenance.h"

#include <algorithm>
#include <limits>

#include "app/base/errors.h"
#include "app/base/text.h"

namespace hvl {
namespace {

const char* const kProvenanceKeys[] = {"credit", "source", "citation", "added_by", "source_type"};

// The answer points into `object`, so it is valid only while that object lives unchanged.
const Json* member(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string reviewText(const Json& metadata, const char* key) {
  const Json* value = member(metadata, key);
  if (!value || !value->is_string()) return {};
  const auto& text = value->get_ref<const std::string&>();
  // Overlong text is dropped whole, not cut: 4096 units are kept, 4097 give an empty string.
  return text::utf16Length(text) <= RevisionPhotoProvenance::maxReviewFieldLength ? text : std::string();
}

int64_t reviewTime(const Json& metadata) {
  const Json* value = member(metadata, "updated_at");
  if (!value) return 0;
  // Unsigned is tested first because the integer test accepts it too. Values above the int64
  // maximum and reals become 0, and so does -5 through the max below.
  if (value->is_number_unsigned())
    return value->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()) ? value->get<int64_t>() : 0;
  if (value->is_number_integer()) return std::max<int64_t>(0, value->get<int64_t>());
  return 0;
}

}  // namespace

bool RevisionPhotoProvenance::_hasText(const Json& metadata, const std::string& key) {
  const Json* value = member(metadata, key);
  return value && value->is_string() && !text::trim(value->get_ref<const std::string&>()).empty();
}

std::string RevisionPhotoProvenance::classify(const Json& metadata) {
  if (!metadata.is_object()) return metadataUnavailable;
  // Types are checked on all five keys before any text counts, so a credit "A" beside a source of
  // 5 is malformed, not credit_recorded. Null passes as absent.
  for (const char* key : kProvenanceKeys) {
    const Json* value = member(metadata, key);
    if (value && !value->is_null() && !value->is_string()) return malformedProvenanceFields;
  }
  if (_hasText(metadata, "credit")) return creditRecorded;
  if (_hasText(metadata, "source")) return sourceOnly;
  if (_hasText(metadata, "citation")) return citationOnly;
  if (_hasText(metadata, "added_by") || _hasText(metadata, "source_type")) return contributorMetadataOnly;
  return legacyUnknown;
}

std::string RevisionPhotoProvenance::classify(const std::optional<Json>& metadata) {
  return metadata ? classify(*metadata) : std::string(metadataUnavailable);
}

Json RevisionPhotoProvenance::localReviewFields(const Json& photo) {
  static const Json none;
  const Json* found = member(photo, "metadata");
  const Json& metadata = found && found->is_object() ? *found : none;
  Json fields = Json::object();
  fields["credit"] = reviewText(metadata, "credit");
  fields["source"] = reviewText(metadata, "source");
  fields["updated_at"] = reviewTime(metadata);
  return fields;
}

Json RevisionPhotoProvenance::preservedLocalReviewRecord(const Json& preserved, const Json& local) {
  const char* changed = "Legacy photograph changed; attribution review required";
  const Json* flag = member(preserved, "attribution_review_required");
  needFormat(flag && flag->is_boolean() && flag->get<bool>(), changed);
  const Json* localMetadata = member(local, "metadata");
  needFormat(localMetadata && localMetadata->is_object(), changed);
  for (const char* key : {"id", "plant_id", "category", "sha256", "bytes"}) {
    const Json* a = member(preserved, key);
    const Json* b = member(local, key);
    // A key missing on both sides fails as well; absence is not equality.
    needFormat(a && b && *a == *b, changed);
  }
  // The expected values are the reduced ones: a preserved credit of 5000 units requires an empty
  // local credit. The local field must be present even when its expected value is a default.
  Json fields = localReviewFields(preserved);
  for (const auto& [key, value] : fields.items()) {
    const Json* now = member(*localMetadata, key);
    needFormat(now && *now == value, changed);
  }
  return preserved;
}

}  // namespace hvl
