/*
 * Decides when Edit Mode and Administrator Mode are open and when the session ends. A typed
 * password goes to a background job, whose handler starts a one-shot timer, sets the flag and asks
 * for a redraw. Offline, a local vault replaces the account service for Edit Mode and the session
 * check, while Administrator Mode is refused. The screen can go away during a dialog or a job, so
 * the handlers test shown() before they open a window or end the session. At a session's end the
 * windows close first and the hook runs last.
 */
#include "app/shell/home_gates.h"

#include <QTimer>
#include <QWidget>

#include "app/accounts/account_service.h"
#include "app/accounts/offline_auth.h"
#include "app/accounts/platform_protected_string_store.h"
#include "app/base/errors.h"
#include "app/shell/home.h"
#include "app/ui/background.h"
#include "app/ui/dialogs.h"
#include "app/ui/failure_text.h"
#include "app/ui/message_bar.h"
#include "app/ui/qt_text.h"

namespace hvl {

namespace {

using ui::qs;

// Built anew inside each background job that needs it. A null store or clock in the environment
// selects the platform's shared store or the system clock.
OfflineAuthVault newVault() {
  const HomeEnvironment& environment = Home::environment();
  const ProtectedStringStore* store = environment.vaultStore;
  const Clock* clock = environment.vaultClock;
  return OfflineAuthVault(store ? *store : PlatformProtectedStringStore::shared(), clock ? *clock : systemClock());
}

// Accepts only a JSON true: a missing key, null, 1 or the text "true" all give false. The key is
// looked up only once it is known to exist in an object.
bool exactlyTrue(const Json& answer, const char* key) {
  return answer.is_object() && answer.contains(key) && answer[key].is_boolean() && answer[key].get<bool>();
}

const char* kOfflineEnded = "Offline authorization ended or could not be verified. Sign in online to renew access.";

// A replaced window's timer goes later (it may be the one emitting); it stops
// now and no longer answers to its name.
void retire(QTimer*& timer) {
  // With no timer there is nothing to do, so a window can be cancelled twice.
  if (!timer) return;
  timer->stop();
  timer->setObjectName(QString());
  timer->deleteLater();
  timer = nullptr;
}

}  // namespace

// The screen is the QObject parent, so the gates are destroyed with it. The account is only
// referenced and must outlive both the gates and the jobs that hold its address.
SessionGates::SessionGates(AccountService& account, SessionGateHooks hooks, QWidget* screen)
    : QObject(screen), _account(account), _hooks(std::move(hooks)), _screen(screen) {}

void SessionGates::changed() {
  if (_hooks.changed) _hooks.changed();
}

void SessionGates::notice(const QString& text) {
  if (_screen) ui::notice(_screen, text);
}

// The hook may delete this object, so nothing that uses members may follow it, here or in the
// callers.
void SessionGates::endSession() {
  closeWindows();
  if (_hooks.endSession) _hooks.endSession();
}

// Asks for a redraw only if Edit Mode was open.
void SessionGates::clearEditUnlocked() {
  cancelEditWindow();
  if (!_editUnlocked) return;
  _editUnlocked = false;
  changed();
}

// Unlike lockAdmin and clearEditUnlocked, this asks for no redraw.
void SessionGates::closeWindows() {
  cancelAdminWindow();
  cancelEditWindow();
  _adminUnlocked = false;
  _editUnlocked = false;
}

// ---- Edit Mode ------------------------------------------------------------

void SessionGates::authorize(std::function<void(bool)> done, bool forcePassword) {
  // An open window answers at once, inside this call, unless forcePassword demands the password
  // again.
  if (_editUnlocked && !forcePassword) {
    done(true);
    return;
  }
  // The gates may be deleted while the dialog is open, so self is tested before shown(), which
  // reads a member. A cancelled dialog answers false as well, so the caller is not left waiting.
  QPointer<SessionGates> self(this);
  std::optional<QString> typed = ui::askText(_screen, QStringLiteral("Unlock Edit Mode"), QString(), /*secret=*/true);
  if (!self || !typed || !shown()) {
    done(false);
    return;
  }
  const std::string password = typed->toStdString();
  // Read before the job starts, so the password is checked and enrolled under the identity current
  // when it was entered. A missing value becomes an empty string.
  const std::string server = _account.serverUrl().value_or("");
  const std::string user = _account.username().value_or("");
  // Shared by the offline and the online job. Without a shown screen only the notice is left out;
  // done(false) still runs.
  auto fail = [this, done](std::exception_ptr error) {
    // Dropped with the screen: Background delivers nothing once it is gone.
    if (shown()) notice(QStringLiteral("Edit Mode authentication failed: ") + ui::failureText(error));
    done(false);
  };
  if (_account.offline()) {
    // verifyEdit can refuse only by throwing, since no result is read: a normal return counts as
    // an accepted password.
    ui::Background::run(
        this, [password, server, user]() { newVault().verifyEdit(password, server, user); },
        [this, done]() {
          if (!shown()) return done(false);
          unlock(900);  // the offline window is always 900 seconds
          done(true);
        },
        fail);
    return;
  }
  // Carries two results out of one job: the length the service granted and whether the vault took
  // the password.
  struct Granted {
    int64_t seconds;
    bool enrolled;
  };
  AccountService* account = &_account;
  ui::Background::run(
      this,
      [account, password, server, user]() {
        // The service comes first. If it refuses, the exception skips the enrolment and reaches
        // fail, so a rejected password is not enrolled.
        Granted granted{account->editUnlock(password), true};
        try {
          newVault().enrollEdit(password, server, user);
        } catch (...) {
          // Only offline use is lost; the online unlock stands and the handler tells the user.
          granted.enrolled = false;
        }
        return granted;
      },
      [this, done](Granted granted) {
        if (!granted.enrolled && shown())
          notice(QStringLiteral("Edit Mode unlocked online, but offline Edit Mode could not be enrolled."));
        if (!shown()) return done(false);
        unlock(static_cast<int>(granted.seconds));
        done(true);
      },
      fail);
}

void SessionGates::cancelEditWindow() { retire(_editTimer); }

// Replaces a running window instead of extending it: 900 seconds granted with 300 left gives 900,
// not 1200. The flag is set without testing shown(), so authorize tests it first.
void SessionGates::unlock(int seconds) {
  cancelEditWindow();
  _editTimer = new QTimer(this);
  _editTimer->setObjectName(QStringLiteral("editTimer"));
  _editTimer->setSingleShot(true);
  _editTimer->setInterval(Home::environment().unlockWindow(seconds));
  // The handler compares this copy with _editTimer, so a timeout from a replaced timer cannot
  // close the newer window.
  QTimer* timer = _editTimer;
  connect(_editTimer, &QTimer::timeout, this, [this, timer] {
    if (_editTimer != timer || !shown()) return;
    _editUnlocked = false;  // the window ran out; the service is not told
    changed();
  });
  _editTimer->start();
  // Holds the granted length and is not reset on locking; the timer takes its interval from
  // unlockWindow.
  _editWindowSeconds = seconds;
  _editUnlocked = true;
  changed();
}

// The screen locks before the service is told, so it does not wait for the request. Offline
// nothing is sent.
void SessionGates::_lockEdit() {
  cancelEditWindow();
  if (shown()) {
    _editUnlocked = false;
    changed();
  }
  if (!_account.offline()) {
    AccountService* account = &_account;
    // Locked here already; a failure of the service's lock changes nothing.
    ui::Background::run(
        this, [account]() { account->editLock(); }, [] {}, [](std::exception_ptr) {});
  }
}

// ---- Administrator Mode ---------------------------------------------------

void SessionGates::_adminAccess() {
  // Tested before the toggle, so offline this call neither opens nor closes the mode.
  if (_account.offline()) {
    notice(QStringLiteral("Administrator Mode requires a fresh online NAS login."));
    return;
  }
  AccountService* account = &_account;
  if (_adminUnlocked) {
    lockAdmin();
    // Told after the screen has locked; the answer does not matter.
    ui::Background::start([account]() {
      // start is given no failure handler, so exceptions are stopped inside the job.
      try {
        account->adminLock();
      } catch (...) {
      }
    });
    return;
  }
  QPointer<SessionGates> self(this);
  std::optional<QString> typed = ui::askText(_screen, QStringLiteral("Unlock administrator mode"), QString(), true);
  if (!self || !typed || !shown()) return;
  const std::string password = typed->toStdString();
  ui::Background::run(
      this, [account, password]() { return account->adminUnlock(password); },
      [this](int64_t seconds) {
        if (shown()) unlockAdmin(static_cast<int>(seconds));
      },
      [this](std::exception_ptr error) {
        if (shown()) notice(QStringLiteral("Administrator login failed: ") + ui::failureText(error));
      });
}

void SessionGates::cancelAdminWindow() { retire(_adminTimer); }

void SessionGates::unlockAdmin(int seconds) {
  cancelAdminWindow();
  _adminTimer = new QTimer(this);
  _adminTimer->setObjectName(QStringLiteral("adminTimer"));
  _adminTimer->setSingleShot(true);
  _adminTimer->setInterval(Home::environment().unlockWindow(seconds));
  // Expiry here goes through lockAdmin, which also retires the timer. The Edit Mode handler leaves
  // its spent timer for the next cancel.
  QTimer* timer = _adminTimer;
  connect(_adminTimer, &QTimer::timeout, this, [this, timer] {
    if (_adminTimer == timer) lockAdmin();
  });
  _adminTimer->start();
  _adminWindowSeconds = seconds;
  if (shown()) {
    _adminUnlocked = true;
    changed();
  }
}

// Asks a shown screen to redraw even if the mode was already locked.
void SessionGates::lockAdmin() {
  cancelAdminWindow();
  if (shown()) {
    _adminUnlocked = false;
    changed();
  }
}

// ---- session --------------------------------------------------------------

void SessionGates::_recheckSession() {
  // Online, the service's answer can close a window but not open one. If it holds "adminUnlocked"
  // true and no "editUnlocked", Administrator Mode stays as it is and Edit Mode closes.
  AccountService* account = &_account;
  if (!_account.offline()) {
    ui::Background::run(
        this, [account]() { return account->me(); },
        [this](Json answer) {
          if (!shown()) return;
          if (!exactlyTrue(answer, "adminUnlocked")) lockAdmin();
          if (!exactlyTrue(answer, "editUnlocked")) {
            // Done by hand because _lockEdit would send a lock request back to the service.
            cancelEditWindow();
            _editUnlocked = false;
            changed();
          }
        },
        [this, account](std::exception_ptr error) {
          // Rethrown to learn its type. Only a 401 ends the session; a 500, for example, returns
          // without a change.
          try {
            std::rethrow_exception(error);
          } catch (const AccountHttpException& e) {
            if (e.statusCode() != 401 || !shown()) return;
            account->clearLocalSession();
            endSession();
          } catch (...) {
            // Any other failure leaves the session and both windows as they are.
          }
        });
    return;
  }

  // One offline check runs at a time. Both handlers clear the flag before anything else; a return
  // ahead of that would block later offline checks.
  if (_sessionCheckInProgress) return;
  _sessionCheckInProgress = true;
  const std::optional<std::string> server = _account.serverUrl();
  const std::optional<std::string> user = _account.username();
  ui::Background::run(
      this,
      [server, user]() {
        // A missing server or user throws and so takes the same path as a failed validation.
        need(server.has_value() && user.has_value(), "Offline identity is missing.");
        newVault().validateActiveSession(*server, *user);
      },
      [this]() { _sessionCheckInProgress = false; },
      [this, account, server, user](std::exception_ptr) {
        _sessionCheckInProgress = false;
        if (!shown()) return;
        // A re-check that started before the user signed in again as someone
        // else must not end that newer session.
        if (!account->offline() || account->serverUrl() != server || account->username() != user) return;
        account->clearLocalSession();
        // The bar belongs to the window, so it outlives the screen.
        QWidget* window = _screen->window();
        // Posted before endSession, since the screen may be gone once the hook has run.
        ui::MessageBarQueue::of(window != _screen ? window : _screen.data())
            ->post(QString::fromUtf8(kOfflineEnded), ui::noticeDuration);
        endSession();
      });
}

void SessionGates::_logout() {
  // Without the hook, or with nothing running, logging out starts at once with no question.
  if (_hooks.operationsRunning && _hooks.operationsRunning()) {
    QPointer<SessionGates> self(this);
    bool yes = ui::confirm(_screen, QStringLiteral("Log out?"),
                           QStringLiteral("Some operations are still running. Logging out will hide this session; "
                                          "ongoing research may continue."),
                           QStringLiteral("Log out"));
    if (!self || !yes) return;
  }
  AccountService* account = &_account;
  // The local session is cleared whatever the service answers.
  ui::Background::run(
      this, [account]() { account->logout(); },
      [this]() {
        if (shown()) endSession();
      },
      [this](std::exception_ptr) {
        if (shown()) endSession();
      });
}

}  // namespace hvl
