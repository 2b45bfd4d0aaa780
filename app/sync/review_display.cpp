/*
 * Turns an application review into the text of the read-only panel in two steps. The presentation
 * copies the counts and merges the readiness blockers with four fixed ones, then the display
 * formats that presentation into titled sections in a fixed order. Both steps depend on the review
 * alone and keep no state, so a changed review needs a new call.
 */
#include "app/sync/review_display.h"

#include <algorithm>

namespace hvl {

ReviewPresentation ReviewPresentation::fromApplicationReview(const StageApplicationReview& review) {
  ReviewPresentation presentation;
  presentation.plants = review.plantRecords;
  presentation.tombstones = review.tombstones;
  presentation.photographs = review.photographRecords;
  presentation.photosRequiringAttributionReview = review.photosRequiringAttributionReview;
  presentation.photosWithoutMetadata = review.photosWithoutMetadata;
  presentation.revisionCursor = review.revisionCursor;
  // Readiness blockers go first and the four literals follow for every review whatever its counts,
  // so the list is never empty.
  std::vector<std::string> all = StageReadiness::fromApplicationReview(review).blockers;
  for (const char* blocker :
       {"No independently verified synthetic fixture attached", "Application and synthetic identities are not linked",
        "K2-Q/R reconciliation origin is not independently authenticated", "Transaction operations remain disabled"})
    all.emplace_back(blocker);
  // The linear search keeps first-seen order, which a sorted set would lose. Texts are compared
  // exactly, so two wordings of one problem both stay.
  for (std::string& blocker : all)
    if (std::find(presentation.blockers.begin(), presentation.blockers.end(), blocker) == presentation.blockers.end())
      presentation.blockers.push_back(std::move(blocker));
  return presentation;
}

ReviewDisplay ReviewDisplay::fromApplicationReview(const StageApplicationReview& review) {
  const ReviewPresentation p = ReviewPresentation::fromApplicationReview(review);
  std::string blockers;
  for (const std::string& blocker : p.blockers) {
    // The break goes before an entry, not after it: blockers A and B give "- A", a line break, "-
    // B", with no trailing line.
    if (!blockers.empty()) blockers += "\n";
    blockers += "- " + blocker;
  }
  ReviewDisplay display;
  display.sections = {
      {"INVENTORY", std::to_string(p.plants) + " plants; " + std::to_string(p.tombstones) + " tombstones; " +
                        std::to_string(p.photographs) +
                        " photographs. Revision cursor: " + std::to_string(p.revisionCursor) + "."},
      {"ATTRIBUTION", std::to_string(p.photosRequiringAttributionReview) +
                          " photograph records require attribution review. " + std::to_string(p.photosWithoutMetadata) +
                          " photograph records have unavailable metadata."},
      {"VERIFIED EVIDENCE",
       "Some application evidence types are missing. No independently verified synthetic candidate attached. "
       "Source authenticity and common provenance have not been established. Synthetic evidence is not linked to "
       "the application stage."},
      {"OUTSTANDING BLOCKERS", blockers},
  };
  return display;
}

}  // namespace hvl
