/*
 * Drives the root view directly, without the start-up road, both with a library already open and
 * with one that arrives later. A session is started or cleared on the account and then announced
 * with sessionChanged(), which picks the screen: login, waiting or Home. Stored settings are read
 * and written in the background, so the tests wait before they look at the result.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include "app/accounts/ui/login_screen.h"
#include "app/core/storage.h"
#include "app/shell/home.h"
#include "app/shell/talvin_app.h"
#include "app/ui/background.h"
#include "tests/shell/root/root_fixture.h"

namespace hvl {
namespace {

// Theme names are case-sensitive, and an unknown or missing one gives the system theme. For the
// accent, "green" and a missing value both give "Green".
TEST(TalvinAppSettings, ReadsOnlyExactNames) {
  EXPECT_EQ(TalvinApp::themeFromSetting("dark"), ui::ThemeMode::dark);
  EXPECT_EQ(TalvinApp::themeFromSetting("light"), ui::ThemeMode::light);
  EXPECT_EQ(TalvinApp::themeFromSetting("DARK"), ui::ThemeMode::system);
  EXPECT_EQ(TalvinApp::themeFromSetting(std::nullopt), ui::ThemeMode::system);
  EXPECT_EQ(TalvinApp::accentFromSetting("Teal"), "Teal");
  EXPECT_EQ(TalvinApp::accentFromSetting("green"), "Green");
  EXPECT_EQ(TalvinApp::accentFromSetting(std::nullopt), "Green");
}

TEST(TalvinApp, AppliesStoredAppearanceAndStoresChanges) {
  test::OpenedLibrary opened;
  PlantStorage& store = opened.nas->storage();
  store.putSetting("theme", "DARK");
  store.putSetting("accent", "Purple");
  auto app = std::make_unique<TalvinApp>(*opened.nas);
  // The settings arrive after construction, and the accent changing to "Purple" is the sign that
  // they did. "DARK" is no exact name, so the theme stays at system.
  ASSERT_TRUE(test::waitUntil([&] { return app->accent() == "Purple"; }));
  EXPECT_EQ(app->themeMode(), ui::ThemeMode::system);

  // "Magenta" is refused, so both the shown and the stored accent remain "Purple".
  app->setAccent("Magenta");
  app->setTheme(ui::ThemeMode::dark);
  EXPECT_EQ(app->accent(), "Purple");
  EXPECT_EQ(app->themeMode(), ui::ThemeMode::dark);
  // Changes are stored on a worker, so the store may be read only once that is idle.
  ASSERT_TRUE(ui::Background::waitForIdle());
  QCoreApplication::processEvents();
  EXPECT_EQ(store.setting("theme"), "dark");
  EXPECT_EQ(store.setting("accent"), "Purple");
  app->setAccent("Amber");
  ASSERT_TRUE(ui::Background::waitForIdle());
  EXPECT_EQ(store.setting("accent"), "Amber");
}

TEST(TalvinApp, ShowsLoginUntilASessionExistsAndRebuildsPerSession) {
  test::OpenedLibrary opened;
  TalvinApp app(*opened.nas);
  EXPECT_NE(qobject_cast<LoginScreen*>(app.currentScreen()), nullptr);
  // The generation goes up with each announced session change: 0 at the start, 1 after the
  // sign-in, 2 after the sign-out.
  EXPECT_EQ(app.generation(), 0);

  app.account().startOfflineSession("https://auth.hvl.test/", "ada");
  app.sessionChanged();
  EXPECT_EQ(app.generation(), 1);
  ASSERT_NE(app.currentScreen(), nullptr);
  EXPECT_NE(qobject_cast<Home*>(app.currentScreen()), nullptr);
  QWidget* first = app.currentScreen();

  app.account().clearLocalSession();
  app.sessionChanged();
  EXPECT_EQ(app.generation(), 2);
  EXPECT_NE(qobject_cast<LoginScreen*>(app.currentScreen()), nullptr);
  // `first` is only compared as an address, so it does not matter whether that screen still
  // exists.
  EXPECT_NE(app.currentScreen(), first);
  ui::Background::waitForIdle();
  QCoreApplication::processEvents();
}

TEST(TalvinApp, AnOpeningLibraryKeepsTheLoginScreenAndAWaitingSessionGoesOn) {
  test::OpenedLibrary opened;
  opened.nas->storage().putSetting("accent", "Purple");
  {
    TalvinApp app(TalvinApp::Opening{});
    QWidget* login = app.currentScreen();
    ASSERT_NE(qobject_cast<LoginScreen*>(login), nullptr);
    EXPECT_FALSE(app.libraryReady());
    EXPECT_THROW(app.storage(), StateError);
    app.libraryOpened(*opened.nas);
    // The same widget must stay, not merely another login screen, so that a user who is typing is
    // not interrupted.
    EXPECT_EQ(app.currentScreen(), login);
    ASSERT_TRUE(test::waitUntil([&] { return app.accent() == "Purple"; }));
  }
  TalvinApp app(TalvinApp::Opening{});
  app.account().startOfflineSession("https://auth.hvl.test/", "ada");
  app.sessionChanged();
  EXPECT_EQ(app.currentScreen()->objectName(), "checkingLibrary");
  app.libraryOpened(*opened.nas);
  EXPECT_NE(qobject_cast<Home*>(app.currentScreen()), nullptr);
  // The library's arrival moves the waiting session on to Home without counting as a new session.
  EXPECT_EQ(app.generation(), 1);
  ui::Background::waitForIdle();
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace hvl
