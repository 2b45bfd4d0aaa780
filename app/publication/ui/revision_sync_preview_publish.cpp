/*
 * Carries a publication from the button press to its closing message as a chain of worker jobs and
 * UI-thread continuations. The steps hand on one shared PublicationRun: a worker fills it, its
 * continuation starts the next step, so the plain fields need no lock. Authorization joins an
 * atomic copy of Edit Mode, kept fresh by a UI-thread timer, with the session check. The mutation
 * road records what was approved before it sends anything and compares it with the library after
 * the apply. A run that has started ends in publicationFinished unless the panel goes away first.
 */
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <map>
#include <set>
#include <utility>

#include "app/accounts/account_service.h"
#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/storage.h"
#include "app/platform/debug.h"
#include "app/publication/nas_library.h"
#include "app/publication/ui/panel_publication_dialog.h"
#include "app/publication/ui/panel_publication_review.h"
#include "app/publication/ui/revision_sync_preview.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/dialogs.h"
#include "app/ui/failure_text.h"
#include "app/ui/qt_text.h"

// The panel's "Publish local changes to NAS": one review of every local
// change, one confirmation, then one of three roads (layouts only; entries and
// new photographs, then layouts; photograph mutations, a fresh download and
// apply, then the rest). Every long call runs on a worker with the panel as
// owner, so a panel that went away drops what arrives later; the NAS object's
// own operations keep their durable state as they leave it.

namespace hvl {

namespace {

// A worker may still see Edit Mode as open for about this long after it closes, or longer while
// the UI thread is busy.
constexpr int kMirrorIntervalMs = 100;

// Edit Mode as the workers read it: written by the UI thread only.
struct PublicationGate {
  // Starts closed, so authorized() refuses until the UI thread has written the real value.
  std::atomic<bool> editUnlocked{false};
};

// Joins the fields that must stay equal between approval and publication: plant p1, category leaf,
// hash ab and 2048 bytes give "p1|leaf|ab|2048". The id is left out because the strings are stored
// under it.
std::string photoFingerprint(const PhotoMapping& photo) {
  return photo.plantId + "|" + photo.category + "|" + photo.sha256 + "|" + std::to_string(photo.bytes);
}

// The attribution of the one photo row of its entry that bears the id.
std::pair<std::string, std::string> attributionOf(PlantStorage& storage, const PhotoMapping& photo,
                                                  const char* differs) {
  std::optional<std::pair<std::string, std::string>> found;
  int rows = 0;
  for (const Photo& row : storage.photos(photo.plantId))
    if (row.id() == photo.id) {
      // The loop goes on after a match so that a repeated id is noticed: two rows give 2 and fail
      // the check below, just as no row does with 0.
      ++rows;
      found.emplace(row.credit(), row.source());
    }
  // The dereference that follows relies on this check not returning when no row matched.
  need(rows == 1, differs);
  return *found;
}

}  // namespace

// Held by shared pointer in every job and continuation, so it lives until the last of them is
// gone, even when the panel closes first.
struct RevisionSyncPreview::PublicationRun {
  // The run's own share of the reader whose token was matched at the start; it stays the same if
  // the panel's _reader is replaced.
  std::shared_ptr<RevisionSyncReadOnly> reader;
  std::string token;
  std::shared_ptr<PublicationGate> gate = std::make_shared<PublicationGate>();
  // The timer is a child of the panel and is deleted with it; the pointer then reads null instead
  // of dangling.
  QPointer<QTimer> mirror;
  // Safe on any thread: the panel's mirror, the Edit Mode mirror and the
  // session's guarded fields.
  std::function<bool()> authorized;
  // Adds to authorized the condition that the account name is still the one the mutations began
  // under. It is empty until publicationMutations sets it, so the other two roads must use
  // authorized.
  std::function<bool()> batchAuthorized;
  PanelPublicationReview review;

