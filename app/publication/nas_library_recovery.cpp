/*
 * Finishes a receipted publication that an earlier run left open. recoverReceiptedPublication
 * takes the busy flag, confirms the outbox identity, lets resumeReceiptedPublication send any
 * operations that are not complete, and then finalizes. The members that mark the recovery as
 * outstanding are cleared last, so an exception on the way skips that clearing.
 */
#include <set>
#include <string>

#include "app/base/errors.h"
#include "app/core/storage.h"
#include "app/publication/archived_publication.h"
#include "app/publication/nas_library.h"
#include "app/publication/publication_dispatcher.h"
#include "app/publication/publication_identity.h"
#include "app/sync/https_transport.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/revision_sync_readonly.h"

namespace hvl {
namespace {

// Clears the flag on every way out of the scope.
struct BusyScope {
  std::atomic<bool>& flag;
  ~BusyScope() { flag = false; }
};

// The outbox still serves this library, device and library state.
LibraryInspection requireIdentity(PlantStorage& store, const OutboxStore& outbox) {
  LibraryInspection inspection =
      store._operation([&] { return LibrarySyncRecord::inspectDisposableSyncLibrary(store); });
  PublicationIdentity::requireBoundIdentity(outbox, store.root(), store.deviceId(), inspection.inspectionFingerprint());
  return inspection;
}

}  // namespace

void NasLibrary::resumeReceiptedPublication(OutboxStore& outbox, const Progress& progress, RevisionSyncReadOnly& client,
                                            const Authorized& authorized) {
  progress("Publishing approved plant records to TEST NAS...");
  // Request ids come from the batch, so what the earlier run already sent is
  // resent under the same id and the server applies it once.
  PublicationDispatcher dispatcher = PublicationDispatcher::authenticatedTest(
      outbox, HttpsTransport::https(client.endpoint(), client.transportHeaders(), authorized));
  // Completion is read from the outbox on each pass, so the loop starts wherever the stored
  // progress stands. Authorization and identity are checked again before each operation because
  // either can change between two sends.
  while (!ArchivedPublication::archivedOperationsComplete(outbox)) {
    need(authorized(), "Publication authorization expired");
    requireIdentity(storage(), outbox);
    need(dispatcher.runOne(), "Publication did not complete");
  }
}

void NasLibrary::recoverReceiptedPublication(const Progress& progress, RevisionSyncReadOnly& client,
                                             const Authorized& authorized) {
  need(receiptedPublication && !busy && authorized && authorized(), "Recovery unavailable.");
  // The exchange settles a race between two callers that both saw busy as false: just one of them
  // gets false back. BusyScope is built only afterwards, so the loser does not clear the winner's
  // flag.
  need(!busy.exchange(true), "Recovery unavailable.");
  BusyScope leave{busy};
  // An empty callback is replaced by one that does nothing, so the code below can report without
  // testing for it.
  const Progress report = progress ? progress : Progress([](const std::string&) {});

  OutboxStore outbox = *receiptedPublication;
  const LibraryInspection inspection = requireIdentity(storage(), outbox);
  std::set<std::string> approvedPhotoIds;
  for (const PhotoMapping& photo : newPhotographs(inspection)) approvedPhotoIds.insert(photo.id);

  if (!ArchivedPublication::archivedOperationsComplete(outbox))
    resumeReceiptedPublication(outbox, report, client, authorized);
  receiptedAwaitsReceipts = false;
  _finalizeReceiptedPublication(approvedPhotoIds, outbox, report, client, authorized);

  receiptedPublication.reset();
  receiptedIdentityFailure.reset();
  outboxPending = false;
  blocked = false;
}

}  // namespace hvl
