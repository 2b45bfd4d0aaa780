/*
 * Gives the settings tests a tab wired to a real account service and library storage, with the
 * home screen reduced to plain values. hooks() ties the tab's callbacks to the members here,
 * makeTab() builds the tab from them inside screen, and settle() waits for what the tab started.
 * The hooks read home each time they are called, so a test can change a field and call rebuild()
 * to see the tab follow. SetUp() makes neither a session nor a tab; a test signs in first and then
 * builds the tab.
 */
#pragma once

#include "tests/support/qt_helpers.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/accounts/account_service.h"
#include "app/accounts/offline_auth.h"
#include "app/accounts/ui/account_dialogs.h"
#include "app/accounts/ui/settings_hooks.h"
#include "app/base/json.h"
#include "app/shell/settings_tab.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/message_bar.h"
#include "app/ui/settings_widgets.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/support/library_fixture.h"
#include "tests/support/standin_fixture.h"

namespace hvl::test {

// Every message the screen's bar has shown or queued, oldest first.
inline std::vector<QString> drainNotices(QWidget* screen) {
  // Each dismissal lets the next queued text move up, until the bar is empty. Reading therefore
  // uses the messages up: a second call returns only newer ones.
  std::vector<QString> texts;
  auto* queue = ui::MessageBarQueue::of(screen);
  while (queue->isShowing()) {
    texts.push_back(queue->currentText());
    queue->dismissCurrent();
  }
  return texts;
}

// Searches the whole tree below root. The result is null when no child has the name, and also when
// the child that has it is not a T.
template <class T = QAbstractButton>
T* child(QWidget* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

// The home screen's part of the settings tab, as plain values the tests set:
// each hook reads or changes them and rebuilds the tab, as the home screen does.
struct HomeState {
  ui::ThemeMode themeMode = ui::ThemeMode::system;
  QString accent = QStringLiteral("Green");
  bool editUnlocked = false;
  bool adminUnlocked = false;
  bool busy = false;
  bool installing = false;
  bool auditRunning = false;
  int auditPercent = 0;
  std::string auditMessage;
  // False plays a screen that was taken away while its widgets still exist, so late answers can be
  // tested without deleting anything.
  bool shown = true;
  // authorize(): the answer, or deferred (the call is kept until answered).
  bool grantEdit = true;
  bool deferAuthorize = false;
  // A test answers a kept call itself, as in pendingAuthorize[0](true).
  std::vector<std::function<void(bool)>> pendingAuthorize;

  // These record calls, not states: they grow each time a hook is called, even if the value stays
  // the same.
  std::vector<ui::ThemeMode> themeCalls;
  std::vector<QString> accentCalls;
  int authorizeCalls = 0;
  int lockEditCalls = 0;
  int adminAccessCalls = 0;
  int lockAdminCalls = 0;
  int logoutCalls = 0;
  int sessionsEnded = 0;
};

// A library, the NAS stand-in's authentication service over real HTTPS, an
// account on it, an in-memory protected store, and the settings tab inside a
// screen that stands for the home screen.
class SettingsFixture : public ::testing::Test, protected StandinFixture {
 protected:
  static constexpr const char* kAddress = "https://auth.hvl.test/";

  void SetUp() override {
    addAuth().addAccount("alice", "alice-pass", /*admin=*/true);
    start({"auth.hvl.test"});
    AccountService::Timeouts timeouts;
    // The limit is in microseconds; this makes 5 seconds, so a request that hangs ends the wait
    // early.
    timeouts.request = 5 * kMicrosPerSecond;
    account = std::make_unique<AccountService>(timeouts);
    screen = std::make_unique<QWidget>();
    screen->setObjectName(QStringLiteral("screen"));
    ui::markScreen(screen.get());
    screen->resize(900, 760);
    // A layout made with a widget as parent installs itself there and belongs to it. makeTab()
    // relies on finding it.
    new QVBoxLayout(screen.get());
  }

  void TearDown() override {
    tab = nullptr;
    screen.reset();
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
    shutDown();
  }

  void signIn() { account->login(kAddress, "alice", "alice-pass", AccountService::deviceText()); }
  void signInAsAdmin() {
    signIn();
    account->adminUnlock("admin-password");
    // The tab asks the home screen's hook about the lock, so unlocking at the service alone would
    // not show.
    home.adminUnlocked = true;
  }
  void signInOffline() {
    vault().enrollLogin("alice-pass", kAddress, "alice");
    account->startOfflineSession(kAddress, "alice");
  }
  // A new vault on each call is enough, since the records live in store and not in the vault.
  OfflineAuthVault vault() { return OfflineAuthVault(store, systemClock()); }
  // Looks into the stored JSON directly. No entry at all counts as no record, and the key is made
  // from the address and the user together, so only records for kAddress are found.
  bool hasOfflineRecord(const std::string& user) {
    auto entries = store.entries();
    auto it = entries.find(ProtectedStringStore::scoped(OfflineAuthVault::key));
    if (it == entries.end()) return false;
    return parseJson(it->second)["users"].contains(OfflineAuthVault::_key(kAddress, user));
  }

  // Leaves the hooks for the batch, export, import and update panel empty. A test that needs one
  // sets it on the returned value before it is moved into makeTab(). The lambdas hold this, so
  // they must not be called after the fixture is gone.
  SettingsHooks hooks() {
    SettingsHooks h;
    h.account = account.get();
    h.storage = &library.storage();
    h.protectedStore = &store;
    h.shown = [this] { return home.shown; };
    h.themeMode = [this] { return home.themeMode; };
    h.accent = [this] { return home.accent; };
    h.editUnlocked = [this] { return home.editUnlocked; };
    h.adminUnlocked = [this] { return home.adminUnlocked; };
    h.busy = [this] { return home.busy; };
    h.installing = [this] { return home.installing; };
    h.auditRunning = [this] { return home.auditRunning; };
    h.auditPercent = [this] { return home.auditPercent; };
    h.auditMessage = [this] { return home.auditMessage; };
    // Only notes the choice and does not rebuild, so a new selection that shows up is the tab's
    // own doing.
    h.setTheme = [this](ui::ThemeMode mode) {
      home.themeCalls.push_back(mode);
      home.themeMode = mode;
    };
    h.setAccent = [this](const QString& name) {
      home.accentCalls.push_back(name);
      home.accent = name;
    };
    // Answers inside the call unless deferred. A grant does not set editUnlocked; a test that
    // wants Edit Mode open sets it itself.
    h.authorize = [this](std::function<void(bool)> done) {
      ++home.authorizeCalls;
      if (home.deferAuthorize)
        home.pendingAuthorize.push_back(std::move(done));
      else
        done(home.grantEdit);
    };
    h.lockEdit = [this] {
      ++home.lockEditCalls;
      home.editUnlocked = false;
      rebuild();
    };
    h.adminAccess = [this] { ++home.adminAccessCalls; };
    h.lockAdmin = [this] {
      ++home.lockAdminCalls;
      home.adminUnlocked = false;
      rebuild();
    };
    // Drops the flag without counting as a press of the lock button, so lockEditCalls stays as it
    // was.
    h.clearEditUnlocked = [this] {
      home.editUnlocked = false;
      rebuild();
    };
    h.logout = [this] { ++home.logoutCalls; };
    h.sessionEnded = [this] { ++home.sessionsEnded; };
    return h;
  }

  // screen becomes the owner. A second call only points tab at the new one, and the earlier tab
  // stays in the layout until the test deletes it.
  SettingsTab& makeTab(SettingsHooks h) {
    tab = new SettingsTab(std::move(h), screen.get());
    screen->layout()->addWidget(tab);
    // Without this, isVisible() would be false for every child.
    screen->show();
    return *tab;
  }
  SettingsTab& makeTab() { return makeTab(hooks()); }
  void rebuild() {
    // A hook may be called when no tab has been made or after it was let go.
    if (tab) tab->rebuild();
  }

  // Waits for the background work the tab started and the answers it posted.
  // An answer may start the next step's work, so this goes on until a round
  // of events starts nothing new.
  static void settle() {
    // Returns after 100 rounds even if work is still going on, so an endless chain shows up in the
    // test's own checks and not as a hang.
    for (int round = 0; round < 100; ++round) {
      ui::Background::waitForIdle(10000);
      QApplication::processEvents();
      QApplication::processEvents();
      if (ui::Background::activeCount() == 0) {
        // One more pass, since an event handled here may start new work; only a count that is
        // still zero afterwards ends the wait.
        QApplication::processEvents();
        if (ui::Background::activeCount() == 0) return;
      }
    }
  }
  std::vector<QString> notices() { return drainNotices(screen.get()); }

  static peers::Fault on(const std::string& method, const std::string& path, int status,
                         std::optional<std::string> body = std::nullopt) {
    peers::Fault fault;
    fault.method = method;
    fault.path = path;
    fault.status = status;
    // The type is set only along with a body, and a caller that sends something other than JSON
    // has to change it afterwards.
    if (body) {
      fault.body = body;
      fault.contentType = "application/json";
    }
    return fault;
  }

  // Members are destroyed in reverse order, so screen and its tab would go before the account,
  // store and library that the hooks point to, even if TearDown() had not already released them.
  LibraryFixture library;
  peers::MemoryProtectedStringStore store;
  std::unique_ptr<AccountService> account;
  std::unique_ptr<QWidget> screen;
  // Not owned here: screen deletes it.
  SettingsTab* tab = nullptr;
  HomeState home;
};

}  // namespace hvl::test
