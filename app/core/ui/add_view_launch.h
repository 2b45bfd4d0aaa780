#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/core/plant.h"
#include "app/core/ui/plant_detail.h"

namespace hvl {

class AccountService;
class PlantStorage;
class NasLibrary;

// What the editor page is opened with.
struct EditorRequest {
  Plant plant;  // a copy of an existing entry, or a new one
  bool isEdit = false;
  // True only while the home screen is shown and Edit Mode is open.
  std::function<bool()> editUnlocked;
  // Whether stored photographs may be deleted now (see photoDeletionAvailable).
  std::function<bool()> photoDeletionAvailable;
};

// What the launch needs of the home screen. All run on the UI thread.
struct EntryLaunchHooks {
  // The Edit Mode gate: `done` gets whether it granted.
  std::function<void(std::function<void(bool)> done)> authorize;
  // True while the home screen is shown.
  std::function<bool()> shown;
  // The home screen's Edit Mode flag.
  std::function<bool()> editUnlocked;
  // Reloads the home screen's lists.
  std::function<void()> refresh;
  // Shows a page on top of the home screen; takes it away again. The host
  // owns pushed pages and deletes a popped one.
  std::function<void(QWidget* page)> pushPage;
  std::function<void(QWidget* page)> popPage;
  // Opens the editor page and calls `closed` once it has closed (its result
  // is not used). None: a PlantEditor page shown through pushPage.
  std::function<void(EditorRequest request, std::function<void()> closed)> openEditor;
  // The stored verification report of an entry, for its detail view; none
  // until the audit workflow provides it.
  DetailReportReader readReport;
};

// The home screen's launch of library entries: the editor for a new or an
// existing entry behind the Edit Mode gate, and the detail view of an entry.
// Made by the home screen (its parent) with the session's store, account and
// NAS object, which must outlive it.
class EntryLaunch : public QObject {
  Q_OBJECT

 public:
  EntryLaunch(PlantStorage& storage, AccountService& account, NasLibrary& nasDownload, EntryLaunchHooks hooks,
              QWidget* home);

  // The editor: after the gate; for a new entry (no `plant`) after the
  // "Choose entry type" dialog. `done` runs after the editor closed and the
  // lists were reloaded, or at once when the launch stopped.
  void _editor(std::optional<Plant> plant = std::nullopt, std::function<void()> done = {});
  // The detail view of an entry; `done` runs after it closed and the lists
  // were reloaded.
  void _detail(const Plant& entry, std::function<void()> done = {});

  // The two permission tests handed to the editor.
  bool editUnlockedTest() const;
  bool photoDeletionAvailable() const;

  // A new entry of a kind: a fresh id, the store's device id, the kind set,
  // and catalog field 5 "Other" for the three non-plant kinds.
  Plant newEntry(const std::string& kind) const;
  // The "Choose entry type" dialog: the chosen kind, or none when dismissed.
  static std::optional<std::string> chooseEntryType(QWidget* parent);

 private:
  bool shown() const;
  void openEditorPage(EditorRequest request, std::function<void()> closed);

  PlantStorage& _storage;
  AccountService& _account;
  NasLibrary& _nasDownload;
  EntryLaunchHooks _hooks;
  QPointer<QWidget> _home;
};

// The photo-deletion rule on its own: every condition in order, any failure
// (an invalid saved address or a missing NAS identity included) giving false.
bool photoDeletionAllowed(bool shown, bool editUnlocked, const AccountService& account, const NasLibrary& nasDownload,
                          const PlantStorage& homeStorage);

}  // namespace hvl
