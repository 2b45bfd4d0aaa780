/*
 * Shows the accounts as rows in a modal dialog and runs adding and resetting as background work.
 * Each action first asks the user, then hands the service calls to the background runner, whose
 * answer brings a fresh account list that replaces the held one and rebuilds the rows. Both the
 * prompts and the background work can outlast the dialog's open state, so a flag cleared on
 * closing is tested before an answer touches the rows or shows a notice.
 */
#include "app/accounts/ui/user_setup_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/accounts/offline_auth.h"
#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/ui/background.h"
#include "app/ui/dialogs.h"
#include "app/ui/failure_text.h"
#include "app/ui/settings_widgets.h"

namespace hvl {

using settings::qs;

// Keeps references to the account, store and clock but takes over the user list, so the first rows
// appear without a service call.
UserSetupDialog::UserSetupDialog(AccountService& account, const ProtectedStringStore& vaultStore,
                                 const Clock& vaultClock, std::vector<AccountUser> users, QWidget* parent)
    : QDialog(parent), _account(account), _vaultStore(vaultStore), _vaultClock(vaultClock), _users(std::move(users)) {
  setObjectName(QStringLiteral("userSetupDialog"));
  setWindowTitle(QStringLiteral("User Setup"));
  setModal(true);
  resize(520, 560);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(settings::heading(QStringLiteral("User Setup"), this, "userSetupTitle"));

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("userSetupScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->addWidget(settings::bodyText(QStringLiteral("Add an account or reset its password to the permanent default. "
                                                      "Users may keep the default password if they wish."),
                                       content, "userSetupText"));
  auto* add = new settings::StyledButton(settings::StyledButton::Look::tonal, QStringLiteral("Add user"),
                                         "addUserButton", content);
  add->setGlyph(settings::Glyph::personAdd);
  connect(add, &QPushButton::clicked, this, [this] { addUser(); });
  column->addWidget(add, 0, Qt::AlignLeft);
  column->addWidget(settings::divider(content));
  auto* rows = new QWidget(content);
  rows->setObjectName(QStringLiteral("userRows"));
  _rows = new QVBoxLayout(rows);
  _rows->setContentsMargins(0, 0, 0, 0);
  column->addWidget(rows);
  column->addStretch(1);
  scroll->setWidget(content);
  layout->addWidget(scroll, 1);

  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("closeButton"));
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  actions->addWidget(close);
  layout->addLayout(actions);
  setProperty("hvlAcceptButton", QStringLiteral("closeButton"));
  // Comes last because it fills the rows layout created above.
  showUsers();
}

// QDialog's accept and reject both end here, so one override covers every button and Escape. The
// flag drops before the base call, so code reacting to the finished signals already sees the
// dialog as closed.
void UserSetupDialog::done(int result) {
  _open = false;
  QDialog::done(result);
}

// A lock takes precedence over the count: a locked account shows no number, while an unlocked one
// with 3 failures reads "Consecutive failed attempts: 3/5".
QString UserSetupDialog::statusOf(const AccountUser& user) {
  if (user.locked) return QStringLiteral("LOCKED — administrator reset required");
  return QStringLiteral("Consecutive failed attempts: ") + QString::number(user.failedAttempts) + QStringLiteral("/5");
}

void UserSetupDialog::showUsers() {
  // Called from the constructor and from answers of the service, never from
  // a row's own button, so the rows can go at once.
  while (QLayoutItem* item = _rows->takeAt(0)) {
    // takeAt only detaches the layout item, and deleting that item does not delete its widget, so
    // both need their own delete.
    delete item->widget();
    delete item;
  }
  for (const AccountUser& user : _users) {
    auto* reset = new settings::StyledButton(settings::StyledButton::Look::text, QStringLiteral("Reset password"),
                                             "resetUserButton", nullptr);
    reset->setProperty("username", qs(user.username));
    reset->setAccessibleName(QStringLiteral("Reset password of ") + qs(user.username));
    auto* row = new settings::InfoRow("userRow", _rows->parentWidget(), reset);
    row->setProperty("username", qs(user.username));
    row->title()->setText(qs(user.username));
    row->subtitle()->setText(statusOf(user));
    // The handler keeps its own copy of the name because the loop variable refers into the user
    // list, which later answers replace.
    const std::string name = user.username;
    connect(reset, &QPushButton::clicked, this, [this, name] { resetUser(name); });
    _rows->addWidget(row);
  }
}

