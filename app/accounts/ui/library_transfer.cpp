/*
 * Exports the plant library to a bundle file and imports one back, with file work in the
 * background and dialogs on the UI thread. An import goes through permission, file choice,
 * inspection, the user's review, a backup and only then the approved changes. The busy state set
 * at the start spans all the steps after the file choice, so each way out has to hide the progress
 * dialog and release it. Callbacks supplied by the owner provide storage, dialogs and notices, and
 * several of them may be absent.
 */
#include "app/accounts/ui/library_transfer.h"

#include <QDate>
#include <QFileDialog>
#include <QProgressDialog>

#include "app/accounts/ui/library_transfer_review.h"
#include "app/base/errors.h"
#include "app/bundles/import_preview.h"
#include "app/bundles/sync_service.h"
#include "app/ui/background.h"
#include "app/ui/qt_text.h"

namespace hvl {

namespace fs = std::filesystem;

TransferFileDialogs TransferFileDialogs::platform() {
  TransferFileDialogs dialogs;
  dialogs.save = [](QWidget* parent, const QString& suggested) -> std::optional<fs::path> {
    const QString path = QFileDialog::getSaveFileName(parent, QStringLiteral("Export library"), suggested);
    // Qt returns an empty path when the user cancels, which becomes "no choice" for the caller.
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

// The progress dialog is a child of the hook's parent widget, not of this object, so it would
// otherwise stay on screen. If that parent has already deleted it, the pointer is null and the
// delete does nothing.
LibraryTransfer::~LibraryTransfer() { delete _progress.data(); }

QString LibraryTransfer::suggestedExportName() {
  // On 5 March 2024 this gives Halvenor-2024-03-05.talvin.zip; year first keeps the exports in
  // date order when sorted by name.
  return QStringLiteral("Halvenor-") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
         QStringLiteral(".talvin.zip");
}

bool LibraryTransfer::shown() const { return !_hooks.shown || _hooks.shown(); }

void LibraryTransfer::setBusy(bool busy) {
  if (_hooks.setBusy && shown()) _hooks.setBusy(busy);
}

void LibraryTransfer::notice(const QString& text) {
  if (_hooks.notice && shown()) _hooks.notice(text);
}

QWidget* LibraryTransfer::dialogParent() const { return _hooks.dialogParent ? _hooks.dialogParent() : nullptr; }

void LibraryTransfer::showProgress(const QString& label) {
  // Removes any earlier dialog first, so each step of a transfer shows just one.
  hideProgress();
  auto* progress = new QProgressDialog(label, QString(), 0, 100, dialogParent());
  progress->setObjectName(QStringLiteral("transferProgress"));
  progress->setWindowTitle(QStringLiteral("Library transfer"));
  // The background work has no way to be cancelled from here, so no button offers it.
  progress->setCancelButton(nullptr);
  progress->setWindowModality(Qt::NonModal);
  progress->setMinimumDuration(400);
  // Without these two settings the dialog would hide or reset itself on reaching 100, while the
  // work may still be finishing; hideProgress() alone decides when it goes.
  progress->setAutoClose(false);
  progress->setAutoReset(false);
  progress->setValue(0);
  _progress = progress;
}

void LibraryTransfer::updateProgress(int percent, const QString& stage) {
  // A report that arrives after the dialog was removed is ignored.
  if (!_progress) return;
  _progress->setLabelText(stage);
  _progress->setValue(percent);
}

void LibraryTransfer::hideProgress() {
  // Deletion waits for the event loop, so an event the dialog is still handling can finish.
  // Clearing the pointer makes later updates do nothing at once.
  if (_progress) _progress->deleteLater();
  _progress = nullptr;
}

// The save dialog comes first: nothing is written and nothing is said when
// the user cancels it.
void LibraryTransfer::exportLibrary() {
  if (!_hooks.storage) return;
  const std::optional<fs::path> target = _hooks.files.save(dialogParent(), suggestedExportName());
  if (!target || !shown()) return;
  setBusy(true);
  showProgress(QStringLiteral("Writing library bundle"));
  // The work refers to the storage object directly and not through this object, so the storage
  // must outlive the transfer.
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
        notice(QStringLiteral("Export error: ") + ui::qs(describeFailure(error)));
        setBusy(false);
      },
      [this](int percent, const QString& stage) { updateProgress(percent, stage); });
}

void LibraryTransfer::importLibrary() {
  if (!_hooks.storage) return;
  // The large-library route is taken only when both hooks are set and the first one says yes; in
  // every other case the ordinary bundle import runs.
  if (_hooks.largeLibraryAvailable && _hooks.importLargeLibrary && _hooks.largeLibraryAvailable()) {
    _hooks.importLargeLibrary();
    return;
  }
  importBundle();
}

void LibraryTransfer::importBundle() {
  QPointer<LibraryTransfer> self(this);
  // Permission may be answered after this object is gone, so the callback holds a guarded pointer
  // and tests it before anything else, and again after the file dialog.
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
          const std::string bytes = SyncService::readBundleFile(path);
          progress(40, "Checking library bundle");
          // The shared pointer carries one preview from this work to the review and on into the
          // apply step without copying it.
          return std::make_shared<ImportPreview>(SyncService(storage).inspect(bytes));
        },
        [self](std::shared_ptr<ImportPreview> preview) {
          self->hideProgress();
          if (!self->shown()) return;
          // Busy stays on during the review; reviewAndApply() releases it when the user declines.
          self->reviewAndApply(std::move(preview));
        },
        [self](std::exception_ptr error) {
          self->hideProgress();
          self->notice(QStringLiteral("Import error: ") + ui::qs(describeFailure(error)));
          self->setBusy(false);
        },
        [self](int percent, const QString& stage) { self->updateProgress(percent, stage); });
  };
  if (_hooks.authorize)
    _hooks.authorize(granted);
  else
    granted(true);
}

void LibraryTransfer::reviewAndApply(std::shared_ptr<ImportPreview> preview) {
  QPointer<LibraryTransfer> self(this);
  const std::optional<std::vector<std::string>> approved = ImportReviewDialog::review(*preview, dialogParent());
  // The review dialog can outlast this object, and even setBusy() would then read freed members.
  if (!self) return;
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
        // The backup comes before the changes, so if writing it throws, apply() is not reached and
        // the library stays as it was. Its 0 to 100 is scaled to the first 60 percent of the bar:
        // 50 becomes 30, and 100 becomes 60. The bar then rests at 60, because apply() is given no
        // progress callback.
        service.writePreImportBackup(
            [&progress](int percent, const std::string&) { progress(percent * 6 / 10, "Writing pre-import backup"); });
        progress(60, "Importing approved changes");
        return service.apply(*preview, ids);
      },
      [self](int count) {
        // Comes before the shown check, so the dialog goes away even when the screen that started
        // the import is no longer visible.
        self->hideProgress();
        if (!self->shown()) return;
        if (self->_hooks.refresh) self->_hooks.refresh();
        self->notice(QStringLiteral("Synchronized %1 plant records.").arg(count));
        self->setBusy(false);
      },
      [self](std::exception_ptr error) {
        self->hideProgress();
        self->notice(QStringLiteral("Import error: ") + ui::qs(describeFailure(error)));
        self->setBusy(false);
      },
      [self](int percent, const QString& stage) { self->updateProgress(percent, stage); });
}

}  // namespace hvl
