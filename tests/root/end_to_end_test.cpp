/*
 * Drives the application through its widgets from the connection form to a plant stored in the
 * library. A local TLS server answers for the sign-in host, and an in-memory store replaces the
 * protected one. The connection must be saved before the account can sign in, and the home screen
 * then leads through the add view to the editor. Results are checked twice, first in the list on
 * screen and then in storage once the application is gone.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/accounts/ui/login_screen.h"
#include "app/core/storage.h"
#include "app/core/ui/editor_text_field.h"
#include "app/core/ui/home.h"
#include "app/core/ui/plant_editor.h"
#include "app/core/ui/talvin_app.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "tests/peers/auth_service.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/peers/nas_standin.h"
#include "tests/root/root_fixture.h"
#include "tests/support/tls.h"

namespace hvl {
namespace {

// A user's first session: connect, sign in, add an entry, see it listed.
TEST(EndToEnd, FirstSessionConnectsSignsInAndAddsAnEntry) {
  test::OpenedLibrary opened;
  const auto& cert = test::sharedServerCertificate();
  peers::NasStandin server(cert.certFile.string(), cert.keyFile.string());
  peers::AuthConfig config;
  config.accessClientId = "demo-client.access";
  config.accessClientSecret = "demo-client-secret";
  peers::AuthService auth(server, config);
  auth.addAccount("demo", "demo-password");
  test::trustSharedAuthority();
  // The server starts while this argument is evaluated, so the service and its account are set up
  // first and the route gets a live endpoint.
  test::ScopedRoute route({"auth.hvl.test"}, server.start());
  peers::MemoryProtectedStringStore store;
  HomeEnvironment environment;
  // The environment keeps a plain pointer, so the store must outlive its use; the environment is
  // reset before the test ends.
  environment.vaultStore = &store;
  Home::setEnvironment(environment);

  {
    // The inner scope destroys the application while server and store still exist.
    TalvinApp app(*opened.nas, nullptr, &store);
    app.resize(1100, 800);
    app.show();
    auto* login = qobject_cast<LoginScreen*>(app.currentScreen());
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !login->loading(); }));
    login->findChild<QLineEdit*>("clientIdField")->setText("demo-client.access");
    login->findChild<QLineEdit*>("clientSecretField")->setText("demo-client-secret");
    login->findChild<QPushButton*>("verifyButton")->click();
    ASSERT_TRUE(test::waitUntil([&] { return login->saved().has_value(); }));
    login->findChild<QLineEdit*>("usernameField")->setText("demo");
    login->findChild<QLineEdit*>("passwordField")->setText("demo-password");
    login->findChild<QPushButton*>("loginButton")->click();
    ASSERT_TRUE(test::waitUntil([&] { return qobject_cast<Home*>(app.currentScreen()) != nullptr; }));
    auto* home = qobject_cast<Home*>(app.currentScreen());
    EXPECT_EQ(app.generation(), 1);

    ui::DialogSeam seam;
    // Answers are used in order: first the edit password, then the choice of entry kind. Both are
    // queued before the click that opens the dialogs.
    ui::DialogSeam::answerNext(ui::DialogAnswer::text("edit-password"));
    ui::DialogSeam::answerNext(
        ui::DialogAnswer::act([](QDialog& d) { d.findChild<QPushButton*>("entryKindPlant")->click(); }));
    home->findChild<QToolButton*>("libraryAddButton")->click();
    QWidget* manual = nullptr;
    // The card is looked up again on each pass because it may not exist yet, and must be visible
    // before it is clicked.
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
    // Saving is finished only when the editor page has closed and the count shows the new entry.
    ASSERT_TRUE(test::waitUntil([&] {
      auto* count = home->findChild<QLabel*>("libraryCount");
      return home->currentPage() == nullptr && count && count->text() == "1 library entries - Local search only";
    }));
    // Back from the add view, the list shows the new entry.
    home->findChild<QToolButton*>("backButton")->click();
    QLabel* latin = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (latin = home->findChild<QLabel*>("rowLatin")) != nullptr; }));
    EXPECT_EQ(latin->text(), "Acer rubrum");
    // Lets background work end before the application is destroyed at the end of this scope.
    ui::Background::waitForIdle();
  }
  QCoreApplication::processEvents();
  Home::setEnvironment({});
  server.stop();
  // What the user added is in the library on disk.
  auto plants = opened.nas->storage().allPlants();
  ASSERT_EQ(plants.size(), 1u);
  EXPECT_EQ(plants.front().common, "Red maple");
}

}  // namespace
}  // namespace hvl
