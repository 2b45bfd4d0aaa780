#pragma once

#include <QWidget>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/time.h"
#include "app/core/library_sort.h"
#include "app/core/plant.h"
#include "app/core/traits.h"
#include "app/core/ui/home_shell.h"
#include "app/ui/theme.h"

class QLabel;
class QProgressBar;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace hvl {

class AccountService;
class AddView;
class ApplicationUpdateCoordinator;
class ApplicationUpdateSession;
class EntryLaunch;
class HomeAppBar;
class LibraryTab;
class PlantStorage;
class ProtectedStringStore;
class SessionGates;
struct InstallHandoff;
class UpdateOwnership;
class NasLibrary;

using ThemeMode = ui::ThemeMode;

// What the home screen's timers and vaults run on. Tests shorten the timers
// (an unlock window keeps its granted length in seconds whatever its timer
// is mapped to) and give the vaults their own store.
struct HomeEnvironment {
  std::function<std::chrono::milliseconds(int seconds)> unlockWindow = [](int seconds) {
    return std::chrono::milliseconds(int64_t(seconds) * 1000);
  };
  std::chrono::milliseconds sessionRecheck{30000};
  // The clock and store of the offline vaults the gates make; none: the
  // system clock and the platform's protected store.
  const Clock* vaultClock = nullptr;
  const ProtectedStringStore* vaultStore = nullptr;
  // Ends the process after an installation began closing the library; none:
  // the event loop ends with this code.
  std::function<void(int code)> exitProcess;
  // Where installations stage and hand over; none: the production root.
  std::optional<std::filesystem::path> managedRoot;
  // The handoff to the outside installer; none: the configured one. Tests
  // in a process that is not the managed installation's give their own.
  std::function<std::shared_ptr<InstallHandoff>(const UpdateOwnership& root)> installHandoff;
};

// The home screen of one session, a shell: the app bar (HomeAppBar), the
// heading of the selected tab, the research banner, the tab pages, the
// navigation bar, and pages pushed over it all. The root view builds a fresh
// one for each session and drops it when onSessionEnded is called.
//
// Everything it hosts reaches it through one surface, HomeShell
// (home_shell.h): the session, the gates (authorize, Edit Mode, the
// administrator toggle, logout), the entries with their generation and
// thumbnails, refresh, the shared busy and progress flags (read, and changed
// through changeFlags, which redraws), pages pushed over the screen, the
// detail view, notices, and change notifications. The Library tab
// (LibraryTabHooks), the add view and the entry launch get their hooks filled
// from it here; the Identify, Quiz and Settings pages and the workflows are
// made in one place, makeHomePages (home_pages.cpp):
//   1. write the tab as a class in its subsystem's ui folder that takes its
//      own small hooks struct (and keeps the page's object name, e.g.
//      "settingsTab");
//   2. in makeHomePages, fill that struct from the shell and put the page in
//      HomePages; a workflow the shell must call (draft review, restore at
//      start-up and on return to the foreground, the saved key's state) goes
//      into HomePages::workflows.
// Home's own state is private; widget tests drive it by object name
// ("lockButton", "navQuiz", "librarySearch", ...) and reach what no widget
// shows through the test-only HomeProbe.
class Home : public QWidget {
  Q_OBJECT

 public:
  Home(PlantStorage& storage, ThemeMode themeMode, std::function<void(ThemeMode)> setTheme, std::string accent,
       std::function<void(std::string)> setAccent, AccountService& account, std::function<void()> onSessionEnded,
       NasLibrary& nasDownload, QWidget* parent = nullptr);
  ~Home() override;

  static void setEnvironment(HomeEnvironment environment);
  static const HomeEnvironment& environment();

  // The page shown over the home screen (detail, editor), none when the
  // screen itself is shown.
  QWidget* currentPage() const;

 signals:
  // After each redraw of the shell; after _plants was replaced.
  void shellChanged();
  void entriesReplaced();
  // The user moved from tab `left` to tab `chosen`.
  void tabChanged(int left, int chosen);

 protected:
  void showEvent(QShowEvent* event) override;
  // A theme change re-tints the navigation icons; an activation puts focus
  // back on the page.
  void changeEvent(QEvent* event) override;

 private:
  friend class HomeProbe;  // tests: state no widget shows

