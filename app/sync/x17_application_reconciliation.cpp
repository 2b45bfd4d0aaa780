/*
 * Answers every reconciliation request with a StateError before any argument is used, and
 * fingerprints snapshots.
 */
#include "app/sync/x17_application_reconciliation.h"

#include "app/base/errors.h"

namespace hvl {

X17ReconciledCandidate X17ApplicationReconciliation::reconcileDisposableStage(PlantStorage&, const std::string&,
                                                                              const std::string&, const std::string&,
                                                                              const Json&, const std::filesystem::path&,
                                                                              const std::filesystem::path&,
                                                                              const std::filesystem::path&, bool) {
  throw StateError("Reconciliation is not available yet");
}

std::string X17ApplicationReconciliation::snapshotFingerprint(const Json& snapshot) {
  // Uses the storage form, as the revision evidence and row hashes of X13ApplicationSync do; a
  // digest made in another canonical form could not be relied on to compare equal.
  return fingerprint(snapshot, CanonicalForm::storage);
}

}  // namespace hvl
