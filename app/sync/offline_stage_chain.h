#pragma once

#include <string>

#include "app/sync/review_display.h"
#include "app/sync/revision_stage_review.h"

namespace hvl {

// What the offline review of an existing stage gives the screen.
struct OfflineStageOutcome {
  RevisionStageReview counts;
  ReviewDisplay display;
};

// The read-only review chain over the one completed stage in the staging
// folder beside the executable: disk verification, the review boundary and
// the application review. A linked `ready_` entry is not a stage. Reads only.
OfflineStageOutcome reviewExistingApplicationStage();

// The screen's summary line of a reviewed stage.
std::string offlineStageSummary(const RevisionStageReview& counts);

}  // namespace hvl
