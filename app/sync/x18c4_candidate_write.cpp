/*
 * Both candidate media steps end in a StateError on every call, without reading their arguments,
 * so no file is touched and no prefix is returned.
 */
#include "app/base/errors.h"
#include "app/sync/x17_application_reconciliation.h"

namespace hvl {

std::string X17ApplicationReconciliation::_x18c4Prefix(const std::filesystem::path&) {
  throw StateError("Candidate media copy is not available yet");
}

void X17ApplicationReconciliation::_x18c4CopyVerified(const std::filesystem::path&, const std::filesystem::path&,
                                                      const std::string&, int64_t) {
  throw StateError("Candidate media copy is not available yet");
}

}  // namespace hvl
