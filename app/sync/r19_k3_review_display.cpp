/*
 * Turns an application review into the fixed text of a read-only panel. The review is first
 * reduced to counts and a list of blockers without repeats, and that presentation is then laid out
 * as titled sections. Both steps build new values and leave the review unchanged.
 */
#include "app/sync/r19_k3_review_display.h"

#include <algorithm>

namespace hvl {

R19K3DApplicationPresentation R19K3DApplicationPresentation::fromApplicationReview(
    const R19K2YApplicationReview& review) {
  R19K3DApplicationPresentation presentation;
  presentation.plants = review.plantRecords;
  presentation.tombstones = review.tombstones;
  presentation.photographs = review.photographRecords;
  presentation.photosRequiringAttributionReview = review.photosRequiringAttributionReview;
  presentation.photosWithoutMetadata = review.photosWithoutMetadata;
  presentation.revisionCursor = review.revisionCursor;
  // Blockers found by the readiness check go in first, so they lead the list. The four fixed ones
  // follow whatever the review holds, which means the list is never empty.
  std::vector<std::string> all = R19K2ZUnifiedReadiness::fromApplicationReview(review).blockers;
  for (const char* blocker :
       {"No independently verified synthetic fixture attached", "Application and synthetic identities are not linked",
        "K2-Q/R reconciliation origin is not independently authenticated", "Transaction operations remain disabled"})
    all.emplace_back(blocker);
  for (std::string& blocker : all)
    if (std::find(presentation.blockers.begin(), presentation.blockers.end(), blocker) == presentation.blockers.end())
      presentation.blockers.push_back(std::move(blocker));
  return presentation;
}

R19K3EReviewDisplay R19K3EReviewDisplay::fromApplicationReview(const R19K2YApplicationReview& review) {
  const R19K3DApplicationPresentation p = R19K3DApplicationPresentation::fromApplicationReview(review);
  std::string blockers;
  for (const std::string& blocker : p.blockers) {
    // The break goes before each entry except the first, so two blockers give "- A", a line break
    // and "- B", with no empty line at the end.
    if (!blockers.empty()) blockers += "\n";
    blockers += "- " + blocker;
  }
  R19K3EReviewDisplay display;
  // The order here is the order of the sections in the result. The evidence text is constant and
  // does not depend on the counts.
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
