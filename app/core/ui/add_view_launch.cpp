/*
 * Opens library entries from the home screen, either in the editor or in the detail view. The
 * editor path runs through the authorize hook, then the type dialog for a new entry, and then the
 * openEditor hook or a pushed PlantEditor page. The detail view needs no authorization, but its
 * edit button leads back into the same gated path. Callbacks may arrive after this object is gone,
 * so they hold a QPointer to it and still report completion to the caller.
 */
#include "app/core/ui/add_view_launch.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/accounts/account_service.h"
#include "app/core/entry_types.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/core/ui/plant_editor.h"
#include "app/platform/token.h"
#include "app/publication/nas_library.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/ui/dialog_seam.h"

namespace hvl {

bool photoDeletionAllowed(bool shown, bool editUnlocked, const AccountService& account, const NasLibrary& nasDownload,
                          const PlantStorage& homeStorage) {
  try {
    // The plain flags come first, so the account and the NAS object are not consulted when the
    // answer is already no.
    if (!shown || !editUnlocked) return false;
    const std::optional<std::string> token = account.token();
    // An empty token counts as no token, and being offline refuses even with a valid one.
    if (!token || token->empty() || account.offline()) return false;
    const std::optional<std::string> server = account.serverUrl();
    if (!server) return false;
    if (nasDownload.cursor <= 0) return false;
    if (nasDownload.stagedCandidate || nasDownload.busy || nasDownload.blocked || nasDownload.receiptedPublication)
      return false;
    // Compares addresses, not contents: the NAS object must work on the very same store object as
    // the home screen.
    if (&nasDownload.storage() != &homeStorage) return false;
    return RevisionSyncReadOnly::endpointForAuth(*server) == HvlNasConfiguration::syncOrigin();
  } catch (...) {
    // Never loud: whatever cannot be checked counts as not allowed.
    return false;
  }
}

EntryLaunch::EntryLaunch(PlantStorage& storage, AccountService& account, NasLibrary& nasDownload,
                         EntryLaunchHooks hooks, QWidget* home)
    : QObject(home),
      _storage(storage),
      _account(account),
      _nasDownload(nasDownload),
      _hooks(std::move(hooks)),
      _home(home) {
  setObjectName(QStringLiteral("entryLaunch"));
}

void EntryLaunch::openEditorPage(EditorRequest request, std::function<void()> closed) {
  // With nowhere to show a page, the editor counts as closed at once, so the caller's completion
  // still runs.
  if (!_hooks.pushPage) return closed();
  auto* page = new PlantEditor(_storage, std::move(request.plant), request.isEdit, {}, request.editUnlocked,
                               request.photoDeletionAvailable);
  QPointer<EntryLaunch> self(this);
  // The editor's result is ignored. The page is taken away before closed runs, so the refresh
  // happens with the editor already popped.
  connect(page, &PlantEditor::closed, this, [self, page, closed](std::optional<bool>) {
    if (self && self->_hooks.popPage) self->_hooks.popPage(page);
    closed();
  });
  _hooks.pushPage(page);
}

// A missing hook counts as shown, whereas in editUnlockedTest a missing hook counts as locked.
// Once the home widget is destroyed the answer is false.
bool EntryLaunch::shown() const { return _home && (!_hooks.shown || _hooks.shown()); }

bool EntryLaunch::editUnlockedTest() const { return shown() && _hooks.editUnlocked && _hooks.editUnlocked(); }

bool EntryLaunch::photoDeletionAvailable() const {
  return photoDeletionAllowed(shown(), _hooks.editUnlocked && _hooks.editUnlocked(), _account, _nasDownload, _storage);
}

Plant EntryLaunch::newEntry(const std::string& kind) const {
  Plant plant = Plant::empty(newToken(), _storage.deviceId());
  EntryTypes::setKind(plant, kind);
  // Field 5 keeps what Plant::empty gave it when the kind is exactly "Plant".
  if (kind != "Plant") plant.setField(5, "Other");
  return plant;
}

std::optional<std::string> EntryLaunch::chooseEntryType(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("chooseEntryTypeDialog"));
  dialog.setWindowTitle(QStringLiteral("Choose entry type"));
  dialog.setModal(true);
  auto* layout = new QVBoxLayout(&dialog);
  auto* heading = new QLabel(QStringLiteral("Choose entry type"), &dialog);
  QFont bold = heading->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  heading->setFont(bold);
  layout->addWidget(heading);
  std::optional<std::string> chosen;
  QPushButton* first = nullptr;
  for (const std::string& kind : EntryTypes::kinds()) {
    auto* option = new QPushButton(QString::fromStdString(kind), &dialog);
    option->setObjectName(QStringLiteral("entryKind") + QString::fromStdString(kind));
    option->setFlat(true);
    // Enter chooses the option that has focus.
    option->setAutoDefault(true);
    if (!first) first = option;
    // The kind is copied into the handler because the loop variable is gone by the time of the
    // click; the dialog and the result are locals that outlast the buttons.
    QObject::connect(option, &QPushButton::clicked, &dialog, [&dialog, &chosen, kind] {
      chosen = kind;
      dialog.accept();
    });
    layout->addWidget(option);
  }
  // With the first option focused, Enter picks it straight away.
  if (first) first->setFocus();
  if (ui::openDialog(dialog) != QDialog::Accepted) return std::nullopt;
  return chosen;
}

