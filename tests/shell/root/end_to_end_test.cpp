#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/accounts/ui/login_screen.h"
#include "app/core/storage.h"
#include "app/core/ui/editor_text_field.h"
#include "app/core/ui/plant_editor.h"
#include "app/shell/home.h"
#include "app/shell/talvin_app.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/segmented_control.h"
#include "app/ui/theme.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/shell/root/root_fixture.h"
#include "tests/support/standin_fixture.h"

namespace hvl {
namespace {

// The login screen's first connection and sign-in of the demo user; the
// home screen that follows, none when it did not come.
Home* connectAndSignIn(TalvinApp& app) {
  auto* login = qobject_cast<LoginScreen*>(app.currentScreen());
  if (!login || !test::waitUntil([&] { return !login->loading(); })) return nullptr;
  login->findChild<QLineEdit*>("clientIdField")->setText("demo-client.access");
  login->findChild<QLineEdit*>("clientSecretField")->setText("demo-client-secret");
  login->findChild<QPushButton*>("verifyButton")->click();
  if (!test::waitUntil([&] { return login->saved().has_value(); })) return nullptr;
  login->findChild<QLineEdit*>("usernameField")->setText("demo");
  login->findChild<QLineEdit*>("passwordField")->setText("demo-password");
  login->findChild<QPushButton*>("loginButton")->click();
  test::waitUntil([&] { return qobject_cast<Home*>(app.currentScreen()) != nullptr; });
  return qobject_cast<Home*>(app.currentScreen());
}

// The authentication service with the demo account and Access values the
// login screen is given.
struct DemoStandin : test::StandinFixture {
  DemoStandin() {
    peers::AuthConfig config;
    config.accessClientId = "demo-client.access";
    config.accessClientSecret = "demo-client-secret";
    addAuth(config).addAccount("demo", "demo-password");
    start({"auth.hvl.test"});
  }
};

// A library opened as at start-up, the demo stand-in and an in-memory
// protected store that the home screen's vault uses too.
class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() {
    HomeEnvironment environment;
    environment.vaultStore = &store;
    Home::setEnvironment(environment);
  }
  ~EndToEnd() override { finish(); }
  // Ends the session's services; what is on disk stays readable.
  void finish() {
    Home::setEnvironment({});
    standin.shutDown();
  }

  test::OpenedLibrary opened;
  DemoStandin standin;
  peers::MemoryProtectedStringStore store;
};

// A user's first session: connect, sign in, add an entry, see it listed.
TEST_F(EndToEnd, FirstSessionConnectsSignsInAndAddsAnEntry) {
  {
    TalvinApp app(*opened.nas, nullptr, &store);
    app.resize(1100, 800);
    app.show();
    Home* home = connectAndSignIn(app);
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(app.generation(), 1);

    ui::DialogSeam seam;
    ui::DialogSeam::answerNext(ui::DialogAnswer::text("edit-password"));
    ui::DialogSeam::answerNext(
        ui::DialogAnswer::act([](QDialog& d) { d.findChild<QPushButton*>("entryKindPlant")->click(); }));
    home->findChild<QToolButton*>("libraryAddButton")->click();
    QWidget* manual = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
      manual = home->findChild<QWidget*>("manualEntryCard");
      return manual && manual->isVisible();
    }));
    QTest::mouseClick(manual, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return qobject_cast<PlantEditor*>(home->currentPage()) != nullptr; }));
    auto* editor = qobject_cast<PlantEditor*>(home->currentPage());
    editor->field(2)->setText("Acer rubrum");
    editor->field(4)->setText("Red maple");
    editor->findChild<QAbstractButton*>("editorSaveEntry")->click();
    ASSERT_TRUE(test::waitUntil([&] {
      auto* count = home->findChild<QLabel*>("libraryCount");
      return home->currentPage() == nullptr && count && count->text() == "1 library entries - Local search only";
    }));
    // Back from the add view, the list shows the new entry.
    home->findChild<QToolButton*>("backButton")->click();
    QLabel* latin = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (latin = home->findChild<QLabel*>("rowLatin")) != nullptr; }));
    EXPECT_EQ(latin->text(), "Acer rubrum");
    ui::Background::waitForIdle();
  }
  QCoreApplication::processEvents();
  finish();
  // What the user added is in the library on disk.
  auto plants = opened.nas->storage().allPlants();
  ASSERT_EQ(plants.size(), 1u);
  EXPECT_EQ(plants.front().common, "Red maple");
}

// Dark mode and an accent chosen on the Settings tab are shown at once and
// are what the next start of the application shows.
TEST_F(EndToEnd, AppearanceChosenInSettingsIsKeptForTheNextStart) {
  {
    TalvinApp app(*opened.nas, nullptr, &store);
    app.resize(1100, 800);
    app.show();
    Home* home = connectAndSignIn(app);
    ASSERT_NE(home, nullptr);
    home->findChild<QToolButton*>("navSettings")->click();
    auto* selector = home->findChild<ui::SegmentedControl*>("themeSelector");
    ASSERT_NE(selector, nullptr);
    QTest::mouseClick(selector->segment("dark"), Qt::LeftButton);
    QTest::mouseClick(home->findChild<QPushButton*>("accent_Teal"), Qt::LeftButton);
    EXPECT_EQ(app.themeMode(), ui::ThemeMode::dark);
    EXPECT_EQ(app.accent(), "Teal");
    EXPECT_LT(qApp->palette().color(QPalette::Window).lightness(), 128);  // shown at once
    ui::Background::waitForIdle();
  }
  QCoreApplication::processEvents();
  {
    TalvinApp again(*opened.nas, nullptr, &store);
    ASSERT_TRUE(test::waitUntil([&] { return again.accent() == "Teal"; }));
    EXPECT_EQ(again.themeMode(), ui::ThemeMode::dark);
    ui::Background::waitForIdle();
  }
  QCoreApplication::processEvents();
  finish();
}

}  // namespace
}  // namespace hvl
