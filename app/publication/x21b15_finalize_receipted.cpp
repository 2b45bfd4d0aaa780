#include "app/base/errors.h"
#include "app/publication/x21b15_nas_download.h"

namespace hvl {

int64_t X21B15NasDownload::_finalizeReceiptedPublication(const std::set<std::string>&, X10BPersistentPublication&,
                                                         const Progress&, RevisionSyncReadOnly&, const Authorized&) {
  throw StateError("Receipt recovery unavailable.");
}

}  // namespace hvl
