/*
 * Runs the whole start-up road against a temporary home folder and checks which screen ends up as
 * the window's central widget. A good start puts the root view there at once and fills
 * startedLibrary() later, from a worker, so the tests wait for it by turning the event loop. A
 * failed start puts the recovery screen there, leaves startedLibrary() null and writes a
 * diagnostic file to the support folder. The started library is process-wide state, so each run
 * has to be reset before the next one begins.
 */
#include <gtest/gtest.h>

#include <QMainWindow>

#include <cstdlib>

#include "app/accounts/ui/login_screen.h"
#include "app/core/storage.h"
#include "app/platform/debug.h"
#include "app/platform/file_lock.h"
#include "app/platform/fs.h"
#include "app/publication/nas_library.h"
#include "app/shell/home.h"
#include "app/shell/startup_recovery_blocked_app.h"
#include "app/shell/startup_road.h"
#include "app/shell/talvin_app.h"
#include "app/ui/background.h"
#include "edition_constants.h"
#include "tests/shell/root/root_fixture.h"
#include "tests/support/qt_helpers.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

// Gives each test its own home folder and a window that is already shown. The workspace folder is
// not created here, so a test that adds nothing gets a first start.
class StartupRoadTest : public ::testing::Test {
 protected:
  StartupRoadTest() {
    // The assets of the build's installation.
    ::setenv("HVL_ASSETS_DIR", (fs::path(HVL_TEST_BINARY_DIR) / "bin" / "data" / "assets").c_str(), 1);
    fs::create_directories(home.supportFolder());
    // Shown as the runner shows it: the library opens once the first frame is drawn.
    window->show();
  }
  // The order matters: the window and its screens go first, then the worker finishes and its
  // posted results are delivered, and only then is the started library dropped. The temporary home
  // outlives all this, because members are destroyed after the destructor's body.
  ~StartupRoadTest() override {
    window.reset();
    ui::Background::waitForIdle();
    QCoreApplication::processEvents();
    resetStartupForTesting();
    ::unsetenv("HVL_ASSETS_DIR");
  }
  fs::path workspace() const { return home.supportFolder() / "HVL_ProductionWorkspace"; }

  test::TempHome home;
  std::unique_ptr<QMainWindow> window = std::make_unique<QMainWindow>();
};

TEST_F(StartupRoadTest, FirstStartOpensANewLibraryAndShowsTheRootView) {
  const std::string option = "--hvl-guarded-health-session=0123456789abcdef0123456789abcdef";
  // Not run from the managed installation: the option starts the screens.
  runStartupRoad(*window, {option});
  auto* root = qobject_cast<TalvinApp*>(window->centralWidget());
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(test::waitUntil([] { return startedLibrary() != nullptr; }));
  EXPECT_TRUE(root->libraryReady());
  EXPECT_TRUE(startedLibrary()->storage().databaseOpen());
  EXPECT_EQ(startedLibrary()->storage().root(), workspace() / "TVN_X12_X21B11_persistent");
  // A successful start also moves the process's temporary folder into the workspace.
  EXPECT_EQ(platform::systemTemporaryFolder(), workspace());
  EXPECT_TRUE(platform::isAbsent(home.supportFolder() / "HVL_StartupDiagnostic.txt"));
}

TEST_F(StartupRoadTest, AFailedStartShowsTheRecoveryScreenAndWritesTheDiagnostic) {
  // A marker with foreign content makes the workspace unacceptable before any library is opened.
  fs::create_directories(workspace());
  test::writeFile(workspace() / "HVL_WORKSPACE.txt", "SOMETHING_ELSE");
  std::vector<std::string> lines;
  // The sink writes into a local vector, so the previous sink is put back right after the start.
  auto previous = platform::setDebugSink([&](std::string_view line) { lines.emplace_back(line); });
  runStartupRoad(*window, {});
  platform::setDebugSink(previous);
  // No waiting is needed here: the marker is refused before runStartupRoad returns, unlike a
  // damaged database, which is found later by the worker.
  auto* blocked = qobject_cast<StartupRecoveryBlockedApp*>(window->centralWidget());
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(startedLibrary(), nullptr);
  // The refused marker has to keep its content; a failed start must not claim the workspace by
  // rewriting it.
  EXPECT_EQ(test::readFile(workspace() / "HVL_WORKSPACE.txt"), "SOMETHING_ELSE");
  const std::string diagnostic = test::readFile(home.supportFolder() / "HVL_StartupDiagnostic.txt");
  EXPECT_NE(diagnostic.find("\nType: StateError\nRelease candidate workspace marker differs.\n"), std::string::npos);
  EXPECT_EQ(lines, (std::vector<std::string>{"HVL_V048_STARTUP_ERROR: StateError",
                                             "HVL_V048_STARTUP_DETAIL: Release candidate workspace marker differs."}));
  // Nothing was opened, so nothing holds the library or its lock.
  EXPECT_FALSE(NasLibrary::workspaceLockHeld());
}

