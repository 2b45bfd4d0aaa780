#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/accounts/api_credentials.h"
#include "app/base/time.h"
#include "app/core/library_sort.h"
#include "app/core/plant.h"
#include "app/core/traits.h"
#include "app/ui/theme.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QStackedWidget;
class QToolButton;
class QPushButton;
class QButtonGroup;

namespace hvl {

class AccountService;
class ApplicationUpdateCoordinator;
class ApplicationUpdateSession;
class EntryLaunch;
class LibraryTab;
class PlantStorage;
class ProtectedStringStore;
class X21B15NasDownload;

using ThemeMode = ui::ThemeMode;

// What the home screen's timers and vaults run on. Tests shorten the timers
// (an unlock window keeps its granted length in seconds, editWindowSeconds,
// whatever its timer is mapped to) and give the vaults their own store.
struct HomeEnvironment {
  std::function<std::chrono::milliseconds(int seconds)> unlockWindow = [](int seconds) {
    return std::chrono::milliseconds(int64_t(seconds) * 1000);
  };
  std::chrono::milliseconds sessionRecheck{30000};
  // The clock and store of the offline vaults the gates make; none: the
  // system clock and the platform's protected store.
  const Clock* vaultClock = nullptr;
  const ProtectedStringStore* vaultStore = nullptr;
};

// The home screen of one session: the app bar with its indicators and session
// controls, the heading of the selected tab, the tab content and the
// navigation bar. Its fields are the state every home-screen operation shares;
// the root view builds a fresh one for each session and drops it when
// onSessionEnded is called.
class Home : public QWidget {
  Q_OBJECT

 public:
  Home(PlantStorage& storage, ThemeMode themeMode, std::function<void(ThemeMode)> setTheme, std::string accent,
       std::function<void(std::string)> setAccent, AccountService& account, std::function<void()> onSessionEnded,
       X21B15NasDownload& nasDownload, QWidget* parent = nullptr);
  ~Home() override;

  static void setEnvironment(HomeEnvironment environment);
  static const HomeEnvironment& environment();

  // Screen fields.
  PlantStorage& storage;
  ThemeMode themeMode;
  std::function<void(ThemeMode)> onTheme;
  std::string accent;
  std::function<void(std::string)> onAccent;
  AccountService& account;
  std::function<void()> onSessionEnded;
  X21B15NasDownload& nasDownload;

  // Shared state, in its fixed order.
  std::shared_ptr<ApplicationUpdateSession> _applicationUpdates;
  bool _installing = false;
  std::vector<Plant> _plants;
  std::map<std::string, Photo> _thumbnails;
  int _tab = 0;
  bool _addMode = false;
  bool _busy = false;
  bool _editUnlocked = false;
  bool _adminUnlocked = false;
  bool _researchRunning = false;
  bool _auditRunning = false;
  bool _batchReviewOpen = false;
  std::string _auditMessage;
  int _auditPercent = 0;
  bool _researchDraftReady = false;
  std::string _researchMessage;
  int _researchPercent = 0;
  QTimer* _adminTimer = nullptr;
  std::optional<std::string> _researchFailure;
  ApiCredentials _apiCredentials;
  bool _apiKeyConfigured = false;
  QTimer* _editTimer = nullptr;
  QTimer* _sessionTimer = nullptr;
  bool _sessionCheckInProgress = false;
  QLineEdit* _search = nullptr;
  TraitMap _selectedTraits;

  // Hooks the later workflows fill; each is optional.
  std::function<void(const Plant&)> openDetail;  // a library row was chosen
  std::function<void()> _reviewResearchDraft;
  std::function<void()> _discardResearch;
  std::function<void()> _restoreResearch;
  std::function<void()> _restoreAudit;
  std::function<void()> _loadKeyState;

  // True while this screen is the session's screen: not yet removed and the
  // session not ended from here.
  bool mounted() const { return !_ended; }

  // Reloads _plants and _thumbnails off the UI thread; `done` gets the failure
  // of reading the entries (none on success or when nothing was read).
  void refresh(std::function<void(std::exception_ptr)> done = {});
  // The Edit Mode gate: `done` gets whether Edit Mode is open.
  void authorize(std::function<void(bool)> done, bool forcePassword = false);
  void unlock(int seconds);
  void _lockEdit();
  void _adminAccess();
  void unlockAdmin(int seconds);
  void lockAdmin();
  void _recheckSession();
  void _logout();

  // The update hooks.
  void _initializeApplicationUpdates();
  // The session's coordinator connection; none in this build.
  std::shared_ptr<ApplicationUpdateCoordinator> _connectApplicationUpdates();
  // Runs an installation step with `_installing` set; the update session stays
  // alive until it returns, even when the session ends meanwhile.
  void _installWindowsApplication(std::function<void(ApplicationUpdateSession&)> installation,
                                  std::function<void()> done = {});
  bool _windowsInstallationIdle() const;

  // The application came back to the foreground (or changed its state otherwise).
  void onApplicationStateChanged(Qt::ApplicationState state);

  // The Library tab (rebuilt from the state) and the screen's redraw.
  LibraryTab* _library();
  void updateView();
  void selectTab(int index);
  // Puts the content of a tab (1 Identify, 2 Quiz, 3 Settings) or the add
  // view in place of its placeholder; the screen takes ownership.
  void setTabPage(int tab, QWidget* page);
  void setAddView(QWidget* view);
  // Detail and editor pages shown over the screen; a popped page is deleted.
  void pushPage(QWidget* page);
  void popPage(QWidget* page);
  QWidget* currentPage() const;
  EntryLaunch* entryLaunch() const { return _launch; }
  // The window the last Edit Mode unlock granted, in seconds.
  int editWindowSeconds() const { return _editWindowSeconds; }
  int adminWindowSeconds() const { return _adminWindowSeconds; }
  // The search index of _plants: made with the lists by refresh, off the UI
  // thread, and made again here if _plants was replaced some other way.
  const LibraryIndex& libraryIndex();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildLayout();
  void _connectEntryLaunch();
  void updateTitle();
  // The shared end of a session: both windows closed, the callback called.
  void endSession();
  void cancelEditWindow();
  bool accountOffline() const;
  std::optional<std::string> accountServerText() const;
  std::optional<std::string> accountUsername() const;
  bool accountHasToken() const;

  bool _ended = false;
  bool _firstFrameSeen = false;
  int _editWindowSeconds = 0;
  int _adminWindowSeconds = 0;
  LibraryIndex _libraryIndex;
  const Plant* _indexedData = nullptr;
  size_t _indexedSize = 0;
  // The screen flag as workers read it (the update session's online test).
  std::shared_ptr<std::atomic<bool>> _onlineScreen;

  QToolButton* _backButton = nullptr;
  QLabel* _titleLabel = nullptr;
  QLabel* _auditIndicator = nullptr;
  QLabel* _researchIndicator = nullptr;
  QToolButton* _draftButton = nullptr;
  QProgressBar* _busyIndicator = nullptr;
  QToolButton* _logoutButton = nullptr;
  QToolButton* _lockButton = nullptr;
  QLabel* _heading = nullptr;
  QProgressBar* _researchProgress = nullptr;
  QLabel* _researchLine = nullptr;
  QWidget* _draftBanner = nullptr;
  QStackedWidget* _pages = nullptr;
  QStackedWidget* _pageStack = nullptr;
  EntryLaunch* _launch = nullptr;
  LibraryTab* _libraryTab = nullptr;
  QWidget* _addView = nullptr;
  std::vector<QToolButton*> _navButtons;
};

}  // namespace hvl
