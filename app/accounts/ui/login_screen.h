#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>

#include "app/accounts/account_service.h"
#include "app/accounts/offline_auth.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/base/time.h"
#include "app/ui/dialog_seam.h"

class QVBoxLayout;

namespace hvl {

class PlantStorage;

// What the root view shows while there is neither a token nor an offline
// session: the once-per-device connection setup, online sign-in and offline
// sign-in with an enrolled account.
class LoginScreen : public QWidget {
  Q_OBJECT

 public:
  LoginScreen(AccountService& account, PlantStorage& storage, std::function<void()> onLoggedIn,
              const ProtectedStringStore& store, const Clock& clock = systemClock(), QWidget* parent = nullptr);
  LoginScreen(AccountService& account, PlantStorage& storage, std::function<void()> onLoggedIn,
              QWidget* parent = nullptr);
  ~LoginScreen() override;

  // The actions of the screen's buttons.
  void _readConnection();
  void _startEditing();
  void _cancelEditing();
  void _verifyAndSaveConnection();
  void _login();
  void _offlineLogin();
  void _forgetConnection();
  static QString _displayError(std::exception_ptr error);

  // State, read by tests.
  bool loading() const { return _loading; }
  bool working() const { return _working; }
  bool editing() const { return _editing; }
  const std::optional<SavedAuthConnection>& saved() const { return _saved; }
  std::optional<QString> error() const { return _error; }
  std::optional<QString> storageError() const { return _storageError; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _rebuild();
  // Focus to the first empty field unless a control of the screen has it.
  void _focusFirstEmpty();
  void _addConnectionFields(QVBoxLayout* layout);
  void _resetConnectionFields(bool editing);
  void _finishLogin();
  void _failed(std::exception_ptr error);
  void _beginWork();
  bool _requireSaved(const QString& message);
  QLineEdit* _field(const char* name, const QString& label, bool secret = false);

  AccountService& _account;
  std::function<void()> _onLoggedIn;
  AuthConnectionVault _connectionVault;
  OfflineAuthVault _offlineVault;
  const ProtectedStringStore& _store;

  QLineEdit* _url;
  QLineEdit* _clientId;
  QLineEdit* _clientSecret;
  QLineEdit* _username;
  QLineEdit* _password;
  std::optional<SavedAuthConnection> _saved;
  std::optional<QString> _error;
  std::optional<QString> _storageError;
  bool _loading = true;
  bool _working = false;
  bool _editing = false;
  bool _connectionExpanded = false;

  QWidget* _content = nullptr;
  QVBoxLayout* _cardLayout = nullptr;
};

// The enrolment notice after an online sign-in whose offline enrolment failed;
// only its button closes it. Says whether `context` outlived it.
ui::DialogOutcome showOfflineEnrollmentWarning(QWidget* context);

}  // namespace hvl
