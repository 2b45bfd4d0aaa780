/*
 * Runs the user's side of exporting and importing a library: it asks for a path or folder, hands
 * the slow work to ui::Background and reports through the hooks. An ordinary import goes from
 * picking a file through inspection and review to a backup and apply. The other import route
 * extracts a directory, reviews it, prepares a merged copy and activates it after a second
 * confirmation. Each step's success callback starts the next, while an error callback ends the
 * run. The steps share one progress box and the busy flag. The work holds a plain reference to the
 * store, so the store must outlive it.
 */
#include "app/bundles/ui/library_transfer.h"

#include <QDate>
#include <QFileDialog>
#include <QProgressDialog>

#include <string_view>

#include "app/base/errors.h"
#include "app/bundles/import_activation.h"
#include "app/bundles/import_preview.h"
#include "app/bundles/large_import_caller.h"
#include "app/bundles/sync_service.h"
#include "app/bundles/ui/library_transfer_review.h"
#include "app/core/storage.h"
#include "app/ui/background.h"
#include "app/ui/dialogs.h"
#include "app/ui/failure_text.h"
#include "app/ui/qt_text.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

// An archive the reader cannot open, or whose entries end early, was cut or
// damaged on its way here. Which of the reader's reasons it was goes to the
// debug output.
QString transferFailureText(std::exception_ptr error) {
  // Openings of messages, not whole messages: an entry ending in a colon and space matches
  // whatever detail follows it. They must stay in step with the wording of the thrown errors, or
  // the user gets the general failure text instead.
  static constexpr std::string_view kDamaged[] = {
      "Unreadable synchronization package: ",
      "Unreadable synchronization manifest: ",
      "ZIP extraction rejected: ZIP archive unreadable: ",
      "ZIP extraction rejected: ZIP entry truncated.",
      "ZIP extraction rejected: ZIP entry unreadable.",
      "ZIP extraction rejected: ZIP entry length differs.",
  };
  // Taken before the matching, so failureText sees every error, including those whose text is
  // replaced below. The pointer must not be null, because rethrow_exception requires a real
  // exception.
  const QString text = ui::failureText(error);
  try {
    std::rethrow_exception(error);
  } catch (const FormatError& failure) {
    // substr clamps to the message length, so a message shorter than the entry simply fails to
    // match. Any FormatError that matches nothing, and any other exception type, falls through to
    // the text computed above.
    for (std::string_view start : kDamaged)
      if (std::string_view(failure.message()).substr(0, start.size()) == start)
        return QStringLiteral("The file is damaged or incomplete.");
  } catch (...) {
  }
  return text;
}

}  // namespace

TransferFileDialogs TransferFileDialogs::platform() {
  TransferFileDialogs dialogs;
  dialogs.save = [](QWidget* parent, const QString& suggested) -> std::optional<fs::path> {
    const QString path = QFileDialog::getSaveFileName(parent, QStringLiteral("Export library"), suggested);
    // Qt returns an empty string when the user cancels, which becomes nullopt here so that callers
    // need no path check of their own.
    if (path.isEmpty()) return std::nullopt;
    return fs::path(path.toStdString());
  };
  dialogs.open = [](QWidget* parent) -> std::optional<fs::path> {
    const QString path = QFileDialog::getOpenFileName(parent, QStringLiteral("Import library"));
    if (path.isEmpty()) return std::nullopt;
    return fs::path(path.toStdString());
  };
  return dialogs;
}

LibraryTransfer::LibraryTransfer(LibraryTransferHooks hooks, QObject* parent)
    : QObject(parent), _hooks(std::move(hooks)) {
  setObjectName(QStringLiteral("libraryTransfer"));
}

// The box is a child of the hook's dialog parent, not of this object, so QObject ownership would
// not remove it here. Deleting null is harmless when no step is running.
LibraryTransfer::~LibraryTransfer() { delete _progress.data(); }

// On 5 March 2025 this gives Halvenor-2025-03-05.talvin.zip, so suggested names sort by date. A
// second export on the same day suggests the same name.
QString LibraryTransfer::suggestedExportName() {
  return QStringLiteral("Halvenor-") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
         QStringLiteral(".talvin.zip");
}

// Without a hook the screen counts as shown, so the later steps go on and their notices are
// delivered.
bool LibraryTransfer::shown() const { return !_hooks.shown || _hooks.shown(); }

