#pragma once

#include <functional>
#include <memory>

#include "app/publication/photo_presentation_sync.h"

namespace hvl {

class NasLibrary;
class RevisionSyncReadOnly;

// The photo layout sync on the persistent library's store, for the signed-in
// session of `client`; one per panel operation.
std::unique_ptr<PhotoPresentationSync> sharedPresentation(const NasLibrary& nas, const RevisionSyncReadOnly& client,
                                                          std::function<bool()> authorized);

}  // namespace hvl
