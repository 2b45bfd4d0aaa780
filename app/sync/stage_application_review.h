#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/sync/revision_stage_review.h"

namespace hvl {

// A disk-verified stage's manifest reviewed as an application stage: the
// counts and cursor the offline review shows. Refusals are FormatErrors with
// one fixed sentence, the first check that fails being the one reported.
struct StageApplicationReview {
  // The review reads the manifest once more and holds it whole in memory, so
  // it takes less than the disk verification allows.
  static constexpr uint64_t manifestLimit = 8388608;

  int64_t plantRecords = 0;
  int64_t tombstones = 0;
  int64_t photographRecords = 0;
  int64_t photosRequiringAttributionReview = 0;
  int64_t photosWithoutMetadata = 0;
  int64_t revisionCursor = 0;
  std::string sourceSha256;

  // Re-reads `snapshot.json` of the ready folder and requires its SHA-256 to be
  // the digest the disk verification gave, then reviews it.
  static StageApplicationReview fromVerifiedStage(const std::string& manifestSha256, const std::filesystem::path& stage,
                                                  const RevisionStageReview& stageReview);
  static StageApplicationReview inspect(const Json& manifest, const RevisionStageReview& stageReview);
};

// Whether a verified stage may be reviewed at all.
struct StageReviewBoundary {
  bool allowed = false;

  static StageReviewBoundary inspect(bool readOnlyPermitted, const std::string& stageName,
                                     const RevisionStageReview& stageReview);
};

// What is still missing before a stage could be trusted. No candidate,
// reconciliation or readiness evidence is attached to an offline review, so
// the list is always the same.
struct StageReadiness {
  std::vector<std::string> blockers;

  static StageReadiness fromApplicationReview(const StageApplicationReview& review);
};

}  // namespace hvl
