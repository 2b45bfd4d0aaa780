#pragma once

#include <functional>
#include <memory>

#include "app/publication/photo_presentation_sync.h"

namespace hvl {

class X21B15NasDownload;
class RevisionSyncReadOnly;

// The photo layout sync on the persistent library's store, for the signed-in
// session of `client`; one per panel operation.
std::unique_ptr<PhotoPresentationSync> sharedPresentation(const X21B15NasDownload& nas,
                                                          const RevisionSyncReadOnly& client,
                                                          std::function<bool()> authorized);

}  // namespace hvl
