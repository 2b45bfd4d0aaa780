/*
 * Runs the account actions of the settings tab: changing or resetting the user's own password,
 * managing users and showing the login record. Questions are asked on the UI thread, and the
 * password work and the loading of users then go to the background with results delivered through
 * callbacks. Dialogs and background work both give the tab time to disappear, so its presence is
 * checked again after each of them. A successful password change closes the administrator and edit
 * modes before it ends the session.
 */
#include "app/accounts/ui/account_dialogs.h"

#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/accounts/account_service.h"
#include "app/accounts/platform_protected_string_store.h"
#include "app/accounts/ui/login_record_dialog.h"
#include "app/accounts/ui/user_setup_dialog.h"
#include "app/base/errors.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/dialogs.h"
#include "app/ui/failure_text.h"
#include "app/ui/message_bar.h"
#include "app/ui/settings_widgets.h"

namespace hvl {

using settings::qs;

namespace {

QString describe(std::exception_ptr error) { return ui::failureText(error); }

const QString kLengthRule = QStringLiteral("User passwords must contain 4 to 256 characters.");
const QString kMismatch = QStringLiteral("Passwords do not match.");

// The values double as dialog result codes. Zero equals QDialog::Rejected, so Cancel, Escape and
// closing the window all come out as none.
enum class OwnPasswordAction { none = 0, change = 1, reset = 2 };

// "User Settings": Cancel, "Reset to default" or the filled "Change password".
OwnPasswordAction chooseOwnPasswordAction(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("userSettingsDialog"));
  dialog.setWindowTitle(QStringLiteral("User Settings"));
  dialog.setModal(true);
  auto* layout = new QVBoxLayout(&dialog);
  auto* title = new QLabel(QStringLiteral("User Settings"), &dialog);
  title->setObjectName(QStringLiteral("userSettingsTitle"));
  QFont font = title->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.2);
  title->setFont(font);
  auto* text = new QLabel(QStringLiteral("Change to a password of your choice, or reset your account to the permanent "
                                         "default password. Changing from the default is optional."),
                          &dialog);
  text->setObjectName(QStringLiteral("userSettingsText"));
  text->setWordWrap(true);
  text->setMinimumWidth(380);
  layout->addWidget(title);
  layout->addWidget(text);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  cancel->setFlat(true);
  // A focused auto-default button would take over the Enter key; with it off here and on the reset
  // button, Enter stays with "Change password".
  cancel->setAutoDefault(false);
  auto* reset = new QPushButton(QStringLiteral("Reset to default"), &dialog);
  reset->setObjectName(QStringLiteral("resetDefaultButton"));
  reset->setFlat(true);
  reset->setAutoDefault(false);
  auto* change = new QPushButton(QStringLiteral("Change password"), &dialog);
  change->setObjectName(QStringLiteral("changePasswordButton"));
  change->setDefault(true);
  row->addWidget(cancel);
  row->addWidget(reset);
  row->addWidget(change);
  layout->addLayout(row);
  dialog.setProperty("hvlAcceptButton", QStringLiteral("changePasswordButton"));
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(reset, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(int(OwnPasswordAction::reset)); });
  QObject::connect(change, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(int(OwnPasswordAction::change)); });
  const int result = ui::openDialog(dialog);
  if (result == int(OwnPasswordAction::change)) return OwnPasswordAction::change;
  if (result == int(OwnPasswordAction::reset)) return OwnPasswordAction::reset;
  return OwnPasswordAction::none;
}

}  // namespace

// The vault keeps references to the store and the clock, not copies. Objects supplied through the
// hooks must therefore outlive every vault made here, including the one captured by background
// password work.
OfflineAuthVault settingsVault(const SettingsHooks& hooks) {
  return OfflineAuthVault(hooks.protectedStore ? *hooks.protectedStore : PlatformProtectedStringStore::shared(),
                          hooks.vaultClock ? *hooks.vaultClock : systemClock());
}

AccountDialogs::AccountDialogs(const SettingsHooks& hooks, QWidget* host) : QObject(host), _hooks(hooks), _host(host) {
  setObjectName(QStringLiteral("accountDialogs"));
}

// The host pointer becomes null when the tab is destroyed. Without a shown hook, an existing host
// counts as shown.
bool AccountDialogs::shown() const { return _host && (!_hooks.shown || _hooks.shown()); }

void AccountDialogs::notice(const QString& text) const {
  // A result that arrives after the tab has gone is dropped silently.
  if (!shown()) return;
  if (_hooks.notice)
    _hooks.notice(text);
  else
    ui::notice(_host, text);
}

OfflineAuthVault AccountDialogs::vault() const { return settingsVault(_hooks); }

QString AccountDialogs::_formatAuditTime(Micros time) {
  // Microseconds are divided down to the milliseconds Qt expects, so 1700000000123456 becomes
  // 1700000000123. Month, day and time are padded to two digits: 5 March 2024, 9:07:02 reads
  // 03/05/2024 09:07:02.
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(time / 1000, Qt::LocalTime);
  const QDate d = local.date();
  const QTime t = local.time();
  auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  return two(d.month()) + '/' + two(d.day()) + '/' + QString::number(d.year()) + ' ' + two(t.hour()) + ':' +
         two(t.minute()) + ':' + two(t.second());
}

bool AccountDialogs::userPasswordLengthAllowed(const QString& password) {
  // QString::size() counts UTF-16 units, in which an emoji outside the basic plane takes two.
  // Counting code points refuses two such emoji as 2 characters, although they fill 4 units.
  const qsizetype codePoints = password.toUcs4().size();
  return codePoints >= 4 && codePoints <= 256;
}

