/*
 * Finishes a publication that an earlier run left in its outbox. recoverReceiptedPublication
 * claims the busy flag, proves that the outbox still belongs to this library and device, sends
 * what is outstanding through resumeReceiptedPublication, and then finalizes. The pending state is
 * cleared only after finalizing returns.
 */
#include <set>
#include <string>

#include "app/base/errors.h"
#include "app/core/storage.h"
#include "app/publication/x10d_archived_publication.h"
#include "app/publication/x21b15_nas_download.h"
#include "app/publication/x21b7_durable_identity.h"
#include "app/publication/x21b_publication_dispatcher.h"
#include "app/sync/r19_x21b4_https_transport.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/sync/x13_application_sync.h"

namespace hvl {
namespace {

// Clears the flag on every way out of the scope.
struct BusyScope {
  std::atomic<bool>& flag;
  ~BusyScope() { flag = false; }
};

// The outbox still serves this library, device and library state.
X13LibraryInspection requireIdentity(PlantStorage& store, const X10BPersistentPublication& outbox) {
  X13LibraryInspection inspection =
      store._operation([&] { return X13ApplicationSync::inspectDisposableSyncLibrary(store); });
  X21B7DurableIdentity::x21b7RequireIdentity(outbox, store.root(), store.deviceId(),
                                             inspection.inspectionFingerprint());
  return inspection;
}

}  // namespace

void X21B15NasDownload::resumeReceiptedPublication(X10BPersistentPublication& outbox, const Progress& progress,
                                                   RevisionSyncReadOnly& client, const Authorized& authorized) {
  // The callback is called without a test, so it must not be empty; recoverReceiptedPublication
  // passes one it has already filled in.
  progress("Publishing approved plant records to TEST NAS...");
  // Request ids come from the batch, so what the earlier run already sent is
  // resent under the same id and the server applies it once.
  X21BPublicationDispatcher dispatcher = X21BPublicationDispatcher::authenticatedTest(
      outbox, X21B4HttpsTransport::https(client.endpoint(), client.transportHeaders(), authorized));
  while (!X10DArchivedPublication::archivedOperationsComplete(outbox)) {
    need(authorized(), "Publication authorization expired");
    // Repeated before each request, because the library can be edited while the loop runs.
    requireIdentity(storage(), outbox);
    need(dispatcher.runOne(), "Publication did not complete");
  }
}

void X21B15NasDownload::recoverReceiptedPublication(const Progress& progress, RevisionSyncReadOnly& client,
                                                    const Authorized& authorized) {
  need(receiptedPublication && !busy && authorized && authorized(), "Recovery unavailable.");
  need(!busy.exchange(true), "Recovery unavailable.");
  // Created only after the flag was won, so a refused caller does not release another run's claim.
  BusyScope leave{busy};
  const Progress report = progress ? progress : Progress([](const std::string&) {});

  X10BPersistentPublication outbox = *receiptedPublication;
  const X13LibraryInspection inspection = requireIdentity(storage(), outbox);
  // The approved ids are worked out again rather than asked for. That holds because the identity
  // check has just tied the present library state to the approved inspection.
  std::set<std::string> approvedPhotoIds;
  for (const X13PhotoMapping& photo : newPhotographs(inspection)) approvedPhotoIds.insert(photo.id);

  if (!X10DArchivedPublication::archivedOperationsComplete(outbox))
    resumeReceiptedPublication(outbox, report, client, authorized);
  receiptedAwaitsReceipts = false;
  _finalizeReceiptedPublication(approvedPhotoIds, outbox, report, client, authorized);

  // An exception from sending or finalizing skips these resets, so the outbox stays on record for
  // another attempt.
  receiptedPublication.reset();
  receiptedIdentityFailure.reset();
  outboxPending = false;
  blocked = false;
}

}  // namespace hvl
