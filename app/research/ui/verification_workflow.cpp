/*
 * Takes a five-slot library verification from the start request to the edited entry, with store
 * and audit work in background jobs and dialogs, notices and shell flags in their completions. A
 * start either resumes the queued tasks or builds new ones from the batch dialog, then passes
 * through consent, the key check and the run. A completed run leads to a batch review, whose apply
 * callback leads back here and ends in a prefilled editor. The stages share the shell's HomeFlags,
 * the `_starting` latch and the progress record under the annex root. Because dialogs and jobs let
 * other events run, each stage checks again that the workflow still exists or is shown before it
 * goes on.
 */
#include "app/research/ui/verification_workflow.h"
#include "app/research/ui/workflow_host.h"
#include "app/ui/failure_text.h"

#include <QTimer>

#include "app/accounts/api_credentials.h"
#include "app/accounts/platform_protected_string_store.h"
#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/core/library_annex.h"
#include "app/core/storage.h"
#include "app/core/ui/plant_editor.h"
#include "app/research/ui/verification_batch_dialog.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/dialogs.h"
#include "app/ui/qt_text.h"

namespace hvl {

namespace fs = std::filesystem;
using ui::qs;

namespace {

// Returns a reference, and authorizeRun keeps its address for a background job, so whichever store
// is picked must outlive that job.
const ProtectedStringStore& storeOf(const HomeShell& shell) {
  return shell.protectedStore ? *shell.protectedStore : PlatformProtectedStringStore::shared();
}

QString failureText(std::exception_ptr error) { return ui::failureText(error); }

// The integer batch number of a progress record, none otherwise.
std::optional<int> batchOf(const Json& progress) {
  // Callers hand over the stored status unchecked, so a record that is not an object has to end as
  // "no batch" here.
  if (!progress.is_object()) return std::nullopt;
  auto it = progress.find("batchNumber");
  // A text "7" or a floating 7.0 is not an integer and gives none. The range is not tested, so a
  // caller that needs 1..54 must test it.
  if (it == progress.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

// A missing or non-numeric member counts as 0, and a fraction is cut toward zero, so 3.9 gives 3.
// Reading as double accepts both integer and floating numbers.
int countOf(const Json& progress, const char* key) {
  auto it = progress.find(key);
  if (it == progress.end() || !it->is_number()) return 0;
  return static_cast<int>(it->get<double>());
}

// A missing member and one of another type both give an empty string, so callers can compare the
// result directly.
std::string textOf(const Json& progress, const char* key) {
  auto it = progress.find(key);
  return it != progress.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The order of the tests matters. A reserved slot also has zero matches, so it must be caught
// before "Not in Library", and the report counts for something only once exactly one entry
// matched.
QString reviewStatusText(const NcCppSlot& slot, size_t matches, const std::optional<LibraryAuditReport>& report) {
  if (!slot.entry) return QStringLiteral("Reserved unused position");
  if (matches > 1) return QStringLiteral("Multiple entries matched — resolve manually");
  if (matches == 0) return QStringLiteral("Not in Library");
  if (!report) return QStringLiteral("Awaiting verification");
  if (report->taxonStatus == LibraryAuditReport::kResearchFailed)
    return QStringLiteral("Research failed — retry batch");
  return QStringLiteral("Verification report ready");
}

// What a start has gathered before the paid authorisation.
struct VerificationWorkflow::Prepared {
  // The annex root, fixed in the first job and used again by beginRun and the run itself.
  fs::path root;
  // Stays 0 until a batch is known. It must be in range before authorizeRun, which looks up the
  // batch label with it.
  int batch = 0;
  // True when the tasks came from the stored queue; beginRun then leaves that queue as it is.
  bool resume = false;
  // On a resume these are the tasks still pending; for a new batch there is one per slot, skipped
  // slots included.
  std::vector<AuditTask> tasks;
  // Set for a new batch: the entries and reports for the dialog.
  std::shared_ptr<const std::vector<Plant>> live;
  ReportStatuses reports;
  // The raw setting text; preselectedBatch turns an absent or unusable value into batch 1.
  std::optional<std::string> selectedSetting;
  // The photographs of all entries together, filtered by plant id when the tasks are built.
  std::vector<Photo> photos;
  // Set when the queue cannot be tied to a numbered batch. `batch` is then still 0, so the start
  // must end before anything uses it.
  bool olderQueue = false;
};

// The host widget is the QObject parent, so the workflow dies with it. That is why the callbacks
// hold a QPointer rather than a plain `this`.
VerificationWorkflow::VerificationWorkflow(HomeShell shell, VerificationPages pages, QWidget* host)
    : QObject(host), _shell(std::move(shell)), _pages(std::move(pages)), _host(host) {
  setObjectName(QStringLiteral("verificationWorkflow"));
}

bool VerificationWorkflow::shown() const { return WorkflowHost{_shell, _host}.shown(); }

void VerificationWorkflow::notice(const QString& text) const { WorkflowHost{_shell, _host}.notice(text); }

fs::path VerificationWorkflow::annex() const { return WorkflowHost{_shell, _host}.annex(); }

// Closes a start that does not lead to a run. An exit that leaves the latch set would make
// _startLibraryAudit refuse every later request.
void VerificationWorkflow::endStart() {
  _starting = false;
  emit startEnded();
}

// ---- starting -------------------------------------------------------------

void VerificationWorkflow::_startLibraryAudit() {
  if (_starting || !shown() || !_shell.storage) return;
  // A shell without an adminUnlocked callback is treated as locked.
  if (!_shell.adminUnlocked || !_shell.adminUnlocked()) return;
  const HomeFlags& flags = _shell.flags();
  if (flags.auditRunning || flags.busy) return;
  if (flags.researchRunning) {
    notice(QStringLiteral("Finish new-plant research before starting an audit."));
    return;
  }
  // The latch covers the whole preparation, including the open dialogs, during which auditRunning
  // is not yet set and could not hold off a second start.
  _starting = true;
  PlantStorage* store = _shell.storage;
  QPointer<VerificationWorkflow> self(this);
  ui::Background::run(
      this,
      [store] {
        auto prepared = std::make_shared<Prepared>();
        prepared->root = LibraryAnnex::require(store->root());
        prepared->tasks = LibraryAudit::queued(prepared->root);
        // Pending tasks take precedence: no new batch is offered while the queue holds any.
        // `live`, `reports` and `photos` stay unset on this path, so the completion has to leave
        // before it reaches the batch dialog.
        if (!prepared->tasks.empty()) {
          prepared->resume = true;
          const std::optional<Json> progress = LibraryAudit::readProgress(prepared->root);
          // A missing progress record or batch number becomes 0, which the range test below
          // rejects.
          const int batch = progress ? batchOf(*progress).value_or(0) : 0;
          bool slotsKnown = true;
          // One task without a slot number is enough to reject the queue: slots 31, 32 and 0 give
          // false even if the batch number itself is valid.
          for (const AuditTask& task : prepared->tasks) slotsKnown = slotsKnown && task.slotNumber >= 1;
          if (!slotsKnown || batch < 1 || batch > NcCppBatches::batchCount)
            prepared->olderQueue = true;
          else
            prepared->batch = batch;
          return prepared;
        }
        auto live = std::make_shared<std::vector<Plant>>(store->allPlants());
        prepared->live = live;
        // emplace keeps the first status for an id, so a second report for the same plant would
        // not replace it.
        for (const LibraryAuditReport& report : LibraryAudit::reports(prepared->root))
          prepared->reports.emplace(report.plantId, report.taxonStatus);
        prepared->selectedSetting = store->setting(selectedBatchKey);
        prepared->photos = store->everyPhoto();
        return prepared;
      },
      [self](std::shared_ptr<Prepared> prepared) {
        if (!self->shown()) return self->endStart();
        if (prepared->olderQueue) {
          self->notice(
              QStringLiteral("An older partial queue exists. Complete it using the older release or back "
                             "it up before starting a new five-slot batch."));
          return self->endStart();
        }
        // The older-queue case has already returned, so the batch number is known to be in range
        // here.
        if (prepared->resume) {
          const QString label = qs(NcCppBatches::batch(prepared->batch).label());
          const bool yes = ui::confirm(self->_host, QStringLiteral("Resume ") + label + QStringLiteral("?"),
                                       QString::number(prepared->tasks.size()) +
                                           QStringLiteral(" of five fixed slots remain. Resuming may incur "
                                                          "additional API charges."),
                                       QStringLiteral("Continue audit"));
          // The confirmation runs an event loop in which the host may be destroyed. The pointer is
          // tested on its own first, because endStart is itself a member call.
          if (!self) return;
          if (!yes || !self->shown()) return self->endStart();
          return self->authorizeRun(prepared);
        }
        VerificationBatchDialog dialog(prepared->live, prepared->reports, preselectedBatch(prepared->selectedSetting),
                                       self->_host);
        const ui::DialogOutcome outcome = ui::openDialog(dialog);
        // With the opener gone there is no latch left to clear, so this leaves without endStart,
        // unlike a plain cancel.
        if (!outcome.openerAlive || !self) return;
        if (!outcome.accepted() || !self->shown()) return self->endStart();
        const AuditBatchSelection chosen = dialog.selection();
        prepared->batch = chosen.batch;
        const NcCppBatch batch = NcCppBatches::batch(chosen.batch);
        PlantStorage* store = self->_shell.storage;
        // Becomes true once at least one slot needs research; if it stays false, neither the
        // consent dialog nor the key is asked for.
        bool due = false;
        try {
          // Each slot yields a task, skipped or not, so the queue keeps the batch's positions. An
          // empty skipReason on a task with a plant is what marks it as paid.
          for (const SlotView& view : describeBatch(batch, *prepared->live, prepared->reports)) {
            AuditTask task;
            task.slotNumber = view.slot.number;
            switch (view.link) {
              case SlotLink::unused:
                task.skipReason = "Unused position";
                break;
              case SlotLink::notInLibrary:
                task.skipReason = "Not in Library";
                break;
              case SlotLink::ambiguous:
                task.skipReason = "Ambiguous library match";
                break;
              case SlotLink::linked:
                // The plant is set even when an existing report causes a skip, so having a plant
                // does not by itself mean that research is due.
                task.plant = view.entry;
                // The recheck box overrides an existing report and makes the slot due again.
                if (view.hasReport && !chosen.recheck) {
                  task.skipReason = "Existing report";
                } else {
                  std::vector<Photo> own;
                  for (const Photo& photo : prepared->photos)
                    if (photo.plant_id() == view.entry->id) own.push_back(photo);
                  // Presence follows photoPresent: a category whose one stored file has 1000 bytes
                  // is listed as missing, because a file must exceed 1024 bytes to count.
                  task.missingPhotos =
                      missingPhotoCategories(own, [store](const Photo& photo) { return store->photoFile(photo); });
                  due = true;
                }
                break;
            }
            prepared->tasks.push_back(std::move(task));
          }
        } catch (...) {
          // A photograph file the store cannot name stops the start, visibly.
          self->notice(QString::fromUtf8(LibraryAudit::kCouldNotStart) + failureText(std::current_exception()));
          return self->endStart();
        }
        const int number = chosen.batch;
        // The choice is stored before consent, so it is preselected next time even if the user
        // then declines. A failed write ends the start with a notice.
        ui::Background::run(
            self, [store, number] { store->putSetting(selectedBatchKey, std::to_string(number)); },
            [self, prepared, due, label = qs(batch.label())] {
              if (!self->shown()) return self->endStart();
              // With nothing due, no queue is written. The start is closed before the review
              // opens, since _openBatchReview does not touch the latch.
              if (!due) {
                self->notice(QStringLiteral("No new research required for ") + label +
                             QStringLiteral(". Opening the five slots."));
                self->endStart();
                return self->_openBatchReview(prepared->batch);
              }
              self->authorizeRun(prepared);
            },
            [self](std::exception_ptr error) {
              self->notice(QString::fromUtf8(LibraryAudit::kCouldNotStart) + failureText(error));
              self->endStart();
            });
      },
      [self](std::exception_ptr error) {
        // An unreadable queue or progress file is shown, not swallowed.
        self->notice(QString::fromUtf8(LibraryAudit::kCouldNotStart) + failureText(error));
        self->endStart();
      });
}

// Both the resumed and the new batch pass through here, so no run begins without this consent. Of
// five tasks, two linked without a skip reason, one with "Existing report" and two without a plant
// give a paid count of 2.
void VerificationWorkflow::authorizeRun(std::shared_ptr<Prepared> prepared) {
  int paid = 0;
  for (const AuditTask& task : prepared->tasks)
    if (task.plant && task.skipReason.empty()) ++paid;
  const QString label = qs(NcCppBatches::batch(prepared->batch).label());
  QPointer<VerificationWorkflow> self(this);
  const bool yes = ui::confirm(
      _host, QStringLiteral("Authorize paid library verification"),
      QStringLiteral("Verify exactly five reference positions in ") + label + QStringLiteral(". ") +
          QString::number(paid) +
          QStringLiteral(" linked entries need paid research; other slots are retained without API calls. Five "
                         "individual review windows will open after completion, showing the proposed changes for "
                         "each slot. Nothing will be changed automatically. API charges may apply."),
      QStringLiteral("Authorize batch"));
  // The dialog may have outlived the workflow, so the pointer is tested before shown() and
  // endStart() use members.
  if (!self) return;
  if (!yes || !shown()) return endStart();
  const ProtectedStringStore* keys = &storeOf(_shell);
  ui::Background::run(
      this, [keys] { return ApiCredentials(*keys).read(); },
      [self, prepared](std::optional<std::string> key) {
        if (!self->shown()) return self->endStart();
        // A key made up of whitespace counts as not configured.
        if (!key || text::trim(*key).empty()) {
          self->notice(QStringLiteral("Configure your AI Research key first."));
          return self->endStart();
        }
        self->beginRun(prepared, *key);
      },
      [self](std::exception_ptr error) {
        self->notice(QStringLiteral("API credential error: ") + failureText(error));
        self->endStart();
      });
}

// Turns the agreed start into a run. On success it clears the latch itself instead of calling
// endStart, because the flags have to change before startEnded goes out.
void VerificationWorkflow::beginRun(std::shared_ptr<Prepared> prepared, const std::string& key) {
  const QString label = qs(NcCppBatches::batch(prepared->batch).label());
  QPointer<VerificationWorkflow> self(this);
  ui::Background::run(
      this,
      [prepared] {
        // A resumed batch got its tasks from the queue that already exists, so only a new batch is
        // written with start.
        if (!prepared->resume) LibraryAudit::start(prepared->root, prepared->tasks, prepared->batch);
      },
      [self, prepared, key, label] {
        self->_starting = false;
        if (!self->shown()) return;
        // auditRunning takes over from `_starting` as the bar to a second start, and receivers of
        // startEnded already find the run in the flags.
        self->_shell.changeFlags([label](HomeFlags& f) {
          f.auditRunning = true;
          f.auditPercent = 0;
          f.auditMessage = "Preparing " + label.toStdString();
        });
        emit self->startEnded();
        self->runAuditWindows(key, prepared->root);
      },
      [self](std::exception_ptr error) {
        const std::string text = ui::userMessage(error);
        // The reason stays in auditMessage after the notice has gone, and auditRunning is set to
        // false so that a new start is possible.
        self->_shell.changeFlags([text](HomeFlags& f) {
          f.auditRunning = false;
          f.auditMessage = text;
        });
        self->notice(QString::fromUtf8(LibraryAudit::kCouldNotStart) + failureText(error));
        self->endStart();
      });
}

// ---- running --------------------------------------------------------------

void VerificationWorkflow::runAuditWindows(std::string key, fs::path root) {
  const std::string deviceId = _shell.storage->deviceId();
  QPointer<VerificationWorkflow> self(this);
  ui::Background::run(
      this,
      [key, deviceId, root, options = _options](const ui::ProgressSink& progress) {
        LibraryAudit::run(key, deviceId, model, progress, root, options);
      },
      [self] {
        // When the page is not shown, the flags stay as they are; _restoreAudit later rebuilds
        // them from the stored progress and can open the review then.
        if (!self->shown()) return;
        self->_shell.changeFlags([](HomeFlags& f) {
          f.auditRunning = false;
          f.auditPercent = 100;
          f.auditMessage = "Five review windows ready";
        });
        emit self->runFinished();
        // Goes through the stored status rather than opening the review directly, so the same
        // completion is not reviewed again by a later restore.
        self->_showBatchReviewIfReady();
      },
      [self](std::exception_ptr error) {
        if (!self->shown()) return;
        const std::string text = ui::userMessage(error);
        self->_shell.changeFlags([text](HomeFlags& f) {
          f.auditRunning = false;
          f.auditMessage = text;
        });
        self->notice(QStringLiteral("Audit interrupted: ") + qs(text));
        // Sent after a failure too, so that anything waiting for the end of the run is released.
        // No review follows.
        emit self->runFinished();
      },
      [self](int percent, const QString& stage) {
        if (!self->shown()) return;
        self->_shell.changeFlags([percent, stage = stage.toStdString()](HomeFlags& f) {
          f.auditPercent = percent;
          f.auditMessage = stage;
        });
      });
}

// ---- restoring and reviewing ----------------------------------------------

void VerificationWorkflow::_restoreAudit() {
  if (!shown() || !_shell.storage) return;
  struct Found {
    Json progress;
    size_t queued = 0;
  };
  PlantStorage* store = _shell.storage;
  QPointer<VerificationWorkflow> self(this);
  ui::Background::run(
      this,
      [store] {
        Found found;
        const fs::path root = LibraryAnnex::pathFor(store->root());
        found.progress = LibraryAudit::status(root);
        // The queue is read only if there is progress to show; otherwise the count stays 0.
        if (found.progress.is_object() && !found.progress.empty()) found.queued = LibraryAudit::queued(root).size();
        return found;
      },
      [self](Found found) {
        if (!self->shown()) return;
        if (!found.progress.is_object() || found.progress.empty()) return void(emit self->restored());
        const std::string status = textOf(found.progress, "status");
        const int total = countOf(found.progress, "total");
        const int completed = countOf(found.progress, "completed");
        self->_shell.changeFlags([&](HomeFlags& f) {
          // The flag can be kept or lowered here but not raised. A stored "running" with 3 queued
          // tasks and the flag at false stays false, so a leftover record does not block a new
          // start.
          f.auditRunning = f.auditRunning && status == "running" && found.queued > 0;
          // The total is tested first to avoid a division by zero. The integer division rounds
          // down: 2 of 5 gives 40, 1 of 3 gives 33.
          f.auditPercent = total < 1 ? 0 : completed * 100 / total;
          f.auditMessage = status == "completed"
                               ? std::string("Five verification review windows are ready.")
                               : std::to_string(completed) + " / " + std::to_string(total) + " plants processed · " +
                                     std::to_string(found.queued) + " pending";
        });
        emit self->restored();
        if (status == "completed") self->_showBatchReviewIfReady();
      },
      [self](std::exception_ptr) {
        // A failed read leaves the flags unchanged and shows no notice, but still reports the
        // restore as finished.
        if (self) emit self->restored();
      });
}

// Opens the review of a completed batch once per completion, for both a finished run and a
// restore. Failures in the job are dropped without a notice.
void VerificationWorkflow::_showBatchReviewIfReady() {
  if (!shown() || _shell.flags().batchReviewOpen) return;
  PlantStorage* store = _shell.storage;
  QPointer<VerificationWorkflow> self(this);
  ui::Background::run(
      this,
      [store]() -> std::optional<int> {
        const Json progress = LibraryAudit::status(LibraryAnnex::pathFor(store->root()));
        if (textOf(progress, "status") != "completed") return std::nullopt;
        const std::optional<int> batch = batchOf(progress);
        if (!batch) return std::nullopt;
        // The marker joins batch and completion text: batch 7 with "at" equal to X gives "7:X".
        // The same batch completed again with another "at" gives a new marker and so opens again.
        const std::string key = std::to_string(*batch) + ":" + textOf(progress, "at");
        if (store->setting(lastReviewedKey) == key) return std::nullopt;
        // Stored first, so the review opens once even when it fails.
        store->putSetting(lastReviewedKey, key);
        return batch;
      },
      [self](std::optional<int> batch) {
        // _openBatchReview tests batchReviewOpen again, because another review may have opened
        // while this job ran.
        if (batch && self->shown()) self->_openBatchReview(*batch);
      },
      [](std::exception_ptr) {});
}

// Opens the review on request and ignores the last-reviewed marker, so the same batch can be
// opened repeatedly.
void VerificationWorkflow::_reviewLastBatch() {
  if (!shown() || !_shell.adminUnlocked || !_shell.adminUnlocked()) return;
  PlantStorage* store = _shell.storage;
  QPointer<VerificationWorkflow> self(this);
  ui::Background::run(
      this, [store] { return batchOf(LibraryAudit::status(LibraryAnnex::pathFor(store->root()))); },
      [self](std::optional<int> batch) {
        if (!self->shown()) return;
        // The stored number is unchecked until here, and the batch lookup needs one within
        // 1..batchCount.
        if (!batch || *batch < 1 || *batch > NcCppBatches::batchCount)
          return self->notice(QStringLiteral("No completed five-slot batch to review."));
        self->_openBatchReview(*batch);
      },
      [self](std::exception_ptr) { self->notice(QStringLiteral("No completed five-slot batch to review.")); });
}

void VerificationWorkflow::_openBatchReview(int number) {
  if (!shown() || _shell.flags().batchReviewOpen) return;
  // Raised before the job starts, so a second request during loading is turned away rather than
  // opening a second review.
  _shell.changeFlags([](HomeFlags& f) { f.batchReviewOpen = true; });
  PlantStorage* store = _shell.storage;
  QPointer<VerificationWorkflow> self(this);
  // Shared by the review page, the missing-page case and the error path. Whoever ends the review
  // must call it, or batchReviewOpen stays set and later reviews are refused. The flag is lowered
  // even when the page is hidden; the refresh needs it shown.
  auto close = [self] {
    if (!self) return;
    self->_shell.changeFlags([](HomeFlags& f) { f.batchReviewOpen = false; });
    if (self->shown() && self->_shell.refresh) self->_shell.refresh(nullptr);
  };
  ui::Background::run(
      this,
      [store, number] {
        const NcCppBatch batch = NcCppBatches::batch(number);
        const fs::path root = LibraryAnnex::pathFor(store->root());
        const std::vector<Plant> live = store->allPlants();
        std::vector<VerificationReviewItem> items;
        for (const NcCppSlot& slot : batch.batchSlots) {
          VerificationReviewItem item;
          item.slot = slot;
          // A reserved slot has no reference entry to match, so it gets an empty list instead of a
          // lookup.
          std::vector<Plant> found = slot.entry ? NcCppBatches::matches(*slot.entry, live) : std::vector<Plant>{};
          // Entry and report are filled in for a unique match. With two matches both stay empty
          // and the status asks for manual resolution, so nothing can be applied to a guessed
          // plant.
          if (found.size() == 1) {
            item.entry = found.front();
            item.report = LibraryAudit::report(root, found.front().id);
          }
          item.status = reviewStatusText(slot, found.size(), item.report);
          items.push_back(std::move(item));
        }
        return std::make_pair(batch, std::move(items));
      },
      [self, close](std::pair<NcCppBatch, std::vector<VerificationReviewItem>> review) {
        // Without a page to open, the flag raised above must still be lowered, hence close()
        // rather than a plain return.
        if (!self->shown() || !self->_pages.openBatchReview) return close();
        VerificationPages::Apply apply = [self](const LibraryAuditReport& report, std::set<std::string> findings,
                                                std::set<std::string> photos, std::function<void(bool)> done) {
          // The page may outlive the workflow; it then still gets an answer through `done`.
          if (!self) return done(false);
          self->_applyAuditSelections(report, std::move(findings), std::move(photos), std::move(done));
        };
        self->_pages.openBatchReview(review.first, std::move(review.second), std::move(apply), close);
      },
      [close](std::exception_ptr) { close(); });
}

// ---- applying -------------------------------------------------------------

void VerificationWorkflow::_applyAuditSelections(const LibraryAuditReport& report, std::set<std::string> findings,
                                                 std::set<std::string> photos, std::function<void(bool)> done) {
  if ((findings.empty() && photos.empty()) || !shown() || !_shell.authorize) return done(false);
  QPointer<VerificationWorkflow> self(this);
  _shell.authorize(
      [self, report, findings, photos, done](bool granted) {
        // Authorisation answers through a callback, so the workflow's existence and the page are
        // tested again before the store is used.
        if (!self || !granted || !self->shown()) return done(false);
        PlantStorage* store = self->_shell.storage;
        struct Loaded {
          std::optional<Plant> entry;
          std::vector<Photo> photos;
          // Runs parallel to `photos`: present[i] belongs to photos[i], so both must be filled in
          // the same order.
          std::vector<bool> present;  // per stored photo
        };
        ui::Background::run(
            self,
            [store, id = report.plantId] {
              Loaded loaded;
              loaded.entry = store->byId(id);
              // A deleted entry loads no photographs; the completion rejects it before they would
              // matter.
              if (loaded.entry && !loaded.entry->deleted) loaded.photos = store->photos(id);
              for (const Photo& photo : loaded.photos) loaded.present.push_back(photoPresent(store->photoFile(photo)));
              return loaded;
            },
            [self, report, findings, photos, done](Loaded loaded) {
              if (!self->shown()) return done(false);
              if (!loaded.entry || loaded.entry->deleted) {
                self->notice(QStringLiteral("Plant no longer exists."));
                return done(false);
              }
              // The entry is freshly read from the store, so any change to its timestamp since the
              // report, even in an unrelated field, stops the apply.
              if (loaded.entry->updated_at != report.originalUpdatedAt) {
                self->notice(
                    QStringLiteral("Plant changed since verification. Rerun the audit before applying "
                                   "results."));
                return done(false);
              }
              std::vector<ResearchPhoto> taken;
              for (const ResearchPhoto& photo : report.photos) {
                if (!photos.count(photo.category)) continue;
                // A tiny stored file counts as missing, so a recovery can go beside it.
                for (size_t i = 0; i < loaded.photos.size(); ++i)
                  if (loaded.photos[i].category() == photo.category && loaded.present[i]) {
                    self->notice(QStringLiteral(
                        "A photograph was added since the report. No existing photos will be replaced."));
                    return done(false);
                  }
                // The error_code overload does not throw. A file that cannot be checked comes back
                // as false and is handled like a missing one.
                std::error_code error;
                if (!fs::exists(photo.file, error)) {
                  self->notice(QStringLiteral("Temporary photo is missing; please rerun research."));
                  return done(false);
                }
                taken.push_back(photo);
              }
              // Asked just when photographs were chosen; a selection of text findings goes
              // straight on to the editor.
              if (!taken.empty()) {
                const bool yes = ui::confirm(
                    self->_host, QStringLiteral("Review photograph permissions"),
                    QStringLiteral("Some candidate images may have unknown or restrictive rights. Please verify your "
                                   "permission before sharing or publishing copies. Continue to the editor for "
                                   "individual approval?"),
                    QStringLiteral("Review in editor"));
                if (!self || !yes || !self->shown()) return done(false);
              }
              // The proposals go into an in-memory copy. Returning early from the loop below
              // therefore discards the earlier changes and leaves the stored entry untouched.
              Plant copy = loaded.entry->copy();
              for (const LibraryAuditFinding& finding : report.findings) {
                if (!findings.count(finding.selectionKey())) continue;
                // Numbered rows are stored under their number as text, so an empty fieldKey with
                // row 12 looks up "12".
                const std::string key = finding.fieldKey.empty() ? std::to_string(finding.row) : finding.fieldKey;
                const auto current = copy.fields.find(key);
                // An absent field compares as empty text, so a finding whose original was empty
                // still fits a field that does not exist.
                if (current.value_or(std::string_view()) != finding.original) {
                  self->notice(QStringLiteral("A field changed since research. Rerun the audit."));
                  return done(false);
                }
                if (finding.fieldKey.empty())
                  copy.setField(finding.row, finding.proposed);
                else
                  copy.fields.set(finding.fieldKey, finding.proposed);
              }
              for (const ResearchPhoto& photo : taken) {
                // A credit left from an earlier photograph of this category would otherwise stand
                // beside the new image, so it is removed before the origin is marked.
                copy.fields.erase("_photo_credit_" + photo.category);
                copy.fields.set("_photo_origin_" + photo.category, "ai");
              }
              if (!self->_shell.pushPage) return done(false);
              auto* page = new PlantEditor(*self->_shell.storage, std::move(copy), /*isEdit=*/true, std::move(taken),
                                           self->_shell.editUnlocked);
              page->setObjectName(QStringLiteral("verificationEditor"));
              // With `self` as context, the connection ends with the workflow. It is made before
              // the page is pushed, so an early close is not missed.
              QObject::connect(page, &PlantEditor::closed, self, [self, page, done](std::optional<bool> result) {
                // popPage may destroy the editor while it is still emitting `closed`, so the work
                // waits for the next event loop turn. A close without a result counts as not
                // saved.
                QTimer::singleShot(0, self, [self, page, done, saved = result.value_or(false)] {
                  // The page is popped before the refresh and before `done`, so the caller
                  // continues with the editor already off the stack.
                  if (self->_shell.popPage) self->_shell.popPage(page);
                  if (saved && self->shown() && self->_shell.refresh) self->_shell.refresh(nullptr);
                  done(saved);
                });
              });
              self->_shell.pushPage(page);
            },
            [self, done](std::exception_ptr error) {
              // The notice needs the workflow, but `done` is called either way so that the review
              // page is not left waiting.
              if (self) self->notice(failureText(error));
              done(false);
            });
      },
      false);
}

}  // namespace hvl