// The library is opened and checked on a worker: the login screen shows at
// once, and a session started meanwhile waits without the library.
TEST_F(StartupRoadTest, TheWindowShowsBeforeTheLibraryIsCheckedAndASessionWaitsForIt) {
  runStartupRoad(*window, {});
  auto* root = qobject_cast<TalvinApp*>(window->centralWidget());
  ASSERT_NE(root, nullptr);
  // The test does not turn the event loop itself until waitUntil below, so these checks see the
  // state before the library has arrived.
  EXPECT_NE(qobject_cast<LoginScreen*>(root->currentScreen()), nullptr);
  EXPECT_FALSE(root->libraryReady());
  EXPECT_EQ(startedLibrary(), nullptr);
  root->account().startOfflineSession("https://auth.hvl.test/", "ada");
  root->sessionChanged();
  EXPECT_EQ(root->currentScreen()->objectName(), "checkingLibrary");
  EXPECT_FALSE(root->libraryReady());

  ASSERT_TRUE(test::waitUntil([&] { return qobject_cast<Home*>(root->currentScreen()) != nullptr; }));
  ASSERT_NE(startedLibrary(), nullptr);
  // The root view must use the very storage that start-up opened, not a second one on the same
  // files.
  EXPECT_EQ(&root->storage(), &startedLibrary()->storage());
}

TEST_F(StartupRoadTest, ADamagedLibraryReachesTheRecoveryScreenAndNeverTheSession) {
  runStartupRoad(*window, {});
  ASSERT_TRUE(test::waitUntil([] { return startedLibrary() != nullptr; }));
  // The path is built while the library is still open, because startedLibrary() is null after the
  // reset.
  const fs::path database = startedLibrary()->storage().root() / "plants.sqlite";
  window.reset();
  ui::Background::waitForIdle();
  resetStartupForTesting();
  // The first run is closed by now, so nothing else writes to the file. 4096 bytes of 'x' carry no
  // SQLite header, so the file cannot pass as a database.
  test::writeFile(database, std::string(4096, 'x'));

  window = std::make_unique<QMainWindow>();
  window->show();
  runStartupRoad(*window, {});
  auto* root = qobject_cast<TalvinApp*>(window->centralWidget());
  ASSERT_NE(root, nullptr);
  std::vector<QString> screens;
  // Connected after the login screen was set, so the list holds only the screens that follow it.
  QObject::connect(root, &TalvinApp::screenChanged,
                   [&](QWidget* screen) { screens.push_back(screen->metaObject()->className()); });
  root->account().startOfflineSession("https://auth.hvl.test/", "ada");
  root->sessionChanged();

  ASSERT_TRUE(
      test::waitUntil([&] { return qobject_cast<StartupRecoveryBlockedApp*>(window->centralWidget()) != nullptr; }));
  EXPECT_EQ(startedLibrary(), nullptr);
  // The one QLabel is the screen that tells the session to wait. Had the session been let in, Home
  // would have added a second entry.
  EXPECT_EQ(screens, std::vector<QString>{"QLabel"});
  EXPECT_NE(test::readFile(home.supportFolder() / "HVL_StartupDiagnostic.txt")
                .find("Library database failed its integrity check."),
            std::string::npos);
  EXPECT_FALSE(NasLibrary::workspaceLockHeld());
  // The damaged file is left byte for byte as it was found, for recovery.
  EXPECT_EQ(test::readFile(database), std::string(4096, 'x'));
}

TEST_F(StartupRoadTest, ALibraryLockedByAnotherProcessStopsTheStart) {
  runStartupRoad(*window, {});
  ASSERT_TRUE(test::waitUntil([] { return startedLibrary() != nullptr; }));
  window.reset();
  resetStartupForTesting();
  // The first run's lock is gone; another holder takes it now.
  auto other = platform::FileLock::tryAcquire(workspace() / "HVL_V048.lock");
  // Getting the lock proves that the reset released it. Keeping `other` alive for the rest of the
  // test is what makes the second start fail.
  ASSERT_NE(other, nullptr);
  auto second = std::make_unique<QMainWindow>();
  second->show();
  runStartupRoad(*second, {});
  EXPECT_TRUE(
      test::waitUntil([&] { return qobject_cast<StartupRecoveryBlockedApp*>(second->centralWidget()) != nullptr; }));
  EXPECT_NE(test::readFile(home.supportFolder() / "HVL_StartupDiagnostic.txt").find("Type: FileSystemException"),
            std::string::npos);
}

}  // namespace
}  // namespace hvl
