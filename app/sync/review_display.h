#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/sync/stage_application_review.h"

namespace hvl {

// The counts of an application review and every blocker that keeps the stage
// from being trusted, each once, in first-seen order.
struct ReviewPresentation {
  int64_t plants = 0;
  int64_t tombstones = 0;
  int64_t photographs = 0;
  int64_t photosRequiringAttributionReview = 0;
  int64_t photosWithoutMetadata = 0;
  int64_t revisionCursor = 0;
  std::vector<std::string> blockers;

  static ReviewPresentation fromApplicationReview(const StageApplicationReview& review);
};

struct ReviewSection {
  std::string title;
  std::string body;
  bool operator==(const ReviewSection&) const = default;
};

// What the read-only review panel shows: four titled sections.
struct ReviewDisplay {
  std::vector<ReviewSection> sections;

  static ReviewDisplay fromApplicationReview(const StageApplicationReview& review);
  bool operator==(const ReviewDisplay&) const = default;
};

}  // namespace hvl