  // ---- Part operations of the home screen's state ----
  // Reloads _plants and _thumbnails off the UI thread; `done` gets the failure
  // of reading the entries (none on success or when nothing was read).
  void refresh(std::function<void(std::exception_ptr)> done = {});
  // The gates (SessionGates) under the Parts' names.
  void authorize(std::function<void(bool)> done, bool forcePassword = false);
  void _lockEdit();
  void _adminAccess();
  void lockAdmin();
  void _recheckSession();
  void _logout();
  // The settings tab's account actions.
  void _userPasswordSettings();
  void _userSetup();
  void _loginRecord();
  // The update hooks.
  void _initializeApplicationUpdates();
  // The session's coordinator connection; none in this build.
  std::shared_ptr<ApplicationUpdateCoordinator> _connectApplicationUpdates();
  // Runs an installation step with `installing` set; the update session stays
  // alive until it returns, even when the session ends meanwhile.
  void _installWindowsApplication(std::function<void(ApplicationUpdateSession&)> installation,
                                  std::function<void()> done = {});
  // The update panel's install action: confirmation, the progress page and
  // the ordered shutdown, which ends the process once the library closes.
  void _installWindowsApplication();
  bool _windowsInstallationIdle() const;

  // ---- the shell ----
  // True while this screen is the session's screen: not yet removed and the
  // session not ended from here.
  bool mounted() const { return !_ended; }
  void makeShell();
  void buildLayout();
  QWidget* buildBody();
  QWidget* buildNavigation();
  void tintNavigation();
  void connectEntryLaunch();
  // The app came back to the foreground (or changed its state otherwise).
  void onApplicationStateChanged(Qt::ApplicationState state);
  // Redraws the shell from the state and tells the pages.
  void updateView();
  // Redraws the Library tab's list.
  void rebuildLibrary();
  void selectTab(int index);
  void setAddMode(bool on);
  void pushPage(QWidget* page);
  // Focus to the shown page's first control (after a page changed).
  void focusContent();
  QWidget* shownContent() const;
  void popPage(QWidget* page);
  void changeFlags(const std::function<void(HomeFlags&)>& change);
  // The shared end of a session: both windows closed, the callback called.
  void endSession();

  // Screen fields.
  PlantStorage& _storage;
  ThemeMode _themeMode;
  std::function<void(ThemeMode)> _onTheme;
  std::string _accent;
  std::function<void(std::string)> _onAccent;
  AccountService& _account;
  std::function<void()> _onSessionEnded;
  NasLibrary& _nasDownload;

  // Shared state. Edit and Administrator Mode, their timers and the
  // re-check flag live in _gates; the long operations' flags in _flags.
  std::shared_ptr<ApplicationUpdateSession> _applicationUpdates;
  // Replaced whole by refresh, never changed in place.
  std::shared_ptr<const std::vector<Plant>> _plants = std::make_shared<const std::vector<Plant>>();
  std::map<std::string, Photo> _thumbnails;
  // Changes with every replacement of _plants; _libraryIndex is the index of
  // that generation.
  uint64_t _plantsGeneration = 0;
  LibraryIndex _libraryIndex;
  int _tab = 0;
  bool _addMode = false;
  HomeFlags _flags;
  QTimer* _sessionTimer = nullptr;
  TraitMap _selectedTraits;

  HomeShell _shell;
  HomeWorkflows _workflows;
  // Shared with the entry launch, which is made before the workflows.
  std::shared_ptr<DetailReportReader> _reportReader = std::make_shared<DetailReportReader>();
  SessionGates* _gates = nullptr;
  bool _ended = false;
  bool _firstFrameSeen = false;
  // The screen flag as workers read it (the update session's online test).
  std::shared_ptr<std::atomic<bool>> _onlineScreen;

  HomeAppBar* _appBar = nullptr;
  QLabel* _heading = nullptr;
  QProgressBar* _researchProgress = nullptr;
  QLabel* _researchLine = nullptr;
  QWidget* _draftBanner = nullptr;
  QStackedWidget* _pages = nullptr;
  QStackedWidget* _pageStack = nullptr;
  EntryLaunch* _launch = nullptr;
  LibraryTab* _libraryTab = nullptr;
  AddView* _addView = nullptr;
  std::vector<QToolButton*> _navButtons;
};

}  // namespace hvl
