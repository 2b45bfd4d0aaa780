#pragma once

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/plant.h"
#include "app/core/traits.h"
#include "app/core/ui/plant_detail.h"
#include "app/ui/theme.h"

class QObject;
class QWidget;

namespace hvl {

class AccountService;
class ApplicationUpdateCoordinator;
class Clock;
class LibraryIndex;
class PlantStorage;
class ProtectedStringStore;
class NasLibrary;

// The flags and progress of the long operations the home screen keeps for its
// lifetime. Pages read them through HomeShell::flags and change them only
// through HomeShell::changeFlags, which redraws the screen.
struct HomeFlags {
  bool busy = false;        // an export or import runs
  bool installing = false;  // a managed installation runs (set by the update hooks only)
  bool researchRunning = false;
  bool researchDraftReady = false;
  int researchPercent = 0;  // 0..100
  std::string researchMessage;
  std::optional<std::string> researchFailure;  // the shown one; the add view's close button clears it
  bool auditRunning = false;
  bool batchReviewOpen = false;
  int auditPercent = 0;  // 0..100
  std::string auditMessage;
  // Whether an AI research key is saved, as the settings tab last read it
  // (the research workflow asks before it starts).
  bool apiKeyConfigured = false;
};

// The home screen's entries as one generation: the entries that are not
// deleted, by Latin name, and their search index. `generation` changes
// whenever the list is replaced; pointers into `plants` (the index's among
// them) live as long as the list of that generation. `list` owns that list:
// a page that works on it off the UI thread holds it.
struct HomeEntries {
  std::shared_ptr<const std::vector<Plant>> list;
  const std::vector<Plant>* plants = nullptr;
  const LibraryIndex* index = nullptr;
  uint64_t generation = 0;
};

// What the shell gives every page and workflow it hosts: the Library tab, the
// add view, the Identify, Quiz and Settings tabs and the workflows behind
// them. A page keeps a copy and reaches the shell through nothing else.
// Every function is set by the shell, runs on the UI thread, and is safe to
// call after the session ended (gates then refuse, changes are dropped).
struct HomeShell {
  // The session. The three objects outlive every page.
  PlantStorage* storage = nullptr;
  AccountService* account = nullptr;
  NasLibrary* nasDownload = nullptr;
  // The protected store and clock of the offline vaults and the saved key;
  // none: the platform's store and the system clock.
  const ProtectedStringStore* protectedStore = nullptr;
  const Clock* vaultClock = nullptr;
  // True while the home screen is the session's screen; an asynchronous step
  // checks it after each wait and drops its result when it is false.
  std::function<bool()> shown;

  // The root view's theme mode and accent, and their setters.
  std::function<ui::ThemeMode()> themeMode;
  std::function<void(ui::ThemeMode)> setTheme;
  std::function<std::string()> accent;
  std::function<void(std::string)> setAccent;

  // The Edit Mode gate: `done` gets whether Edit Mode is open (a prompt first
  // when it is not, or when `forcePassword`).
  std::function<void(std::function<void(bool granted)> done, bool forcePassword)> authorize;
  std::function<bool()> editUnlocked;
  std::function<void()> lockEdit;  // tells the service in an online session
  // Administrator Mode: the toggle (prompt, or lock when open), its state,
  // and the local lock (the own-password change uses it).
  std::function<void()> adminAccess;
  std::function<bool()> adminUnlocked;
  std::function<void()> lockAdmin;
  std::function<void()> logout;  // asks first while something runs
  // Edit Mode closed here without telling the service (a changed password).
  std::function<void()> clearEditUnlocked;
  // The session ends here at once: both windows closed, the root view told;
  // the home screen may be deleted inside the call.
  std::function<void()> endSession;

  // The lists: the current generation of entries, the primary whole-plant
  // photograph of an entry (none when it has none), and their reload
  // (`done`, if given, gets the failure of reading the entries).
  std::function<HomeEntries()> entries;
  std::function<std::optional<Photo>(const std::string& entryId)> thumbnailOf;
  std::function<void(std::function<void(std::exception_ptr)> done)> refresh;

  // The shared flags; `change` edits them in place, then the screen redraws.
  std::function<const HomeFlags&()> flags;
  std::function<void(const std::function<void(HomeFlags&)>& change)> changeFlags;
  // The selected tab: 0 Library, 1 Identify, 2 Quiz, 3 Settings.
  std::function<int()> tab;
  // The Identify tab's trait selection, kept by the shell across tab changes.
  std::function<TraitMap&()> selectedTraits;

  // Pages over the home screen (detail, editor, reviews): the shell owns a
  // pushed page and deletes a popped one.
  std::function<void(QWidget* page)> pushPage;
  std::function<void(QWidget* page)> popPage;
  // The detail view of an entry, reloading the lists when it closes.
  std::function<void(const Plant& entry)> openDetail;
  // A notice in the screen's message bar (shown only while the screen is).
  std::function<void(const QString& text)> notice;
  // Runs `slot` after each redraw of the shell (a flag, a gate or the tab
  // changed) / after the entries were replaced, while `receiver` lives.
  std::function<void(QObject* receiver, std::function<void()> slot)> onChanged;
  std::function<void(QObject* receiver, std::function<void()> slot)> onEntriesChanged;
  // Runs `slot` with the tab left and the tab chosen whenever the user moves
  // to another tab (a page pushed over the screen is no tab change).
  std::function<void(QObject* receiver, std::function<void(int left, int chosen)> slot)> onTabChanged;
  // The update session's coordinator: none until one is connected.
  std::function<std::shared_ptr<ApplicationUpdateCoordinator>()> updateCoordinator;
  // The update panel's install action (confirmation, progress, ordered shutdown).
  std::function<void()> installApplication;
};

// The workflows' entry points the shell itself calls (its app bar, its
// draft banner, its creation and its return to the foreground). Each is
// optional: a missing one does nothing.
struct HomeWorkflows {
  std::function<void()> research;             // the add view's AI research card
  std::function<void()> reviewResearchDraft;  // the draft button and banner
  std::function<void()> discardResearch;      // the banner's "Discard"
  std::function<void()> restoreResearch;      // creation and return to the foreground
  std::function<void()> restoreAudit;         // creation and return to the foreground
  std::function<void()> loadKeyState;         // creation
  // The account actions of the settings tab.
  std::function<void()> userPasswordSettings;
  std::function<void()> userSetup;
  std::function<void()> loginRecord;
  // The detail view's reader of an entry's audit report (runs on a worker).
  std::function<std::optional<DetailReport>(PlantStorage& storage, const std::string& plantId)> readReport;
};

}  // namespace hvl
