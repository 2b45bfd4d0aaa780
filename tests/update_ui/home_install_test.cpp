// The install action on a real home screen: signed in online over the
// stand-in, the session's coordinator checks, downloads and prepares a signed
// release, and the Settings tab's Install Update button goes through the
// confirmation to the progress page and the ordered shutdown. The handoff is
// a recording one: this process is not the managed installation's program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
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
namespace {

namespace fs = std::filesystem;

struct InstallCase {
  const char* name;
  ui::DialogAnswer answer;
  bool handoffRefuses;
  bool exits;          // the process ends with 0
  const char* notice;  // the bar's text afterwards, or ""
  std::vector<std::string> handoffCalls;
};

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

class HomeInstall : public ::testing::TestWithParam<InstallCase>, protected StandinFixture {
 protected:
  void SetUp() override {
    addAuth().addAccount("alice", "alice-pass", true);
    updates = std::make_unique<peers::UpdateService>(*server, *auth);
    release.package = std::make_shared<std::string>(1048576 + 3, 'r');
    updates->publish(release);
    updates->publishTransition(release, "0.4.8+46");
    start();
    AuthConnectionVault(vaultStore).save(SavedAuthConnection("https://auth.hvl.test/", "home-id", "home-secret"));
    AccountService::Timeouts timeouts;
    timeouts.request = 5 * kMicrosPerSecond;
    account = std::make_unique<AccountService>(timeouts);
    account->login("https://auth.hvl.test/", "alice", "alice-pass", AccountService::deviceText());
    nas = std::make_unique<NasLibrary>(std::make_unique<PlantStorage>());

    HomeEnvironment environment;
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

  // The session's coordinator with a prepared installation of the release.
  std::shared_ptr<ApplicationUpdateCoordinator> prepared(Home& h) {
    std::shared_ptr<ApplicationUpdateCoordinator> c;
    EXPECT_TRUE(waitUntil([&] { return (c = HomeProbe(h).updates()->coordinator()) != nullptr; }));
    if (!c) return c;
    // The start-up check may come first; otherwise this one finds the release.
    EXPECT_TRUE(waitUntil([&] {
      if (!c->busy() && c->state() != ApplicationUpdateState::updateAvailable) c->checkForUpdates();
      return !c->busy() && c->state() == ApplicationUpdateState::updateAvailable;
    }));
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

  LibraryFixture library;
  TempDir dir;
  ManagedRootFixture managed{dir.path()};
  peers::UpdateRelease release;
  std::unique_ptr<peers::UpdateService> updates;
  peers::MemoryProtectedStringStore vaultStore;
  std::unique_ptr<AccountService> account;
  std::unique_ptr<NasLibrary> nas;
  std::unique_ptr<Home> home;
  RecordedHandoff handoff;
  int handoffsMade = 0;
  std::vector<int> exits;
};

TEST_P(HomeInstall, TheInstallButtonGoesThroughTheConfirmationAndTheShutdown) {
  const InstallCase& c = GetParam();
  handoff.refuse = c.handoffRefuses;
  Home& h = makeHome();
  ASSERT_TRUE(prepared(h));

  h.findChild<QToolButton*>("navSettings")->click();
  QApplication::processEvents();
  auto* install = h.findChild<QPushButton*>("installUpdateButton");
  ASSERT_NE(install, nullptr);
  ASSERT_TRUE(waitUntil([&] { return install->isVisibleTo(&h) && install->isEnabled(); }));

  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(c.answer);
  QTest::mouseClick(install, Qt::LeftButton);
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Install Application Update?");

  if (!c.handoffCalls.empty()) {
    // While the handoff is awaited the progress page stands in front.
    ASSERT_TRUE(waitUntil([&] { return handoff.preparing.load(); }, 30000));
    EXPECT_NE(qobject_cast<InstallProgressPage*>(h.currentPage()), nullptr);
    EXPECT_TRUE(HomeProbe(h).flags().installing);
    EXPECT_TRUE(library.storage().databaseOpen());
    // The transition evidence was fetched and staged before the handoff.
    EXPECT_EQ(readFile(managed.root / "package.zip"), *release.package);
    handoff.proceed = true;
  }
  ASSERT_TRUE(waitUntil([&] { return c.exits ? !exits.empty() : !HomeProbe(h).flags().installing; }, 30000));
  ui::Background::waitForIdle(10000);
  QApplication::processEvents();

  EXPECT_EQ(exits, c.exits ? std::vector<int>{0} : std::vector<int>{});
  {
    std::lock_guard lock(handoff.mutex);
    EXPECT_EQ(handoff.calls, c.handoffCalls);
  }
  EXPECT_EQ(handoffsMade, c.handoffCalls.empty() ? 0 : 1);
  EXPECT_EQ(library.storage().databaseOpen(), !c.exits);
  if (!c.exits) {
    EXPECT_EQ(qobject_cast<InstallProgressPage*>(h.currentPage()), nullptr);
    EXPECT_FALSE(HomeProbe(h).flags().installing);
    // Besides the start-up check's news, only the outcome's notice.
    std::vector<std::string> notices;
    for (auto* bar = ui::MessageBarQueue::of(&h); bar->isShowing(); bar->dismissCurrent())
      if (bar->currentText() != "An application update is available. Open Settings to review it.")
        notices.push_back(bar->currentText().toStdString());
    EXPECT_EQ(notices, *c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, HomeInstall,
                         ::testing::Values(InstallCase{"install",
                                                       ui::DialogAnswer::accept(),
                                                       false,
                                                       true,
                                                       "",
                                                       {"prepare", "release with the library closed"}},
                                           InstallCase{"cancelled", ui::DialogAnswer::cancel(), false, false, "", {}},
                                           InstallCase{"handoffRefuses",
                                                       ui::DialogAnswer::accept(),
                                                       true,
                                                       false,
                                                       "Installation status: rejected",
                                                       {"prepare", "cancel"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hvl::test
