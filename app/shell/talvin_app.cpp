/*
 * Holds one screen at a time and replaces it whenever the session or the library's readiness calls
 * for another. _build makes that choice from the account, the library pointer and the recovery
 * flag, so those must be up to date before it is called. Theme and accent live in fields that are
 * applied at once, while reading and writing their stored values goes through background tasks.
 */
#include "app/shell/talvin_app.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/accounts/platform_protected_string_store.h"
#include "app/accounts/ui/login_screen.h"
#include "app/base/errors.h"
#include "app/core/storage.h"
#include "app/platform/debug.h"
#include "app/publication/nas_library.h"
#include "app/publication/ui/receipted_publication_recovery.h"
#include "app/shell/home.h"
#include "app/ui/background.h"

namespace hvl {

// The layout must exist before _build, which adds the screen to it. The theme is applied first, so
// the first screen is made with the default appearance already in place.
TalvinApp::TalvinApp(NasLibrary& nasDownload, QWidget* parent, const ProtectedStringStore* store)
    : QWidget(parent), _nasDownload(&nasDownload), _protectedStore(store) {
  setObjectName(QStringLiteral("talvinApp"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _applyTheme();
  _build();
  _readAppearance();
}

// The stored appearance is not read here, because storage() demands an open library; libraryOpened
// does it later.
TalvinApp::TalvinApp(Opening, QWidget* parent, const ProtectedStringStore* store)
    : QWidget(parent), _unopened(std::make_unique<PlantStorage>()), _protectedStore(store) {
  setObjectName(QStringLiteral("talvinApp"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _applyTheme();
  _build();
}

// Defined here, where PlantStorage is a complete type, as the unique_ptr member needs to delete
// it; the header only declares that class.
TalvinApp::~TalvinApp() = default;

// The pointer is set first because both _readAppearance and _build depend on it.
void TalvinApp::libraryOpened(NasLibrary& nasDownload) {
  need(!_nasDownload, "The library is already open.");
  _nasDownload = &nasDownload;
  _readAppearance();
  // A session waiting on the checking screen goes on; the login screen stays
  // as the user left it.
  if (_account.token().has_value() || _account.offline()) _build();
}

void TalvinApp::_readAppearance() {
  // The stored appearance arrives later; until then the defaults show, and a
  // failed read changes nothing.
  PlantStorage* library = &storage();
  // The worker gets the storage pointer and touches no field of this view; the theme fields are
  // changed in the result callback.
  ui::Background::run(
      this, [library] { return std::make_pair(library->setting("theme"), library->setting("accent")); },
      [this](std::pair<std::optional<std::string>, std::optional<std::string>> stored) {
        _themeMode = themeFromSetting(stored.first);
        _accent = accentFromSetting(stored.second);
        _applyTheme();
      },
      [](std::exception_ptr) {});
}

PlantStorage& TalvinApp::storage() const { return nasDownload().storage(); }

NasLibrary& TalvinApp::nasDownload() const {
  need(_nasDownload != nullptr, "Library access is currently unavailable.");
  return *_nasDownload;
}

QString TalvinApp::themeName(ui::ThemeMode mode) {
  switch (mode) {
    case ui::ThemeMode::light:
      return QStringLiteral("light");
    case ui::ThemeMode::dark:
      return QStringLiteral("dark");
    default:
      return QStringLiteral("system");
  }
}

// An empty optional equals no string, so a missing setting ends at system, and so does "Dark" with
// a capital.
ui::ThemeMode TalvinApp::themeFromSetting(const std::optional<std::string>& value) {
  if (value == "dark") return ui::ThemeMode::dark;
  if (value == "light") return ui::ThemeMode::light;
  return ui::ThemeMode::system;
}

// Together with the check in setAccent this keeps _accent either the default or a name
// accentColour accepted.
QString TalvinApp::accentFromSetting(const std::optional<std::string>& value) {
  if (value && ui::accentColour(QString::fromStdString(*value))) return QString::fromStdString(*value);
  return ui::defaultAccent();
}

void TalvinApp::_applyTheme() { ui::applyTheme(_themeMode, _accent); }

// Key and value are captured as copies, since the callers pass temporaries that are gone before
// the worker may run. A failed write is only logged: the chosen appearance stays on screen for
// this run.
void TalvinApp::_store(const std::string& key, const std::string& value) {
  PlantStorage* store = &storage();
  ui::Background::run(
      this, [store, key, value] { store->putSetting(key, value); }, [] {},
      [key](std::exception_ptr error) {
        platform::debugLine("HVL_V048_SETTINGS_ERROR: " + key + ": " + describeFailure(error));
      });
}

// Home receives this as a callback and is built only with the library present, which is what
// _store needs.
void TalvinApp::setTheme(ui::ThemeMode mode) {
  _themeMode = mode;
  _applyTheme();
  _store("theme", themeName(mode).toStdString());
}

void TalvinApp::setAccent(const QString& name) {
  if (!ui::accentColour(name)) return;
  _accent = name;
  _applyTheme();
  _store("accent", name.toStdString());
}

// The count rises before _build, so a listener to screenChanged already reads the new generation.
// The rebuild in libraryOpened leaves it alone.
void TalvinApp::sessionChanged() {
  ++_generation;
  _build();
}

void TalvinApp::_build() {
  // Deletion is deferred because the call often comes from a callback of this very screen, such as
  // loggedIn, whose code is still running.
  if (_screen) _screen->deleteLater();
  QWidget* screen = nullptr;
  const bool session = _account.token().has_value() || _account.offline();
  // Tested first, so the two session branches below can use _nasDownload without a check. A user
  // who logs in early sees this label until libraryOpened builds again.
  if (session && !_nasDownload) {
    auto* checking = new QLabel(QStringLiteral("Checking the library..."), this);
    checking->setObjectName(QStringLiteral("checkingLibrary"));
    checking->setAlignment(Qt::AlignCenter);
    screen = checking;
  } else if (session && _nasDownload->receiptedPublication && !_withoutNas) {
    const ProtectedStringStore& store =
        _protectedStore ? *_protectedStore
                        : static_cast<const ProtectedStringStore&>(PlatformProtectedStringStore::shared());
    screen = new ReceiptedPublicationRecovery(
        _account, *_nasDownload, [this] { sessionChanged(); }, store,
        [this] {
          // For this run only; the library stays blocked, and the next start
          // shows the recovery again.
          _withoutNas = true;
          sessionChanged();
        },
        this);
  } else if (session) {
    screen = new Home(
        storage(), _themeMode, [this](ui::ThemeMode mode) { setTheme(mode); }, _accent.toStdString(),
        [this](std::string name) { setAccent(QString::fromStdString(name)); }, _account, [this] { sessionChanged(); },
        *_nasDownload, this);
  } else {
    auto loggedIn = [this] { sessionChanged(); };
    // libraryOpened leaves an open login screen in place, so _unopened has to stay alive after the
    // real library has arrived.
    PlantStorage& library = _nasDownload ? storage() : *_unopened;
    screen = _protectedStore ? new LoginScreen(_account, library, loggedIn, *_protectedStore, systemClock(), this)
                             : new LoginScreen(_account, library, loggedIn, this);
  }
  layout()->addWidget(screen);
  _screen = screen;
  // Sent after _screen is set, so currentScreen() agrees with the argument. The constructor's own
  // signal comes before anyone can connect; the first screen has to be asked for through
  // currentScreen().
  emit screenChanged(screen);
}

}  // namespace hvl
