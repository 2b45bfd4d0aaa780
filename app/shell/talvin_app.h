#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

#include "app/accounts/account_service.h"
#include "app/ui/theme.h"

namespace hvl {

class PlantStorage;
class ProtectedStringStore;
class NasLibrary;

// The root view: owns the program's one AccountService, the theme mode and
// the accent, and shows the login screen, the home screen or the recovery of
// a receipted publication.
class TalvinApp : public QWidget {
  Q_OBJECT

 public:
  // The library is still being opened and checked on a worker.
  struct Opening {};

  // `store` replaces the platform's protected store (tests).
  explicit TalvinApp(NasLibrary& nasDownload, QWidget* parent = nullptr, const ProtectedStringStore* store = nullptr);
  // Shows the login screen at once; a session waits on a checking screen
  // until libraryOpened hands over the checked library.
  TalvinApp(Opening, QWidget* parent = nullptr, const ProtectedStringStore* store = nullptr);
  ~TalvinApp() override;

  void libraryOpened(NasLibrary& nasDownload);
  bool libraryReady() const { return _nasDownload != nullptr; }
  // Only once the library is ready.
  PlantStorage& storage() const;
  NasLibrary& nasDownload() const;
  AccountService& account() { return _account; }
  ui::ThemeMode themeMode() const { return _themeMode; }
  const QString& accent() const { return _accent; }
  int generation() const { return _generation; }
  QWidget* currentScreen() const { return _screen; }

  // Shown at once, then stored in the library's settings.
  void setTheme(ui::ThemeMode mode);
  // A name outside the accent table changes and stores nothing.
  void setAccent(const QString& name);
  // The logged-in, session-ended and recovery-done callbacks: a new session
  // gets a fresh screen.
  void sessionChanged();

  static QString themeName(ui::ThemeMode mode);
  // "dark" and "light" exactly; anything else follows the system.
  static ui::ThemeMode themeFromSetting(const std::optional<std::string>& value);
  // A name in the accent table exactly, else "Green".
  static QString accentFromSetting(const std::optional<std::string>& value);

 signals:
  void screenChanged(QWidget* screen);

 private:
  void _build();
  void _readAppearance();
  void _applyTheme();
  void _store(const std::string& key, const std::string& value);

  NasLibrary* _nasDownload = nullptr;
  // What the login screen is given before the library is ready: it reads
  // nothing of the library, and this one was never opened.
  std::unique_ptr<PlantStorage> _unopened;
  const ProtectedStringStore* _protectedStore;
  ui::ThemeMode _themeMode = ui::ThemeMode::system;
  QString _accent = ui::defaultAccent();
  AccountService _account;
  int _generation = 0;
  // The user chose to open the library without finishing the recovery.
  bool _withoutNas = false;
  QPointer<QWidget> _screen;
};

}  // namespace hvl