// Drops the text once the dialog has closed, so callers need no check of their own. The ui::
// prefix is needed because this member hides the free function of the same name.
void UserSetupDialog::notice(const QString& text) {
  if (_open) ui::notice(this, text);
}

// Asks for a name, adds the account in the background and shows the list read back afterwards. A
// cancelled prompt or a name that is blank after trimming ends it without a service call.
void UserSetupDialog::addUser() {
  QPointer<UserSetupDialog> self(this);
  ui::PromptOptions options;
  options.initial = _unsavedName;
  const ui::PromptAnswer answer = ui::promptText(this, QStringLiteral("New user name"), options);
  // The prompt runs while other events are handled, so the dialog may be deleted or closed
  // meanwhile. The pointer must be tested first, since reading the open flag of a deleted dialog
  // would be invalid.
  if (!self || !answer.text || !_open) return;
  const std::string typed = answer.text->toStdString();
  const std::string name = text::trim(typed);
  if (name.empty()) return;
  // The work captures this pointer and the name instead of the dialog, so it does not depend on
  // the dialog still existing; the account outlives both.
  AccountService* account = &_account;
  ui::Background::run(
      this,
      [account, name] {
        account->addUser(name);
        // Reading the list within the same work gives the answer a state that already includes the
        // new account.
        return account->users();
      },
      [this](std::vector<AccountUser> users) {
        if (!_open) return;
        // A success drops the name kept from an earlier failure, so the next prompt starts empty.
        _unsavedName.clear();
        _users = std::move(users);
        showUsers();
      },
      [this, typed = *answer.text](std::exception_ptr error) {
        if (!_open) return;
        // Keeps the text as typed, not the trimmed name: " anna " is sent as "anna" but offered
        // again with its spaces.
        _unsavedName = typed;  // offered again by the next "Add user"
        notice(QStringLiteral("Could not add user: ") + ui::failureText(error));
      });
}

// Resets one account after a confirmation, removing its offline entry from the vault as well, then
// rebuilds the rows so that the failure count and lock shown are current.
void UserSetupDialog::resetUser(const std::string& name) {
  QPointer<UserSetupDialog> self(this);
  const bool confirmed = ui::confirm(
      this, QStringLiteral("Reset ") + qs(name) + QStringLiteral("?"),
      QStringLiteral("Reset this account to the standard default password, clear its lockout and revoke its sessions."),
      QStringLiteral("Reset password"));
  if (!self || !confirmed || !_open) return;
  AccountService* account = &_account;
  // The vault and the server address are prepared here and captured by value, so the work reads no
  // member of the dialog.
  OfflineAuthVault vault(_vaultStore, _vaultClock);
  const std::string server = account->serverUrl().value_or("");
  ui::Background::run(
      this,
      [account, vault, server, name] {
        // The offline entry goes first: if clearing it throws, the service is not asked to reset
        // the account.
        vault.clearUser(server, name);
        account->resetUser(name);
        return account->users();
      },
      [this, name](std::vector<AccountUser> users) {
        if (!_open) return;
        _users = std::move(users);
        showUsers();
        notice(QStringLiteral("Reset completed for ") + qs(name) + QStringLiteral("."));
      },
      [this](std::exception_ptr error) {
        // Needs no test of the open flag, as notice() makes it. The rows stay as they were.
        notice(QStringLiteral("Could not reset password: ") + ui::failureText(error));
      });
}

}  // namespace hvl
