#include "app/publication/shared_presentation.h"

#include <utility>

#include "app/publication/x21b15_nas_download.h"

namespace hvl {

std::unique_ptr<PhotoPresentationSync> sharedPresentation(const X21B15NasDownload& nas,
                                                          const RevisionSyncReadOnly& client,
                                                          std::function<bool()> authorized) {
  return PhotoPresentationSync::shared(nas.storage(), client, std::move(authorized));
}

}  // namespace hvl
