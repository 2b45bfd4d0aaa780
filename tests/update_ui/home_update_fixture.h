#pragma once

// A signed-in home screen over the stand-in's update service, for the tests
// that drive the Settings tab's update controls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/accounts/account_service.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/base/errors.h"
#include "app/base/time.h"
#include "app/publication/nas_library.h"
#include "app/shell/home.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/message_bar.h"
#include "app/update/application_update_coordinator.h"
#include "app/update/application_update_session.h"
#include "app/update/managed_installation.h"
#include "app/update/ui/install_screens.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/peers/update_service.h"
#include "tests/shell/home/home_probe.h"
#include "tests/support/library_fixture.h"
#include "tests/support/qt_helpers.h"
#include "tests/support/standin_fixture.h"
#include "tests/update/managed_root.h"

namespace hvl::test {

// What the shutdown asked of the handoff; `prepare` holds until the test has
// looked at the screen.
struct RecordedHandoff {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<bool> preparing{false}, proceed{false}, refuse{false};

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::shared_ptr<InstallHandoff> make() {
    auto handoff = std::make_shared<InstallHandoff>();
    auto released = std::make_shared<bool>(false);
    handoff->prepare = [this](const std::function<bool()>& authorized) {
      record(authorized() ? "prepare" : "prepare unauthorized");
      preparing = true;
      while (!proceed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (refuse) throw StateError("Updater readiness timed out.");
    };
    handoff->release = [this, released](const std::function<bool()>& closed, const std::function<bool()>&) {
      record(closed() ? "release with the library closed" : "release with the library open");
      *released = true;
    };
    handoff->cancel = [this] { record("cancel"); };
    handoff->released = [released] { return *released; };
    return handoff;
  }
};

class HomeUpdateFixture : public ::testing::Test, protected StandinFixture {
 protected:
  void SetUp() override {
    addAuth().addAccount("alice", "alice-pass", true);
    updates = std::make_unique<peers::UpdateService>(*server, *auth);
    // A few MiB, so work on the package that blocks the UI thread shows in time.
    release.package = std::make_shared<std::string>(4 * 1048576 + 3, 'r');
    updates->publish(release);
    updates->publishTransition(release, "0.4.8+46");
    start();
    AuthConnectionVault(vaultStore).save(SavedAuthConnection("https://auth.hvl.test/", "home-id", "home-secret"));
    AccountService::Timeouts timeouts;
    timeouts.request = 5 * kMicrosPerSecond;
    account = std::make_unique<AccountService>(timeouts);
    account->login("https://auth.hvl.test/", "alice", "alice-pass", AccountService::deviceText());
    nas = std::make_unique<NasLibrary>(std::make_unique<PlantStorage>());

    environment.sessionRecheck = std::chrono::hours(1);
    environment.vaultStore = &vaultStore;
    environment.managedRoot = managed.root;
    environment.exitProcess = [this](int code) { exits.push_back(code); };
    environment.installHandoff = [this](const UpdateOwnership&) {
      ++handoffsMade;
      return handoff.make();
    };
    Home::setEnvironment(environment);
  }
  void TearDown() override {
    handoff.proceed = true;
    home.reset();
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
    Home::setEnvironment({});
    shutDown();
  }

  Home& makeHome() {
    home = std::make_unique<Home>(
        library.storage(), ThemeMode::system, [](ThemeMode) {}, "Green", [](std::string) {}, *account, [] {}, *nas);
    home->resize(1000, 760);
    home->show();
    return *home;
  }

  // The session's coordinator, connected and idle after its start-up check.
  std::shared_ptr<ApplicationUpdateCoordinator> connected(Home& h) {
    std::shared_ptr<ApplicationUpdateCoordinator> c;
    EXPECT_TRUE(waitUntil([&] { return (c = HomeProbe(h).updates()->coordinator()) != nullptr; }));
    if (c) {
      EXPECT_TRUE(waitUntil([&] { return !c->busy() && c->state() != ApplicationUpdateState::idle; }));
    }
    return c;
  }

  // The session's coordinator with the release on offer.
  std::shared_ptr<ApplicationUpdateCoordinator> available(Home& h) {
    std::shared_ptr<ApplicationUpdateCoordinator> c = connected(h);
    if (!c) return c;
    // The start-up check may have found it; otherwise this one does.
    EXPECT_TRUE(waitUntil([&] {
      if (!c->busy() && c->state() != ApplicationUpdateState::updateAvailable) c->checkForUpdates();
      return !c->busy() && c->state() == ApplicationUpdateState::updateAvailable;
    }));
    return c;
  }

  // The session's coordinator with a prepared installation of the release.
  std::shared_ptr<ApplicationUpdateCoordinator> prepared(Home& h) {
    std::shared_ptr<ApplicationUpdateCoordinator> c = available(h);
    if (!c) return c;
    bool done = false;
    c->downloadUpdate([&] { done = true; });
    EXPECT_TRUE(waitUntil([&] { return done; }, 30000));
    EXPECT_EQ(c->state(), ApplicationUpdateState::downloaded) << c->message().value_or("");
    done = false;
    c->prepareWindowsInstallation([&](auto, std::exception_ptr) { done = true; });
    EXPECT_TRUE(waitUntil([&] { return done; }, 30000));
    EXPECT_TRUE(c->preparedInstallation());
    return c;
  }

  // The notices shown since the start, but the start-up check's news; read
  // by dismissing them.
  static std::vector<std::string> notices(Home& h) {
    std::vector<std::string> shown;
    for (auto* bar = ui::MessageBarQueue::of(&h); bar->isShowing(); bar->dismissCurrent())
      if (bar->currentText() != "An application update is available. Open Settings to review it.")
        shown.push_back(bar->currentText().toStdString());
    return shown;
  }

  LibraryFixture library;
  TempDir dir;
  ManagedRootFixture managed{dir.path()};
  peers::UpdateRelease release;
  std::unique_ptr<peers::UpdateService> updates;
  peers::MemoryProtectedStringStore vaultStore;
  std::unique_ptr<AccountService> account;
  std::unique_ptr<NasLibrary> nas;
  std::unique_ptr<Home> home;
  HomeEnvironment environment;
  RecordedHandoff handoff;
  int handoffsMade = 0;
  std::vector<int> exits;
};

// How long a click may leave the window without an answer. Sanitizer builds
// run everything a few times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr qint64 kUnansweredBoundMs = 300;
#else
inline constexpr qint64 kUnansweredBoundMs = 100;
#endif

// The longest time the UI thread went without running its event loop while
// this lived: a timer ticks every few milliseconds and the widest gap between
// ticks is kept.
class EventLoopPing {
 public:
  EventLoopPing() {
    _clock.start();
    _timer.setInterval(2);
    QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
    _timer.start();
  }
  // Counts the time since the last tick too, so a block that is still going on shows.
  qint64 widestGapMs() {
    tick();
    return _widest;
  }

 private:
  void tick() {
    const qint64 now = _clock.elapsed();
    _widest = std::max(_widest, now - _last);
    _last = now;
  }

  QElapsedTimer _clock;
  QTimer _timer;
  qint64 _last = 0;
  qint64 _widest = 0;
};

}  // namespace hvl::test
