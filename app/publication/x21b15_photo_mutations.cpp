/*
 * Gives the photo-mutation calls of X21B15NasDownload their answers without reading any argument.
 * The review is an empty list for any library, while the fingerprint and the publish call both end
 * in a StateError, so no request goes out from here.
 */
#include "app/base/errors.h"
#include "app/publication/x21b15_nas_download.h"

namespace hvl {

Json X21B15NasDownload::reviewPhotoMutations(const X13LibraryInspection&) const { return Json::array(); }

std::string X21B15NasDownload::photoMutationReviewFingerprint(const X13LibraryInspection&) const {
  throw StateError("Authenticated TEST NAS mutation publication unavailable.");
}

std::string X21B15NasDownload::publishApprovedPhotoMutations(const std::string&, const std::string&, const std::string&,
                                                             const Progress&, RevisionSyncReadOnly&,
                                                             const Authorized&) {
  throw StateError("Authenticated TEST NAS mutation publication unavailable.");
}

}  // namespace hvl
