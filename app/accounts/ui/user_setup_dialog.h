#pragma once

#include <QDialog>
#include <QString>

#include <string>
#include <vector>

#include "app/accounts/account_service.h"

class QVBoxLayout;

namespace hvl {

class Clock;
class ProtectedStringStore;

// "User Setup": the service's accounts, adding one and resetting one to the
// default password. Its notices show only while it is open.
class UserSetupDialog : public QDialog {
  Q_OBJECT

 public:
  // The account, store and clock outlive the dialog (they are the session's).
  UserSetupDialog(AccountService& account, const ProtectedStringStore& vaultStore, const Clock& vaultClock,
                  std::vector<AccountUser> users, QWidget* parent = nullptr);

  const std::vector<AccountUser>& users() const { return _users; }
  bool isOpen() const { return _open; }

  // "Add user" and a row's "Reset password".
  void addUser();
  void resetUser(const std::string& name);

  // The row subtitle of an account.
  static QString statusOf(const AccountUser& user);

 protected:
  void done(int result) override;

 private:
  void showUsers();
  void notice(const QString& text);

  AccountService& _account;
  const ProtectedStringStore& _vaultStore;
  const Clock& _vaultClock;
  std::vector<AccountUser> _users;
  // A name whose adding failed; the next prompt starts with it.
  QString _unsavedName;
  bool _open = true;
  QVBoxLayout* _rows = nullptr;
};

}  // namespace hvl
