#pragma once

#include <cstdint>

#include "app/base/json.h"

namespace hvl {

// The counts a review screen shows of a staged manifest, read only after the
// manifest proved to be a disabled, read-only stage whose counts agree.
struct RevisionStageReview {
  int64_t plants = 0;
  int64_t deleted = 0;
  int64_t photos = 0;
  int64_t uniqueMediaFiles = 0;
  int64_t mediaBytes = 0;
  int64_t photosRequiringAttributionReview = 0;
  int64_t photosWithoutMetadata = 0;

  // FormatError with the first check that fails; the manifest is only read.
  static RevisionStageReview fromVerifiedManifest(const Json& manifest);

  bool operator==(const RevisionStageReview&) const = default;
};

}  // namespace hvl