void EntryLaunch::_editor(std::optional<Plant> plant, std::function<void()> done) {
  // Every way out of the launch goes through this, so a caller waiting on done is not left
  // hanging.
  auto finish = [done] {
    if (done) done();
  };
  // A missing gate stops the launch; it does not let it through.
  if (!_hooks.authorize) return finish();
  QPointer<EntryLaunch> self(this);
  _hooks.authorize([self, plant = std::move(plant), finish](bool granted) mutable {
    // The gate may answer late, so the object and the home screen are tested again before anything
    // opens.
    if (!self || !granted || !self->shown()) return finish();
    const bool isEdit = plant.has_value();
    Plant entry;
    if (isEdit) {
      entry = plant->copy();
    } else {
      std::optional<std::string> kind = chooseEntryType(self->_home);
      // The same tests repeat because the dialog runs while other events are handled, and the home
      // screen may have gone meanwhile.
      if (!self || !kind || !self->shown()) return finish();
      entry = self->newEntry(*kind);
    }
    EditorRequest request;
    request.plant = std::move(entry);
    request.isEdit = isEdit;
    // Passed as functions so the editor can ask again at any time; locking Edit Mode while it is
    // open changes the answer.
    request.editUnlocked = [self] { return self && self->editUnlockedTest(); };
    request.photoDeletionAvailable = [self] { return self && self->photoDeletionAvailable(); };
    auto closed = [self, finish] {
      // Lists are reloaded before finish, so done sees fresh ones; a hidden home screen is not
      // refreshed.
      if (self && self->shown() && self->_hooks.refresh) self->_hooks.refresh();
      finish();
    };
    if (self->_hooks.openEditor)
      self->_hooks.openEditor(std::move(request), std::move(closed));
    else
      self->openEditorPage(std::move(request), std::move(closed));
  });
}

void EntryLaunch::_detail(const Plant& entry, std::function<void()> done) {
  if (!_hooks.pushPage || !shown()) {
    if (done) done();
    return;
  }
  QPointer<EntryLaunch> self(this);
  // The edit action takes the entry the page shows when Edit is pressed: after
  // an earlier edit, the version the page has reloaded.
  DetailEditAction edit = [self](const Plant& shownEntry, std::function<void()> editDone) {
    if (!self) {
      // Reports the edit as finished even though nothing can open, so the page is not kept
      // waiting.
      if (editDone) editDone();
      return;
    }
    self->_editor(shownEntry, std::move(editDone));
  };
  auto* page = new PlantDetail(_storage, entry, std::move(edit), _hooks.readReport);
  connect(page, &PlantDetail::closed, this, [self, page, done] {
    if (self && self->_hooks.popPage) self->_hooks.popPage(page);
    if (self && self->shown() && self->_hooks.refresh) self->_hooks.refresh();
    if (done) done();
  });
  // Pushed only after the closed signal is connected, so that an early close is not missed.
  _hooks.pushPage(page);
}

}  // namespace hvl
