#pragma once

#include "tests/support/qt_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/accounts/account_service.h"
#include "app/accounts/offline_auth.h"
#include "app/publication/nas_library.h"
#include "app/shell/home.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/message_bar.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/shell/home/home_probe.h"
#include "tests/support/library_fixture.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/test_clock.h"

namespace hvl::test {

// Every message the screen's bar has shown or queued, oldest first.
inline std::vector<QString> drainNotices(QWidget* screen) {
  std::vector<QString> texts;
  auto* queue = ui::MessageBarQueue::of(screen);
  while (queue->isShowing()) {
    texts.push_back(queue->currentText());
    queue->dismissCurrent();
  }
  return texts;
}

// The Library tab lists `count` entries (with an empty search: all of them).
inline bool listsEntries(QWidget& home, size_t count) {
  auto* line = home.findChild<QLabel*>(QStringLiteral("libraryCount"));
  return line && line->text() == QString::number(count) + QStringLiteral(" library entries - Local search only");
}

// Types into the Library tab's search field.
inline void typeSearch(QWidget& home, const QString& text) {
  home.findChild<QLineEdit*>(QStringLiteral("librarySearch"))->setText(text);
  QApplication::processEvents();
}

// A library, the authentication service of the NAS stand-in over real HTTPS,
// an account and a home screen on them. Timers run in milliseconds where the
// screen would count seconds.
class HomeFixture : public ::testing::Test, protected StandinFixture {
 protected:
  static constexpr const char* kAddress = "https://auth.hvl.test/";

  void SetUp() override {
    peers::AuthConfig config;
    config.editLifetimeSeconds = 37;
    config.adminLifetimeSeconds = 41;
    addAuth(config);
    auth->addAccount("alice", "alice-pass", true);
    start({"auth.hvl.test"});
    AccountService::Timeouts timeouts;
    timeouts.request = 5 * kMicrosPerSecond;
    account = std::make_unique<AccountService>(timeouts);
    nas = std::make_unique<NasLibrary>(std::make_unique<PlantStorage>());

    HomeEnvironment environment;
    environment.unlockWindow = [](int seconds) { return std::chrono::milliseconds(seconds * 5); };
    environment.sessionRecheck = std::chrono::hours(1);
    environment.vaultStore = &vaultStore;
    environment.vaultClock = vaultClock;
    Home::setEnvironment(environment);
  }

  void TearDown() override {
    home.reset();
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
    Home::setEnvironment({});
    shutDown();
  }

  // An online session of alice; with `enrol`, the login screen's offline
  // enrolment of it too.
  void signIn(bool enrol = true) {
    account->login(kAddress, "alice", "alice-pass", AccountService::deviceText());
    if (enrol) OfflineAuthVault(vaultStore, systemClock()).enrollLogin("alice-pass", kAddress, "alice");
  }
  // An offline session of alice, enrolled with a login and an Edit Mode password.
  void signInOffline(const char* editPassword = "offline-edit") {
    OfflineAuthVault vault(vaultStore, systemClock());
    vault.enrollLogin("alice-pass", kAddress, "alice");
    vault.enrollEdit(editPassword, kAddress, "alice");
    account->startOfflineSession(kAddress, "alice");
  }

  Home& makeHome() {
    home = std::make_unique<Home>(
        library.storage(), ThemeMode::system, [this](ThemeMode mode) { themesSet.push_back(mode); }, "Green",
        [this](std::string name) { accentsSet.push_back(std::move(name)); }, *account,
        [this] {
          ++sessionsEnded;
          if (dropOnSessionEnd) home.reset();  // as the root view does
        },
        *nas);
    home->resize(1000, 760);
    return *home;
  }

  // authorize() as a value: none until the gate has answered.
  std::optional<bool> authorizeNow(bool forcePassword = false) {
    std::optional<bool> result;
    HomeProbe(*home).gates().authorize([&result](bool granted) { result = granted; }, forcePassword);
    waitUntil([&] { return result.has_value(); });
    return result;
  }

  static peers::Fault on(const std::string& method, const std::string& path, int status) {
    peers::Fault fault;
    fault.method = method;
    fault.path = path;
    fault.status = status;
    return fault;
  }

  const Clock* vaultClock = nullptr;
  LibraryFixture library;
  peers::MemoryProtectedStringStore vaultStore;
  std::unique_ptr<AccountService> account;
  std::unique_ptr<NasLibrary> nas;
  std::unique_ptr<Home> home;
  int sessionsEnded = 0;
  bool dropOnSessionEnd = false;
  // What the screen handed the root view's appearance setters.
  std::vector<ThemeMode> themesSet;
  std::vector<std::string> accentsSet;
};

}  // namespace hvl::test