// With no authorize hook the callback runs before this function returns. With one, the hook
// decides when to call it, so callbacks have to check that this object still exists.
void LibraryTransfer::withEditMode(std::function<void(bool)> granted) {
  if (_hooks.authorize)
    _hooks.authorize(std::move(granted));
  else
    granted(true);
}

// A call made while the screen is not shown is dropped, whether it sets the flag or clears it.
void LibraryTransfer::setBusy(bool busy) {
  if (_hooks.setBusy && shown()) _hooks.setBusy(busy);
}

void LibraryTransfer::notice(const QString& text) {
  if (_hooks.notice && shown()) _hooks.notice(text);
}

QWidget* LibraryTransfer::dialogParent() const { return _hooks.dialogParent ? _hooks.dialogParent() : nullptr; }

// Any earlier box is removed first, so there is at most one and _progress refers to the newest.
void LibraryTransfer::showProgress(const QString& label) {
  hideProgress();
  auto* progress = new QProgressDialog(label, QString(), 0, 100, dialogParent());
  progress->setObjectName(QStringLiteral("transferProgress"));
  progress->setWindowTitle(QStringLiteral("Library transfer"));
  progress->setCancelButton(nullptr);
  progress->setWindowModality(Qt::NonModal);
  // Qt holds the box back for steps expected to finish within 400 ms, so short work does not flash
  // a window.
  progress->setMinimumDuration(400);
  // With Qt's defaults the box would reset and hide on reaching 100, although the step may still
  // be finishing. Only hideProgress ends it.
  progress->setAutoClose(false);
  progress->setAutoReset(false);
  progress->setValue(0);
  _progress = progress;
}

// A report that arrives when no box exists is ignored.
void LibraryTransfer::updateProgress(int percent, const QString& stage) {
  if (!_progress) return;
  _progress->setLabelText(stage);
  _progress->setValue(percent);
}

void LibraryTransfer::hideProgress() {
  // Gone at once: a deferred delete waits out the next modal dialog, which
  // would open with the box still drawn over it.
  delete _progress.data();
  _progress = nullptr;
}

// The save dialog comes first: nothing is written and nothing is said when
// the user cancels it.
void LibraryTransfer::exportLibrary() {
  if (!_hooks.storage) return;
  const std::optional<fs::path> target = _hooks.files.save(dialogParent(), suggestedExportName());
  // The save dialog runs its own event loop, so the screen may have gone by the time it returns.
  // Busy is set only after this check, which leaves nothing to undo on cancel.
  if (!target || !shown()) return;
  setBusy(true);
  showProgress(QStringLiteral("Writing library bundle"));
  PlantStorage& storage = *_hooks.storage;
  ui::Background::run(
      this,
      [&storage, path = *target](const ui::ProgressSink& progress) {
        SyncService(storage).exportBundle(path, progress);
      },
      [this] {
        hideProgress();
        notice(QStringLiteral("Export package prepared. Check the save location."));
        setBusy(false);
      },
      [this](std::exception_ptr error) {
        hideProgress();
        notice(QStringLiteral("Export error: ") + transferFailureText(error));
        setBusy(false);
      },
      [this](int percent, const QString& stage) { updateProgress(percent, stage); });
}

void LibraryTransfer::importLibrary() {
  if (!_hooks.storage) return;
  // Refused before any prompt while the library's writes are blocked, so the
  // user learns why without choosing a file first.
  try {
    // Only Failure is turned into a notice; another exception type would leave this function.
    _hooks.storage->requireWritable();
  } catch (const Failure& refused) {
    notice(ui::qs(refused.message()));
    return;
  }
  // The store decides the route: when it qualifies for the disposable import, the user is asked
  // for a directory and never sees the ordinary file dialog.
  if (LargeImportCaller(*_hooks.storage).disposableImportCallerAvailable())
    importLargeLibrary();
  else
    importBundle();
}

