/*
 * Looks beside the executable for the one completed staging snapshot, has it verified on disk and
 * passes what that found through a boundary check before building the display. Each step works on
 * the result of an earlier one, and a condition that does not hold ends the chain, so the caller
 * gets counts and display together or neither. The summary line is formatted separately, from the
 * counts alone.
 */
#include "app/sync/offline_stage_chain.h"

#include <filesystem>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/disk_verified_stage.h"
#include "app/sync/stage_application_review.h"

namespace hvl {

namespace fs = std::filesystem;

OfflineStageOutcome reviewExistingApplicationStage() {
  const fs::path applicationRoot = platform::executableFolder() / "HalvenorData";
  const fs::path stageRoot = applicationRoot / "NAS_Phase4E1_Stage";
  needFormat(!platform::isAbsent(stageRoot), "No isolated NAS staging folder exists.");
  std::vector<fs::path> ready;
  for (const std::string& name : platform::listNames(stageRoot))
    if (text::startsWith(name, "ready_") && platform::kindOf(stageRoot / name) == platform::EntryKind::directory)
      ready.push_back(stageRoot / name);
  // None and several are both refused: front() below needs an element, and nothing here ranks one
  // stage above another.
  needFormat(ready.size() == 1, "Expected exactly one completed staging snapshot for review.");
  const fs::path& stage = ready.front();
  DiskVerifiedStage verified = DiskVerifiedStage::inspectApplicationStage(applicationRoot, stage, stageRoot);
  // Comes before the application review, so a denied stage never reaches the display. The boundary
  // gets the folder's bare name, not its path.
  needFormat(
      StageReviewBoundary::inspect(verified.decision.permitted, stage.filename().string(), verified.review).allowed,
      "K2-X: review boundary denied");
  StageApplicationReview review =
      StageApplicationReview::fromVerifiedStage(verified.manifestSha256, stage, verified.review);
  return {verified.review, ReviewDisplay::fromApplicationReview(review)};
}

std::string offlineStageSummary(const RevisionStageReview& r) {
  auto n = [](int64_t value) { return std::to_string(value); };
  return "STAGED REVIEW ONLY: " + n(r.plants) + " plant records (" + n(r.deleted) + " deleted), " + n(r.photos) +
         " photograph references, " + n(r.uniqueMediaFiles) + " distinct media files. " +
         n(r.photosRequiringAttributionReview) + " photographs require attribution review; " +
         n(r.photosWithoutMetadata) +
         " have unavailable metadata. No database import or NAS publication is authorized. Photograph bytes were "
         "freshly SHA-256 verified for this review. Verified read-only review details appear in the panel below.  ";
}

}  // namespace hvl
