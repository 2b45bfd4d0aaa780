#include "app/base/errors.h"
#include "app/publication/x21b15_nas_download.h"

namespace hvl {

void X21B15NasDownload::recoverReceiptedPublication(const Progress&, RevisionSyncReadOnly&, const Authorized&) {
  throw StateError("Recovery unavailable.");
}

}  // namespace hvl
