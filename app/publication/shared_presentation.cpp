/*
 * Builds the photo layout sync from the library's own store and the given client, handing the
 * authorization callback on by move.
 */
#include "app/publication/shared_presentation.h"

#include <utility>

#include "app/publication/nas_library.h"

namespace hvl {

std::unique_ptr<PhotoPresentationSync> sharedPresentation(const NasLibrary& nas, const RevisionSyncReadOnly& client,
                                                          std::function<bool()> authorized) {
  return PhotoPresentationSync::shared(nas.storage(), client, std::move(authorized));
}

}  // namespace hvl