void LibraryTransfer::importBundle() {
  // The permission prompt and the file dialog can both outlast this object, so the callback holds
  // a guarded pointer and tests it again after each wait.
  QPointer<LibraryTransfer> self(this);
  auto granted = [self](bool ok) {
    if (!self || !ok || !self->shown()) return;
    const std::optional<fs::path> chosen = self->_hooks.files.open(self->dialogParent());
    if (!self || !chosen || !self->shown()) return;
    self->setBusy(true);
    self->showProgress(QStringLiteral("Reading library bundle"));
    PlantStorage& storage = *self->_hooks.storage;
    ui::Background::run(
        self.data(),
        [&storage, path = *chosen](const ui::ProgressSink& progress) {
          progress(10, "Reading library bundle");
          std::shared_ptr<const ZipReader> bundle = SyncService::openBundleFile(path);
          progress(40, "Checking library bundle");
          // The preview keeps the bundle open for the photographs that apply stages later, so it
          // travels on as a shared pointer through review and into the next background step.
          return std::make_shared<ImportPreview>(SyncService(storage).inspect(std::move(bundle)));
        },
        [self](std::shared_ptr<ImportPreview> preview) {
          self->hideProgress();
          // Busy stays on while the review is open; reviewAndApply clears it on cancel or when its
          // own work ends.
          if (!self->shown()) return;
          self->reviewAndApply(std::move(preview));
        },
        [self](std::exception_ptr error) {
          self->hideProgress();
          self->notice(QStringLiteral("Import error: ") + transferFailureText(error));
          self->setBusy(false);
        },
        [self](int percent, const QString& stage) { self->updateProgress(percent, stage); });
  };
  withEditMode(std::move(granted));
}

void LibraryTransfer::reviewAndApply(std::shared_ptr<ImportPreview> preview) {
  QPointer<LibraryTransfer> self(this);
  const std::optional<std::vector<std::string>> approved = ImportReviewDialog::review(*preview, dialogParent());
  if (!self) return;
  // No value means the review was cancelled. An empty list is a different answer and goes on,
  // because new entries are written without needing approval.
  if (!approved || !shown()) {
    setBusy(false);
    return;
  }
  showProgress(QStringLiteral("Writing pre-import backup"));
  PlantStorage& storage = *_hooks.storage;
  ui::Background::run(
      this,
      [&storage, preview, ids = *approved](const ui::ProgressSink& progress) {
        SyncService service(storage);
        // The backup must finish before apply changes anything; if it throws, apply is never
        // reached. Its own 0 to 100 is scaled to the first 60 percent of the box, so 50 shows as
        // 30 and 100 as 60, where the import step takes over.
        service.writePreImportBackup(
            [&progress](int percent, const std::string&) { progress(percent * 6 / 10, "Writing pre-import backup"); });
        progress(60, "Importing approved changes");
        return service.apply(*preview, ids);
      },
      [self](int count) {
        self->hideProgress();
        if (!self->shown()) return;
        // Refreshed before the notice, so the imported records are on screen when the count is
        // announced.
        if (self->_hooks.refresh) self->_hooks.refresh();
        self->notice(QStringLiteral("Synchronized %1 plant records.").arg(count));
        self->setBusy(false);
      },
      [self](std::exception_ptr error) {
        self->hideProgress();
        self->notice(QStringLiteral("Import error: ") + transferFailureText(error));
        self->setBusy(false);
      },
      [self](int percent, const QString& stage) { self->updateProgress(percent, stage); });
}

void LibraryTransfer::importLargeLibrary() {
  QPointer<LibraryTransfer> self(this);
  auto granted = [self](bool ok) {
    if (!self || !ok || !self->shown()) return;
    ui::PromptOptions options;
    options.text = QStringLiteral(
        "Enter the marked TVN_X18C7_ temporary archive directory containing backup.zip. Production libraries are not "
        "accepted.");
    options.fieldLabel = QStringLiteral("Disposable archive directory");
    options.acceptLabel = QStringLiteral("Inspect backup");
    const ui::PromptAnswer answer = ui::promptText(self ? self->dialogParent() : nullptr,
                                                   QStringLiteral("Disposable large-library import"), options);
    if (!self || !answer.text || !self->shown()) return;
    // Surrounding spaces are dropped, and an answer of spaces alone ends the import quietly,
    // before busy is set.
    const QString folder = answer.text->trimmed();
    if (folder.isEmpty()) return;
    self->setBusy(true);
    self->showProgress(QStringLiteral("Extracting backup.zip"));
    PlantStorage& storage = *self->_hooks.storage;
    ui::Background::run(
        self.data(),
        [&storage, path = fs::path(folder.toStdString())](const ui::ProgressSink& progress) {
          progress(5, "Extracting and inspecting backup.zip");
          LargeImportCaller caller(storage);
          // The job is shared because it is needed twice: for the comparison here and again in
          // completeLargeImport, after the user has reviewed the preview.
          auto job = std::make_shared<LargeImportJob>(caller.openDisposableImportJob(path));
          progress(90, "Comparing with the library");
          auto preview = std::make_shared<ImportPreview>(caller.reviewDisposableImportJob(*job));
          return std::make_pair(job, preview);
        },
        [self](std::pair<std::shared_ptr<LargeImportJob>, std::shared_ptr<ImportPreview>> opened) {
          self->hideProgress();
          if (!self->shown()) return;
          self->completeLargeImport(std::move(opened.first), std::move(opened.second));
        },
        [self](std::exception_ptr error) { self->failLargeImport(error); },
        [self](int percent, const QString& stage) { self->updateProgress(percent, stage); });
  };
  withEditMode(std::move(granted));
}

