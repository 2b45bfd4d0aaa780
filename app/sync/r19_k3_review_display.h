#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/sync/r19_k2_application_review.h"

namespace hvl {

// The counts of an application review and every blocker that keeps the stage
// from being trusted, each once, in first-seen order.
struct R19K3DApplicationPresentation {
  int64_t plants = 0;
  int64_t tombstones = 0;
  int64_t photographs = 0;
  int64_t photosRequiringAttributionReview = 0;
  int64_t photosWithoutMetadata = 0;
  int64_t revisionCursor = 0;
  std::vector<std::string> blockers;

  static R19K3DApplicationPresentation fromApplicationReview(const R19K2YApplicationReview& review);
};

struct R19K3EReviewSection {
  std::string title;
  std::string body;
  bool operator==(const R19K3EReviewSection&) const = default;
};

// What the read-only review panel shows: four titled sections.
struct R19K3EReviewDisplay {
  std::vector<R19K3EReviewSection> sections;

  static R19K3EReviewDisplay fromApplicationReview(const R19K2YApplicationReview& review);
  bool operator==(const R19K3EReviewDisplay&) const = default;
};

}  // namespace hvl
