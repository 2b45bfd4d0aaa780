#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QTimer;
class QWidget;

namespace hvl {

class AccountService;

// What the gates need of the home screen.
struct SessionGateHooks {
  std::function<bool()> shown;              // the screen is still the session's screen
  std::function<void()> changed;            // a window opened or closed: redraw
  std::function<bool()> operationsRunning;  // logging out asks first
  // The session ends here: both windows are already closed; the screen
  // stops and tells the root view (which may delete it inside the call).
  std::function<void()> endSession;
};

// The home screen's session gates: the Edit Mode gate and its window, the
// Administrator Mode toggle and its window, the re-check of the session and
// logging out. Each window is one one-shot timer ("editTimer",
// "adminTimer"); each unlock replaces the running one. Edit Mode:
//   locked  -> open    [authorize, unlock]
//   open    -> locked  [editTimer expiry, _lockEdit (tells the service),
//                       _recheckSession, closeWindows]
// Administrator Mode likewise with unlockAdmin / lockAdmin; only lockAdmin
// through _adminAccess tells the service.
class SessionGates : public QObject {
  Q_OBJECT

 public:
  SessionGates(AccountService& account, SessionGateHooks hooks, QWidget* screen);

  bool editUnlocked() const { return _editUnlocked; }
  bool adminUnlocked() const { return _adminUnlocked; }
  bool sessionCheckInProgress() const { return _sessionCheckInProgress; }
  // The windows the last unlocks granted, in seconds.
  int editWindowSeconds() const { return _editWindowSeconds; }
  int adminWindowSeconds() const { return _adminWindowSeconds; }

  // Part operations of the home screen's state.
  void authorize(std::function<void(bool)> done, bool forcePassword = false);
  void unlock(int seconds);
  void _lockEdit();
  void _adminAccess();
  void unlockAdmin(int seconds);
  void lockAdmin();
  void _recheckSession();
  void _logout();

  // Both windows closed locally, the service not told (every end of a session).
  void closeWindows();
  // Edit Mode closed locally, the service not told.
  void clearEditUnlocked();

 private:
  friend class HomeProbe;

  bool shown() const { return _hooks.shown && _hooks.shown(); }
  void changed();
  void endSession();
  void cancelEditWindow();
  void cancelAdminWindow();
  void notice(const QString& text);

  AccountService& _account;
  SessionGateHooks _hooks;
  QPointer<QWidget> _screen;
  bool _editUnlocked = false;
  bool _adminUnlocked = false;
  bool _sessionCheckInProgress = false;
  QTimer* _editTimer = nullptr;
  QTimer* _adminTimer = nullptr;
  int _editWindowSeconds = 0;
  int _adminWindowSeconds = 0;
};

}  // namespace hvl