void LibraryTransfer::completeLargeImport(std::shared_ptr<LargeImportJob> job, std::shared_ptr<ImportPreview> preview) {
  QPointer<LibraryTransfer> self(this);
  const std::optional<std::vector<std::string>> approved = ImportReviewDialog::review(*preview, dialogParent());
  if (!self) return;
  if (!approved || !shown()) {
    setBusy(false);
    return;
  }
  showProgress(QStringLiteral("Preparing the local import"));
  PlantStorage& storage = *_hooks.storage;
  // The approved ids go in as a set, so the review order is lost and duplicates merge, unlike the
  // ordered list given to SyncService::apply. The binding is derived from the prepared import here
  // and handed back at activation.
  ui::Background::run(
      this,
      [&storage, job,
       ids = std::set<std::string>(approved->begin(), approved->end())](const ui::ProgressSink& progress) {
        progress(10, "Backing up and merging the library copy");
        auto prepared = std::make_shared<PreparedImport>(LargeImportCaller(storage)._prepareCompletion(ids, *job));
        return std::make_pair(prepared, ImportActivation::disposableImportBinding(*prepared));
      },
      [self](std::pair<std::shared_ptr<PreparedImport>, std::string> ready) {
        self->hideProgress();
        if (!self->shown()) return;
        self->activateLargeImport(std::move(ready.first), ready.second);
      },
      [self](std::exception_ptr error) { self->failLargeImport(error); },
      [self](int percent, const QString& stage) { self->updateProgress(percent, stage); });
}

// The caller's binding string lives only as long as its callback, so the background work captures
// a copy of it.
void LibraryTransfer::activateLargeImport(std::shared_ptr<PreparedImport> prepared, const std::string& binding) {
  QPointer<LibraryTransfer> self(this);
  ui::ConfirmOptions options;
  options.dismissable = false;
  const bool yes = ui::confirm(
      dialogParent(), QStringLiteral("Confirm prepared local import"),
      QStringLiteral("The original generation has been backed up. The imported generation has been verified.\n\n"
                     "Backup: ") +
          ui::qs(prepared->backup.directory.string()) +
          QStringLiteral("\n\nActivate this disposable local generation?"),
      QStringLiteral("Activate local import"), options);
  if (!self) return;
  if (!yes || !shown()) {
    // Declining takes the same way out as a failure, so the user is told that the prepared import
    // was not activated and busy is cleared.
    failLargeImport(std::make_exception_ptr(FormatError("Prepared import activation was not approved")));
    return;
  }
  showProgress(QStringLiteral("Activating the local import"));
  PlantStorage& storage = *_hooks.storage;
  ui::Background::run(
      this,
      [&storage, prepared, binding](const ui::ProgressSink& progress) {
        progress(20, "Verifying and activating the imported generation");
        LargeImportCaller(storage)._activateCompletion(*prepared, binding);
      },
      [self] {
        self->hideProgress();
        if (!self->shown()) return;
        if (self->_hooks.refresh) self->_hooks.refresh();
        self->notice(QStringLiteral("Disposable local import completed. Pre-import backup retained."));
        self->setBusy(false);
      },
      [self](std::exception_ptr error) { self->failLargeImport(error); },
      [self](int percent, const QString& stage) { self->updateProgress(percent, stage); });
}

// Shared ending for the three background steps of the large import and for a declined activation.
// It may run with no box open, which hideProgress allows.
void LibraryTransfer::failLargeImport(std::exception_ptr error) {
  hideProgress();
  notice(QStringLiteral("Disposable import error: ") + transferFailureText(error));
  setBusy(false);
}

}  // namespace hvl