void AccountDialogs::_userPasswordSettings() {
  AccountService* account = _hooks.account;
  // Both actions need an answer from the service, so an offline session is turned away before any
  // password is asked for.
  if (account->offline()) {
    notice(QStringLiteral("Account settings require an online NAS login."));
    return;
  }
  // Each prompt runs its own event loop, in which the tab and this object can be deleted. After
  // every prompt self is tested first, because shown() already reads members.
  QPointer<AccountDialogs> self(this);
  const std::optional<QString> current =
      ui::askText(_host, QStringLiteral("Enter your current password"), QString(), /*secret=*/true);
  if (!self || !current || !shown()) return;
  const OwnPasswordAction action = chooseOwnPasswordAction(_host);
  if (!self || action == OwnPasswordAction::none || !shown()) return;

  // Copied now so that the background work uses the account that was signed in when the user made
  // the choice, and reads no session state from another thread.
  const std::string server = account->serverUrl().value_or("");
  const std::string user = account->username().value_or("");
  const std::string currentText = current->toStdString();
  std::function<void()> work;
  if (action == OwnPasswordAction::change) {
    ui::PromptOptions choose;
    choose.secret = true;
    // An empty string accepts the text; anything else is the reason for refusing it, which the
    // refused callback shows as a notice.
    choose.check = [](const QString& text) { return userPasswordLengthAllowed(text) ? QString() : kLengthRule; };
    choose.refused = [this](const QString& reason) { notice(reason); };
    const ui::PromptAnswer next = ui::promptText(_host, QStringLiteral("New user password (4+ characters)"), choose);
    if (!self || !next.text || !shown()) return;
    ui::PromptOptions repeat;
    repeat.secret = true;
    // Holds its own copy of the first entry, and only an exact match passes.
    repeat.check = [chosen = *next.text](const QString& text) { return text == chosen ? QString() : kMismatch; };
    repeat.refused = [this](const QString& reason) { notice(reason); };
    const ui::PromptAnswer again = ui::promptText(_host, QStringLiteral("Confirm new user password"), repeat);
    if (!self || !shown()) return;
    if (!again.text) {
      // A cancel never matches; a refusal has already said so.
      if (!again.refusedBefore) notice(kMismatch);
      return;
    }
    work = [account, vault = vault(), server, user, currentText, chosen = next.text->toStdString()] {
      // The offline record goes first, so a password the service accepted
      // can never leave the old one usable offline; it stays removed even
      // when the service refuses.
      vault.clearUser(server, user);
      account->changePassword(currentText, chosen);
    };
  } else {
    const bool confirmed = ui::confirm(_host, QStringLiteral("Reset to default password?"),
                                       QStringLiteral("Your account password will be reset to the standard default. "
                                                      "You may keep using it indefinitely."),
                                       QStringLiteral("Reset password"));
    if (!self || !confirmed || !shown()) return;
    // Same order as for a change: the offline record is cleared before the service is asked, so a
    // refused reset also leaves the user without offline sign-in until the next enrolment.
    work = [account, vault = vault(), server, user, currentText] {
      vault.clearUser(server, user);
      account->resetSelf(currentText);
    };
  }
  // Every cancelled path has returned by now, so work is set by exactly one of the two branches.
  // It captures values and the account pointer but not this object, whereas the callbacks use this
  // object's members.
  ui::Background::run(
      this, std::move(work), [this] { passwordChanged(); },
      [this](std::exception_ptr error) { notice(QStringLiteral("Unable to change password: ") + describe(error)); });
}

void AccountDialogs::passwordChanged() {
  // The work may finish long after the prompts closed, so the tab is checked once more before its
  // window is used.
  if (!shown()) return;
  if (_hooks.lockAdmin) _hooks.lockAdmin();
  if (_hooks.clearEditUnlocked) _hooks.clearEditUnlocked();
  // The bar belongs to the window, so it is still seen on the login screen
  // that follows this one.
  QWidget* window = _host->window();
  ui::MessageBarQueue::of(window)->post(QStringLiteral("Password updated. Please sign in again."), ui::noticeDuration);
  // The home screen, this object with it, may be deleted inside the call.
  std::function<void()> ended = _hooks.sessionEnded;
  // Called through the local copy, because deleting the hooks' owner would otherwise destroy the
  // callable while it runs. Nothing after this call may touch a member.
  if (ended) ended();
}

void AccountDialogs::_userSetup() {
  // A missing hook counts as locked here, the opposite of the shown hook, whose absence counts as
  // yes.
  if (!_hooks.adminUnlocked || !_hooks.adminUnlocked()) return;
  AccountService* account = _hooks.account;
  // Store and clock are kept as pointers because the callback that opens the dialog runs after
  // this function has returned, when a local reference or copy would be gone.
  const ProtectedStringStore* store =
      _hooks.protectedStore ? _hooks.protectedStore : &PlatformProtectedStringStore::shared();
  const Clock* clock = _hooks.vaultClock ? _hooks.vaultClock : &systemClock();
  ui::Background::run(
      this, [account] { return account->users(); },
      [this, account, store, clock](std::vector<AccountUser> users) {
        // The user list arrives later, so the dialog opens only if the tab is still there to be
        // its parent.
        if (!shown()) return;
        UserSetupDialog dialog(*account, *store, *clock, std::move(users), _host);
        ui::openDialog(dialog);
      },
      [this](std::exception_ptr error) { notice(QStringLiteral("Could not load users: ") + describe(error)); });
}

void AccountDialogs::_loginRecord() {
  if (!_hooks.adminUnlocked || !_hooks.adminUnlocked()) return;
  // Opens at once with no background load beforehand; the dialog is given the account service and
  // no records.
  LoginRecordDialog dialog(*_hooks.account, _host);
  ui::openDialog(dialog);
}

}  // namespace hvl
