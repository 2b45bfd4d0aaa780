#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/accounts/offline_auth.h"
#include "app/accounts/ui/settings_hooks.h"
#include "app/base/time.h"

namespace hvl {

// The account actions of the settings tab: the user's own password
// ("User Settings") and the two administrator tools ("User Setup" and the
// "NAS Login Record"). Each talks to the service only through the session's
// AccountService, off the UI thread, and keeps no password once it returns.
class AccountDialogs : public QObject {
  Q_OBJECT

 public:
  // `hooks` belong to the tab (`host`), which owns this object and outlives it.
  AccountDialogs(const SettingsHooks& hooks, QWidget* host);

  // Change or reset the signed-in user's own password; a change the service
  // accepts ends the session.
  void _userPasswordSettings();
  // Only while Administrator Mode is open.
  void _userSetup();
  void _loginRecord();

  // Local date and time as MM/DD/YYYY HH:MM:SS (24-hour clock).
  static QString _formatAuditTime(Micros time);
  // 4 to 256 Unicode code points.
  static bool userPasswordLengthAllowed(const QString& password);

 private:
  bool shown() const;
  void notice(const QString& text) const;
  OfflineAuthVault vault() const;
  void passwordChanged();

  const SettingsHooks& _hooks;
  QPointer<QWidget> _host;
};

// The offline vault the account actions clear records in.
OfflineAuthVault settingsVault(const SettingsHooks& hooks);

}  // namespace hvl
