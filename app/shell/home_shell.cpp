// The surface the home screen gives the pages and workflows it hosts.
#include "app/accounts/account_service.h"
#include "app/core/ui/add_view_launch.h"
#include "app/shell/home.h"
#include "app/shell/home_gates.h"
#include "app/ui/dialogs.h"
#include "app/update/application_update_session.h"

namespace hvl {

// Fills `_shell` with pointers to Home's own members and with callbacks. Apart from
// updateCoordinator the callbacks capture `this` bare, so pages and workflows must stop using the
// shell before Home is destroyed.
void Home::makeShell() {
  HomeShell& s = _shell;
  s.storage = &_storage;
  s.account = &_account;
  s.nasDownload = &_nasDownload;
  s.protectedStore = environment().vaultStore;
  s.vaultClock = environment().vaultClock;
  s.shown = [this] { return mounted(); };
  s.themeMode = [this] { return _themeMode; };
  s.setTheme = [this](ThemeMode mode) {
    _themeMode = mode;
    if (_onTheme) _onTheme(mode);
  };
  s.accent = [this] { return _accent; };
  // The name is copied into `_accent` before it is moved into the callback. In the other order
  // `_accent` could be left holding a moved-from string.
  s.setAccent = [this](std::string name) {
    _accent = name;
    if (_onAccent) _onAccent(std::move(name));
  };
  s.authorize = [this](std::function<void(bool)> done, bool forcePassword) {
    authorize(std::move(done), forcePassword);
  };
  s.editUnlocked = [this] { return _gates->editUnlocked(); };
  s.lockEdit = [this] { _lockEdit(); };
  s.adminAccess = [this] { _adminAccess(); };
  s.adminUnlocked = [this] { return _gates->adminUnlocked(); };
  s.lockAdmin = [this] { lockAdmin(); };
  s.logout = [this] { _logout(); };
  s.clearEditUnlocked = [this] { _gates->clearEditUnlocked(); };
  // Captures the session pointer as it is now, so `_applicationUpdates` must be set before
  // makeShell runs. The copy keeps the session alive and doesn't follow a later replacement.
  s.updateCoordinator = [session = _applicationUpdates] { return session->coordinator(); };
  s.installApplication = [this] {
    if (mounted()) _installWindowsApplication();
  };
  s.endSession = [this] {
    if (mounted()) endSession();
  };
  // Built afresh on each call, so list and generation number belong to the same moment. The index
  // is passed by address and is Home's own object.
  s.entries = [this] { return HomeEntries{_plants, _plants.get(), &_libraryIndex, _plantsGeneration}; };
  s.thumbnailOf = [this](const std::string& id) -> std::optional<Photo> {
    auto found = _thumbnails.find(id);
    if (found == _thumbnails.end()) return std::nullopt;
    return found->second;
  };
  s.refresh = [this](std::function<void(std::exception_ptr)> done) { refresh(std::move(done)); };
  // The spelled-out return type matters: without it the lambda would return a copy, and the
  // caller's reference would dangle.
  s.flags = [this]() -> const HomeFlags& { return _flags; };
  s.changeFlags = [this](const std::function<void(HomeFlags&)>& change) { changeFlags(change); };
  s.tab = [this] { return _tab; };
  s.selectedTraits = [this]() -> TraitMap& { return _selectedTraits; };
  s.pushPage = [this](QWidget* page) { pushPage(page); };
  s.popPage = [this](QWidget* page) { popPage(page); };
  s.openDetail = [this](const Plant& entry) { _launch->_detail(entry); };
  s.notice = [this](const QString& text) {
    if (mounted()) ui::notice(this, text);
  };
  // The receiver is the connection's context object, so Qt drops the connection when it is
  // destroyed and a page needn't disconnect itself.
  s.onChanged = [this](QObject* receiver, std::function<void()> slot) {
    connect(this, &Home::shellChanged, receiver, std::move(slot));
  };
  s.onEntriesChanged = [this](QObject* receiver, std::function<void()> slot) {
    connect(this, &Home::entriesReplaced, receiver, std::move(slot));
  };
  s.onTabChanged = [this](QObject* receiver, std::function<void(int, int)> slot) {
    connect(this, &Home::tabChanged, receiver, std::move(slot));
  };
}

}  // namespace hvl