  // Held on the mutation road only.
  std::string user;
  // This and the next four fields are the approval as recorded before the mutations are sent;
  // publicationActivate compares the library with them after the apply.
  std::set<std::string> approvedEntries;
  std::set<std::string> approvedPhotos;
  std::map<std::string, std::string> photoFingerprints;
  std::map<std::string, int64_t> entryStamps;
  std::map<std::string, std::pair<std::string, std::string>> attributions;
  std::string mutationsReport;
  std::string applyReport;
  bool remainingToPublish = false;
  // The inspection made after the apply. Its fingerprint replaces the reviewed one for the final
  // publication, because the apply may have changed the library in between.
  std::shared_ptr<const LibraryInspection> afterApply;
};

void RevisionSyncPreview::publishTestNasPlants() {
  const std::optional<std::string> token = _session.token();
  // The reader is bound to the token it was created with, so after a new sign-in the tokens differ
  // and the press does nothing.
  if (!_reader || !token || *token != _reader->token() || !onlineSession() || !publishEnabled()) return;

  auto run = std::make_shared<PublicationRun>();
  run->reader = _reader;
  run->token = *token;
  auto gate = run->gate;
  // Captures the gate and not the run: a function stored in the run that also held the run would
  // keep it alive forever. The false argument leaves the cancel flag out of the check.
  run->authorized = [gate, signedIn = stillAuthorized(*token, false)] { return gate->editUnlocked && signedIn(); };

  // Edit Mode can close on its own (a timer of the home screen): the UI
  // thread mirrors it for the workers while the publication runs.
  auto* mirror = new QTimer(this);
  mirror->setInterval(kMirrorIntervalMs);
  // Runs on the UI thread, the one place where _editUnlocked may be asked. The timer is only
  // prepared here; publicationStart sets it going.
  connect(mirror, &QTimer::timeout, this, [this, gate] { gate->editUnlocked = _editUnlocked && _editUnlocked(); });
  run->mirror = mirror;

  if (publicationAuthorizedNow(*run)) return publicationStart(run);
  if (!_authorize) return publicationDropped(run);
  QPointer<RevisionSyncPreview> self(this);
  // The answer can come long after the question. The panel may be gone, other work may have begun
  // or the session may have ended, so a grant alone does not start the run.
  _authorize([self, run](bool granted) {
    if (!self) return;
    if (granted && self->publishEnabled() && self->publicationAuthorizedNow(*run))
      self->publicationStart(run);
    else
      self->publicationDropped(run);
  });
}

// Call on the UI thread only. It writes the gate before asking, since the timer may not be running
// yet or its last value may be up to an interval old.
bool RevisionSyncPreview::publicationAuthorizedNow(PublicationRun& run) {
  run.gate->editUnlocked = _editUnlocked && _editUnlocked();
  return run.authorized();
}

// Ends a run that never started. _working was not raised and no message was shown, so the timer is
// all there is to remove.
void RevisionSyncPreview::publicationDropped(const std::shared_ptr<PublicationRun>& run) {
  if (run->mirror) run->mirror->deleteLater();
}

void RevisionSyncPreview::publicationStart(const std::shared_ptr<PublicationRun>& run) {
  run->mirror->start();
  // Raised before the job is queued, so busy() is true from here until publicationFinished lowers
  // it.
  setState([this] {
    _working = true;
    _operationMessage = "Reviewing local plant changes...";
  });
  ui::Background::run(
      this, [nas = &_nas, run] { return reviewPanelPublication(*nas, *run->reader, run->authorized); },
      [this, run](PanelPublicationReview review) {
        run->review = std::move(review);
        publicationReviewed(run);
      },
      [this, run](std::exception_ptr error) { publicationFailed(run, error); });
}

void RevisionSyncPreview::publicationReviewed(const std::shared_ptr<PublicationRun>& run) {
  if (run->review.empty()) return publicationFinished(run, "No local plant changes to publish.", false);

  // The panel can be destroyed while the dialog is open, so both checks come before any member is
  // used. On that exit nothing needs cleaning up, as the timer went with the panel.
  QPointer<RevisionSyncPreview> self(this);
  PanelPublicationDialog dialog(run->review, this);
  const ui::DialogOutcome outcome = ui::openDialog(dialog);
  if (!outcome.openerAlive || !self) return;
  // Edit Mode or the session may have ended while the user was reading, so accepting is not enough
  // by itself.
  if (!outcome.accepted() || !publicationAuthorizedNow(*run))
    return publicationFinished(run, "Publication cancelled.", false);

  ui::Background::run(
      this,
      [nas = &_nas, run] {
        const PanelPublicationReview& review = run->review;
        // The library may have changed while the dialog was open. It is inspected anew, and unless
        // both fingerprints equal the reviewed ones nothing is sent.
        LibraryInspection again = LibrarySyncRecord::inspectDisposableSyncLibrary(nas->storage());
        need(again.inspectionFingerprint() == review.inspection->inspectionFingerprint() &&
                 nas->photoMutationReviewFingerprint(again) == review.mutationFingerprint && run->authorized(),
             "Local changes differ from the approved publication review.");
      },
      [this, run] {
        const PanelPublicationReview& review = run->review;
        // Mutations decide first, whatever else changed: one mutation with two changed entries
        // takes the mutation road, which sends the entries at its end. Two entries and one layout
        // without mutations go to publicationEntries, which sends the layout as well.
        if (!review.mutations.empty()) return publicationMutations(run);
        if (review.changedEntries.empty() && review.newPhotos.empty()) return publicationLayoutsOnly(run);
        publicationEntries(run);
      },
      [this, run](std::exception_ptr error) { publicationFailed(run, error); });
}

void RevisionSyncPreview::publicationLayoutsOnly(const std::shared_ptr<PublicationRun>& run) {
  // The count returned by publish becomes the message, so 3 gives "3 shared photograph layout(s)
  // published."
  ui::Background::run(
      this, [run] { return run->review.layoutSync->publish(run->review.layouts); },
      [this, run](int published) {
        publicationFinished(run, std::to_string(published) + " shared photograph layout(s) published.", true);
      },
      [this, run](std::exception_ptr error) { publicationFailed(run, error); });
}

void RevisionSyncPreview::publicationEntries(const std::shared_ptr<PublicationRun>& run) {
  ui::Background::run(
      this,
      [nas = &_nas, run, progress = publicationProgress()] {
        const PanelPublicationReview& review = run->review;
        std::string report = nas->publishTestPlants(review.inspection->inspectionFingerprint(), review.newPhotoIds(),
                                                    review.changedEntries, progress, *run->reader, run->authorized);
        // Layouts follow the plants: if publishTestPlants throws they are not sent. If this call
        // throws, the run is reported as incomplete although publishTestPlants has already
        // returned.
        if (!review.layouts.empty()) review.layoutSync->publish(review.layouts);
        return report;
      },
      [this, run](std::string report) {
        platform::debugLine(report);
        publicationFinished(run, report, true);
      },
      [this, run](std::exception_ptr error) { publicationFailed(run, error); });
}

void RevisionSyncPreview::publicationMutations(const std::shared_ptr<PublicationRun>& run) {
  const std::optional<std::string> user = _session.username();
  AccountService& session = _session;
  run->user = user.value_or("");
  // Compares the live account name with the one read above, so a missing name or another account
  // fails. The session is captured by reference and must outlive the workers.
  run->batchAuthorized = [authorized = run->authorized, &session, expected = run->user] {
    return authorized() && session.username() == expected;
  };
  if (!user || text::trim(*user).empty() || !publicationAuthorizedNow(*run) || !run->batchAuthorized())
    return publicationFailed(run, std::make_exception_ptr(StateError("Authenticated publication account required.")));

  ui::Background::run(
      this,
      [nas = &_nas, run, progress = publicationProgress()] {
        PlantStorage& storage = nas->storage();
        const PanelPublicationReview& review = run->review;
        const char* differs = "Local changes differ from the approved publication review.";
        // Everything needed for the later comparison is recorded before the first mutation is
        // sent; afterwards the apply may have rewritten the rows.
        run->approvedEntries = {review.changedIds.begin(), review.changedIds.end()};
        run->approvedPhotos = review.newPhotoIds();
        for (const auto& photo : review.newPhotos) run->photoFingerprints[photo.id] = photoFingerprint(photo);
        for (const auto& id : review.changedIds) {
          std::optional<Plant> entry = storage.byId(id);
          need(entry.has_value(), differs);
          run->entryStamps[id] = entry->updated_at;
        }
        for (const auto& photo : review.newPhotos) run->attributions[photo.id] = attributionOf(storage, photo, differs);
        need(run->batchAuthorized(), "Publication authorization expired.");

        run->mutationsReport = nas->publishApprovedPhotoMutations(run->user, review.inspection->inspectionFingerprint(),
                                                                  review.mutationFingerprint, progress, *run->reader,
                                                                  run->batchAuthorized);
        platform::debugLine(run->mutationsReport);
        // By now the mutations have been sent, which is why the message says so. Failing here
        // leaves the fresh download and the apply undone.
        need(run->batchAuthorized(), "Photograph mutations acknowledged. Sign in and reconcile before continuing.");
      },
      [this, run] {
        setState([this] { _operationMessage = "Reconciling acknowledged photograph mutations..."; });
        publicationRestage(run);
      },
      [this, run](std::exception_ptr error) { publicationFailed(run, error); });
}

void RevisionSyncPreview::publicationRestage(const std::shared_ptr<PublicationRun>& run) {
  ui::Background::run(
      this,
      [nas = &_nas, run, progress = publicationProgress()] {
        nas->prepare(progress, *run->reader, run->batchAuthorized);
        need(run->batchAuthorized(), "Publication interrupted before library activation.");
        // Without a candidate the count is 0, which skips the question below and leaves approval
        // false for the apply.
        return nas->stagedCandidate ? nas->stagedCandidate->legacyPhotoReviewCount : int64_t(0);
      },
      [this, run](int64_t legacy) {
        bool approval = false;
        if (legacy > 0) {
          QPointer<RevisionSyncPreview> self(this);
          approval = ui::confirm(this, QStringLiteral("Legacy photograph review"),
                                 ui::qs(std::to_string(legacy) +
                                        " photographs have incomplete or unverified attribution. Their original "
                                        "metadata and images will be preserved for local viewing and audit. Approve "
                                        "local viewing to complete photograph reconciliation."),
                                 QStringLiteral("Apply for local viewing"));
          if (!self) return;
          // The question can stay open for long, so consent counts only if Edit Mode, session and
          // account still hold.
          if (!approval || !publicationAuthorizedNow(*run) || !run->batchAuthorized()) {
            // The candidate stays staged: the Apply button finishes it for this sign-in.
            setState([this, run] { _stagedToken = run->token; });
            return publicationFinished(run,
                                       "Photograph mutations acknowledged. Snapshot remains ready for review. "
                                       "Remaining changes have not been published.",
                                       false);
          }
        }
        publicationActivate(run, approval);
      },
      [this, run](std::exception_ptr error) { publicationFailed(run, error); });
}

void RevisionSyncPreview::publicationActivate(const std::shared_ptr<PublicationRun>& run, bool approval) {
  ui::Background::run(
      this,
      [nas = &_nas, run, approval] {
        run->applyReport = nas->apply(approval, run->batchAuthorized);
        platform::debugLine(run->applyReport);
        need(run->batchAuthorized(), "Photographs reconciled. Authorization expired before remaining publication.");

        // The apply must have settled every mutation and left the rest of
        // the approval exactly as the user saw it.
        PlantStorage& storage = nas->storage();
        // A new inspection is needed because the reviewed one describes the library before the
        // apply.
        LibraryInspection now = LibrarySyncRecord::inspectDisposableSyncLibrary(storage);
        need(nas->reviewPhotoMutations(now).empty(),
             "Photograph mutation reconciliation incomplete. Remaining publication stopped.");
        const std::vector<std::string> entries = publishableChangedIds(storage, now);
        const std::set<std::string> entrySet(entries.begin(), entries.end());
        // The sizes are compared as well because a set hides repeats: a, a against an approved a
        // gives equal sets but 2 against 1. Equal sets also ensure that the at() lookup below
        // finds each id.
        need(entries.size() == run->approvedEntries.size() && entrySet == run->approvedEntries,
             "Pending plant inventory differs after reconciliation. Review remaining changes before publication.");
        for (const auto& id : entries) {
          std::optional<Plant> entry = storage.byId(id);
          // Any new stamp stops the run, even if the entry reads the same: approved at 1000 and
          // now 1005 is a difference.
          need(entry && entry->updated_at == run->entryStamps.at(id),
               "Approved plant changed during reconciliation. Review remaining changes.");
        }
        const std::vector<PhotoMapping> photos = nas->newPhotographs(now);
        std::set<std::string> photoIds;
        for (const auto& photo : photos) photoIds.insert(photo.id);
        need(photos.size() == run->approvedPhotos.size() && photoIds == run->approvedPhotos,
             "Approved photograph additions differ after reconciliation. Review remaining changes.");
        for (const auto& photo : photos) {
          need(photoFingerprint(photo) == run->photoFingerprints.at(photo.id), "Approved photograph addition changed.");
          const char* attribution = "Approved photograph attribution changed.";
          need(attributionOf(storage, photo, attribution) == run->attributions.at(photo.id), attribution);
        }
        need(run->batchAuthorized(), "Publication authorization expired.");
        run->remainingToPublish = !entries.empty() || !photos.empty();
        // Moved last, since the checks above still read the inspection.
        run->afterApply = std::make_shared<const LibraryInspection>(std::move(now));
      },
      [this, run] {
        if (run->remainingToPublish)
          setState([this] {
            _operationMessage = "Publishing remaining approved plant records and photograph additions...";
          });
        publicationRemaining(run);
      },
      [this, run](std::exception_ptr error) { publicationFailed(run, error); });
}

void RevisionSyncPreview::publicationRemaining(const std::shared_ptr<PublicationRun>& run) {
  ui::Background::run(
      this,
      [nas = &_nas, run, progress = publicationProgress()] {
        const LibraryInspection& now = *run->afterApply;
        const PanelPublicationReview& review = run->review;
        std::string report = "No additional publication required.";
        // Sends the entries as reviewed, which is sound because their ids and stamps were just
        // found unchanged. With nothing left the default report stands, and layouts are still
        // published below.
        if (run->remainingToPublish)
          report = nas->publishTestPlants(now.inspectionFingerprint(), run->approvedPhotos, review.changedEntries,
                                          progress, *run->reader, run->batchAuthorized);
        if (!review.layouts.empty()) review.layoutSync->publish(review.layouts);
        return report;
      },
      [this, run](std::string report) {
        // A token kept from an earlier staging is dropped only when the whole road succeeded; a
        // failure leaves it as it was.
        setState([this] { _stagedToken.reset(); });
        publicationFinished(run, run->mutationsReport + "\n\n" + run->applyReport + "\n\n" + report, true);
      },
      [this, run](std::exception_ptr error) { publicationFailed(run, error); });
}

std::function<void(const std::string&)> RevisionSyncPreview::publicationProgress() {
  QPointer<QObject> self(this);
  // Called on workers, so it touches no member itself. The text is copied into the posted job,
  // because the caller's string may be gone when the UI thread runs it.
  return [self, this](const std::string& text) {
    ui::Background::post(self, [this, text] { setState([this, &text] { _operationMessage = text; }); });
  };
}

void RevisionSyncPreview::publicationFailed(const std::shared_ptr<PublicationRun>& run, std::exception_ptr error) {
  // C++ keeps no stack trace; the failure's type stands in for it.
  platform::debugLine("X21B16 TEST NAS PUBLISH FAILED: " + describeFailure(error) + "\n" + failureTypeName(error));
  // Passes false for the refresh, so the panel becomes usable again at once, with the reason as
  // its message.
  publicationFinished(run, "Publication did not complete: " + ui::userMessage(error), false);
}

void RevisionSyncPreview::publicationFinished(const std::shared_ptr<PublicationRun>& run, const std::string& message,
                                              bool refresh) {
  // The message appears first, while _working stays up until the refresh is done, so no other
  // action can start on a home screen that is still reloading.
  setState([this, &message] { _operationMessage = message; });
  QPointer<RevisionSyncPreview> self(this);
  // Holds the guarded pointer and not the panel, since the refresh may finish after the panel is
  // gone; the timer pointer is guarded in the same way.
  auto end = [self, run] {
    if (run->mirror) run->mirror->deleteLater();
    if (self) self->setState([&self] { self->_working = false; });
  };
  if (refresh && _refresh)
    _refresh(end);
  else
    end();
}

}  // namespace hvl
