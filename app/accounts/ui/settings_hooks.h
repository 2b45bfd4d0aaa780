#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include "app/ui/theme.h"

namespace hvl {

class AccountService;
class Clock;
class PlantStorage;
class ProtectedStringStore;

// What the settings tab and the account dialogs need of the home screen. All
// run on the UI thread. The flags are read again on every rebuild; an empty
// query reads as false (or 0, or empty), an empty action does nothing.
struct SettingsHooks {
  // The session's account and the library whose settings hold the update
  // preference; both must outlive the tab.
  AccountService* account = nullptr;
  PlantStorage* storage = nullptr;
  // The protected store of the API key and of the offline vault, and the
  // vault's clock; none: the platform's store and the system clock.
  const ProtectedStringStore* protectedStore = nullptr;
  const Clock* vaultClock = nullptr;

  // True while the home screen is shown.
  std::function<bool()> shown;
  // The theme mode and accent name the root view shows now.
  std::function<ui::ThemeMode()> themeMode;
  std::function<QString()> accent;
  std::function<bool()> editUnlocked;
  std::function<bool()> adminUnlocked;
  std::function<bool()> busy;
  std::function<bool()> installing;
  std::function<bool()> auditRunning;
  std::function<int()> auditPercent;
  std::function<std::string()> auditMessage;

  // The root view's setters: shown at once and stored in the library.
  std::function<void(ui::ThemeMode)> setTheme;
  std::function<void(const QString&)> setAccent;
  // The Edit Mode gate with its default (no forced password); `done` gets
  // whether it granted.
  std::function<void(std::function<void(bool)> done)> authorize;
  std::function<void()> lockEdit;
  std::function<void()> adminAccess;  // the administrator toggle
  std::function<void()> lockAdmin;
  // Clears the Edit Mode flag (cancelling its window) without telling the service.
  std::function<void()> clearEditUnlocked;
  std::function<void()> logout;
  // The root view's session-ended callback; the home screen may be deleted
  // inside the call.
  std::function<void()> sessionEnded;
  // A message bar on the home screen; none: the bar of the tab's screen.
  std::function<void(const QString&)> notice;
  // Told whenever the key state was read (the home screen's _apiKeyConfigured).
  std::function<void(bool configured)> keyStateChanged;

  // Slots later workflows fill. Without a panel the slot stays as it is (the
  // update slot shows the unconfigured panel); without an action its button
  // stays disabled.
  std::function<QWidget*(QWidget* parent)> nasPanel;
  // Made again when the installing flag changes; `installing` means: no install action.
  std::function<QWidget*(QWidget* parent, bool installing)> updatePanel;
  std::function<void()> startLibraryAudit;
  std::function<void()> reviewLastBatch;
  std::function<void()> exportLibrary;
  std::function<void()> importLibrary;
};

}  // namespace hvl
