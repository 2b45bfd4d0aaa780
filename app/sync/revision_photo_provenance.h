#pragma once

#include <array>
#include <optional>
#include <string>

#include "app/base/json.h"

namespace hvl {

// Attribution of a server photograph: which kind of credit its metadata
// records, the three fields the local library keeps of it, and the guard on
// photographs kept under attribution review. Never changes anything.
class RevisionPhotoProvenance {
 public:
  static constexpr const char* metadataUnavailable = "metadata_unavailable";
  static constexpr const char* malformedProvenanceFields = "malformed_provenance_fields";
  static constexpr const char* creditRecorded = "credit_recorded";
  static constexpr const char* sourceOnly = "source_only";
  static constexpr const char* citationOnly = "citation_only";
  static constexpr const char* contributorMetadataOnly = "contributor_metadata_only";
  static constexpr const char* legacyUnknown = "legacy_unknown";
  // In the order a staged manifest counts them.
  static constexpr std::array<const char*, 7> classes = {
      metadataUnavailable, malformedProvenanceFields, creditRecorded, sourceOnly,
      citationOnly,        contributorMetadataOnly,   legacyUnknown};
  static constexpr size_t maxReviewFieldLength = 4096;  // UTF-16 code units

  // Null or anything but an object counts as no metadata. Never fails.
  static std::string classify(const Json& metadata);
  static std::string classify(const std::optional<Json>& metadata);
  // The value under `key` is text that is not blank.
  static bool _hasText(const Json& metadata, const std::string& key);
  // {credit, source, updated_at} of the record's `metadata`, with defaults
  // for anything missing, too long or of the wrong type. Never fails.
  static Json localReviewFields(const Json& photo);
  // The preserved record when the local photograph is still exactly what the
  // stage put under review; else FormatError
  // "Legacy photograph changed; attribution review required".
  static Json preservedLocalReviewRecord(const Json& preserved, const Json& local);
};

}  // namespace hvl
