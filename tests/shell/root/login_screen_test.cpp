#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include "app/accounts/offline_auth.h"
#include "app/accounts/ui/login_screen.h"
#include "app/core/storage.h"
#include "app/ui/background.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/theme.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/shell/root/root_fixture.h"
#include "tests/support/standin_fixture.h"

namespace hvl {
namespace {

// The address a new screen has in its URL field, and the server name under which offline records
// are checked.
const std::string kServer = "https://auth.hvl.test/";
// Names of the entries in the protected store. Tests look them up directly, so they must equal the
// names the application writes, character for character.
const std::string kConnectionKey = "hvl_v048_production_talvin_v046_phase4d1_cloudflare_connection_v1";
const std::string kOfflineKey = "hvl_v048_production_talvin_v046_4d6_offline_auth_v1";

class LoginScreenTest : public ::testing::Test, protected test::StandinFixture {
 protected:
  static peers::AuthConfig config() {
    peers::AuthConfig c;
    c.accessClientId = "client-id.access";
    c.accessClientSecret = "client-secret-value";
    return c;
  }
  LoginScreenTest() {
    addAuth(config()).addAccount("ada", "correct horse");
    start({"auth.hvl.test"});
  }
  ~LoginScreenTest() override {
    screen.reset();
    ui::Background::waitForIdle();
    shutDown();
  }

  // Builds a new screen, replacing an earlier one, and waits for it to load the saved connection.
  // The widget is not put on display by this; tests that need focus or layout call screen->show()
  // as well.
  void show() {
    screen = std::make_unique<LoginScreen>(
        account, opened.nas->storage(), [this] { ++loggedIn; }, store);
    ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }));
  }
  // Gives null when there is no such widget, which some tests use to check that a part of the
  // screen was not built.
  template <class T>
  T* find(const char* name) {
    return screen->findChild<T*>(QString::fromLatin1(name));
  }
  // Replaces the whole text of the field at once, without key events; the tests of the Enter key
  // send those separately.
  void type(const char* name, const QString& text) {
    QLineEdit* field = find<QLineEdit>(name);
    ASSERT_NE(field, nullptr) << name;
    field->setText(text);
  }
  // Insists on an enabled button, because click() on a disabled one does nothing and the test
  // would fail later, far from the cause.
  void click(const char* name) {
    QPushButton* b = find<QPushButton>(name);
    ASSERT_NE(b, nullptr) << name;
    ASSERT_TRUE(b->isEnabled()) << name;
    b->click();
  }
  // Returns false on a timeout. It also returns true at once when nothing is running, so it
  // belongs after the action that starts the work.
  bool idle() {
    return test::waitUntil([&] { return !screen->working(); });
  }
  // A missing label reads as an empty message, the same as no error.
  QString shownError() {
    QLabel* label = find<QLabel>("errorLabel");
    return label ? label->text() : QString();
  }
  // Leaves the URL field as it is, since a new screen already has the right address there.
  void saveConnection() {
    type("clientIdField", "client-id.access");
    type("clientSecretField", "client-secret-value");
    click("verifyButton");
    ASSERT_TRUE(idle());
    ASSERT_TRUE(screen->saved().has_value()) << shownError().toStdString();
  }
  // Signs in online once, which enrols offline sign-in, then ends the local
  // session, as a later start without the NAS finds it.
  void enrolAndLeave() {
    saveConnection();
    type("usernameField", "ada");
    type("passwordField", "correct horse");
    click("loginButton");
    ASSERT_TRUE(test::waitUntil([&] { return loggedIn == 1; }));
    // Only the local session ends; the saved connection and the offline record stay in the store.
    // loggedIn stays at 1, so the next sign-in brings it to 2.
    account.clearLocalSession();
  }

  test::OpenedLibrary opened;
  peers::MemoryProtectedStringStore store;
  AccountService account;
  // Declared after the library, the store and the account it uses, so it would be destroyed before
  // them in any case.
  std::unique_ptr<LoginScreen> screen;
  int loggedIn = 0;
};

TEST_F(LoginScreenTest, EnterWithoutASavedConnectionSendsNothing) {
  show();
  EXPECT_NE(find<QLabel>("setupHeading"), nullptr);
  EXPECT_EQ(find<QLineEdit>("urlField")->text(), QString::fromStdString(kServer));
  type("usernameField", "ada");
  type("passwordField", "correct horse");
  // Enter reaches the sign-in even though the login button is disabled, so the missing connection
  // has to be caught there as well.
  QTest::keyClick(find<QLineEdit>("passwordField"), Qt::Key_Return);
  EXPECT_EQ(shownError(), "Verify and save the NAS connection first.");
  EXPECT_FALSE(find<QPushButton>("loginButton")->isEnabled());
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(LoginScreenTest, TheFirstEmptyFieldHasFocusAtStartAndAfterVerify) {
  show();
  screen->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(screen->window()));
  // The address is filled in with the edition's own.
  EXPECT_EQ(QApplication::focusWidget(), find<QLineEdit>("clientIdField"));
  type("clientIdField", "client-id.access");
  type("clientSecretField", "client-secret-value");
  auto* verify = find<QPushButton>("verifyButton");
  // Moves the focus away from the empty fields, so that finding it on the user name afterwards
  // shows that the screen put it there.
  verify->setFocus();
  QTest::keyClick(verify, Qt::Key_Space);
  ASSERT_TRUE(idle());
  ASSERT_TRUE(screen->saved().has_value()) << shownError().toStdString();
  EXPECT_EQ(QApplication::focusWidget(), find<QLineEdit>("usernameField"));
}

TEST_F(LoginScreenTest, VerifiesAndSavesTheConnectionAndNeverShowsTheSecretAgain) {
  show();
  saveConnection();
  EXPECT_FALSE(screen->editing());
  EXPECT_EQ(store.entries().count(kConnectionKey), 1u);
  EXPECT_NE(find<QLabel>("savedServerLabel"), nullptr);
  EXPECT_EQ(find<QLineEdit>("clientSecretField")->text(), "");

  // Changing the client id without the secret again is refused, nothing saved.
  const std::string before = store.entries().at(kConnectionKey);
  click("changeConnectionButton");
  type("clientIdField", "other-id.access");
  click("verifyButton");
  ASSERT_TRUE(idle());
  EXPECT_EQ(shownError(),
            "Enter the Cloudflare Client Secret again when changing the authentication server or Client ID.");
  EXPECT_EQ(store.entries().at(kConnectionKey), before);
  EXPECT_TRUE(screen->editing());

  // Another address is refused before anything is sent.
  const size_t sent = server->requests().size();
  // The secret is still missing and the client id still changed at this point, yet the message is
  // about the address: the address is checked first.
  type("urlField", "https://auth.example.org/");
  click("verifyButton");
  ASSERT_TRUE(idle());
  EXPECT_EQ(shownError(), "Authentication URL does not match the selected HVL edition.");
  EXPECT_EQ(server->requests().size(), sent);
}

TEST_F(LoginScreenTest, WrongAccessValuesAreNotSaved) {
  show();
  type("clientIdField", "client-id.access");
  type("clientSecretField", "wrong-secret");
  click("verifyButton");
  ASSERT_TRUE(idle());
  EXPECT_FALSE(screen->saved().has_value());
  EXPECT_FALSE(shownError().isEmpty());
  EXPECT_EQ(store.entries().count(kConnectionKey), 0u);
}

TEST_F(LoginScreenTest, OnlineSignInEnrolsAndEmptiesThePassword) {
  show();
  saveConnection();
  type("usernameField", "ada");
  type("passwordField", "wrong");
  click("loginButton");
  ASSERT_TRUE(idle());
  EXPECT_EQ(loggedIn, 0);
  EXPECT_FALSE(shownError().isEmpty());
  // After a refusal the password stays in its field for correction, while a completed sign-in
  // empties it, as checked below.
  EXPECT_EQ(find<QLineEdit>("passwordField")->text(), "wrong");

  type("passwordField", "correct horse");
  click("loginButton");
  ASSERT_TRUE(test::waitUntil([&] { return loggedIn == 1; }));
  EXPECT_TRUE(account.token().has_value());
  EXPECT_EQ(find<QLineEdit>("passwordField")->text(), "");
  EXPECT_EQ(store.entries().count(kOfflineKey), 1u);
}

TEST_F(LoginScreenTest, FailedEnrolmentShowsTheNoticeAndStillSignsIn) {
  show();
  saveConnection();
  // An unreadable offline record makes the enrolment fail while the online sign-in itself goes
  // through.
  store.setEntry(kOfflineKey, "{not json");
  ui::DialogSeam seam;
  // The answer is queued before the click, because the notice opens in the middle of the sign-in
  // and waits for one.
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  type("usernameField", "ada");
  type("passwordField", "correct horse");
  click("loginButton");
  ASSERT_TRUE(test::waitUntil([&] { return loggedIn == 1; }));
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Offline enrollment not confirmed");
  EXPECT_FALSE(ui::DialogSeam::opened()[0].dismissable);
}

// The screen is removed while the enrolment notice runs in its real modal
// loop; the sign-in must then leave it alone and call nothing. Its memory is
// handed out again at once, filled, so that a use of it fails without a
// sanitizer.
TEST_F(LoginScreenTest, RemovedWhileTheEnrolmentNoticeRunsTheScreenIsLeftAlone) {
  show();
  saveConnection();
  store.setEntry(kOfflineKey, "{not json");
  // Declared before the timer, so the blocks outlive the callback that fills them, and they stay
  // allocated until the test ends.
  std::vector<std::unique_ptr<char[]>> reused;
  bool removed = false;
  QTimer poll;
  poll.setInterval(5);
  // The callback runs inside the notice's own event loop, the one place from which the screen can
  // be removed while the sign-in waits. No DialogSeam is set up here, so the dialog is a real one.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* notice = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // Acts once: later ticks find removed set, or no notice yet, and return.
    if (!notice || removed) return;
    removed = true;
    screen.reset();
    // Blocks of the screen's own size are likely to be given its freed memory; asking for 64 of
    // them makes that more likely still.
    for (int i = 0; i < 64; ++i) {
      reused.push_back(std::make_unique<char[]>(sizeof(LoginScreen)));
      std::memset(reused.back().get(), 0xA5, sizeof(LoginScreen));
    }
    // Used after the screen is gone, so the notice must not be a child widget of the screen. The
    // click ends the modal loop and lets the sign-in go on without its screen.
    notice->findChild<QPushButton*>("continueOnlineButton")->click();
  });
  poll.start();
  type("usernameField", "ada");
  type("passwordField", "correct horse");
  click("loginButton");
  ASSERT_TRUE(test::waitUntil([&] { return removed; }));
  poll.stop();
  // Gives the rest of the sign-in a chance to run before the count is checked; the callback must
  // not have been called.
  QApplication::processEvents();
  EXPECT_EQ(loggedIn, 0);
}

TEST_F(LoginScreenTest, EnterVerifiesInTheConnectionFieldsAndLogsInFromThePassword) {
  show();
  type("clientIdField", "client-id.access");
  type("clientSecretField", "client-secret-value");
  QTest::keyClick(find<QLineEdit>("clientSecretField"), Qt::Key_Return);
  ASSERT_TRUE(idle());
  ASSERT_TRUE(screen->saved().has_value()) << shownError().toStdString();

  click("changeConnectionButton");
  type("clientIdField", "other-id.access");
  // Sends the keypad's Enter, where the other steps send Return; both must work. The message about
  // the secret proves that the key started a verification.
  QTest::keyClick(find<QLineEdit>("urlField"), Qt::Key_Enter);
  ASSERT_TRUE(idle());
  EXPECT_EQ(shownError(),
            "Enter the Cloudflare Client Secret again when changing the authentication server or Client ID.");
  // Drops the edited client id and goes back to the saved connection, which the sign-in below
  // needs.
  click("cancelChangesButton");

  type("usernameField", "ada");
  type("passwordField", "correct horse");
  QTest::keyClick(find<QLineEdit>("passwordField"), Qt::Key_Return);
  ASSERT_TRUE(test::waitUntil([&] { return loggedIn == 1; }));
}

// The message under the password has its place kept free, so a refusal moves
// neither button under it.
TEST_F(LoginScreenTest, AMessageMovesNoButton) {
  show();
  screen->resize(600, 900);
  screen->show();
  // Handles pending events first so that a layout change already requested has moved the button
  // before its place is read, in the screen's own coordinates.
  auto placeOf = [&](const char* name) {
    QApplication::processEvents();
    return find<QPushButton>(name)->mapTo(screen.get(), QPoint(0, 0));
  };
  const QPoint login = placeOf("loginButton");
  const QPoint offline = placeOf("offlineLoginButton");
  QTest::keyClick(find<QLineEdit>("passwordField"), Qt::Key_Return);
  EXPECT_EQ(shownError(), "Verify and save the NAS connection first.");
  EXPECT_EQ(placeOf("loginButton"), login);
  EXPECT_EQ(placeOf("offlineLoginButton"), offline);

  saveConnection();
  // Measured anew, as saving the connection changes the form above the buttons; what must stay put
  // is the place before and after one message.
  const QPoint savedLogin = placeOf("loginButton");
  type("usernameField", "ada");
  type("passwordField", "wrong");
  click("loginButton");
  ASSERT_TRUE(idle());
  EXPECT_FALSE(shownError().isEmpty());
  EXPECT_EQ(placeOf("loginButton"), savedLogin);
  // The longest connection message takes two lines and still fits.
  click("changeConnectionButton");
  type("clientIdField", "other-id.access");
  // Again a new reference, because the opened connection form pushes the buttons down.
  const QPoint editingLogin = placeOf("loginButton");
  click("verifyButton");
  ASSERT_TRUE(idle());
  EXPECT_EQ(shownError(),
            "Enter the Cloudflare Client Secret again when changing the authentication server or Client ID.");
  EXPECT_EQ(placeOf("loginButton"), editingLogin);
}

// Tab from the top of the screen until focus comes back, never leaving it.
std::vector<std::string> screenTabStops(QWidget* screen) {
  const std::vector<QWidget*> stops = test::tabStops(*screen);
  for (const QWidget* now : stops) EXPECT_TRUE(screen->isAncestorOf(now)) << now->objectName().toStdString();
  return test::objectNames(stops);
}

TEST_F(LoginScreenTest, TabFollowsReadingOrder) {
  show();
  screen->resize(600, 900);
  screen->show();
  // Neither sign-in button is among the stops, because both are disabled until a connection is
  // saved.
  EXPECT_EQ(screenTabStops(screen.get()), (std::vector<std::string>{"urlField", "clientIdField", "clientSecretField",
                                                                    "verifyButton", "usernameField", "passwordField"}));
  saveConnection();
  // Once saved, the connection is folded into its section and only the header can be reached; both
  // sign-in buttons have joined the order.
  EXPECT_EQ(screenTabStops(screen.get()),
            (std::vector<std::string>{"connectionHeader", "usernameField", "passwordField", "loginButton",
                                      "offlineLoginButton"}));
  find<ui::CollapsibleSection>("connectionSection")->setExpanded(true);
  EXPECT_EQ(screenTabStops(screen.get()),
            (std::vector<std::string>{"connectionHeader", "changeConnectionButton", "removeConnectionButton",
                                      "usernameField", "passwordField", "loginButton", "offlineLoginButton"}));
  // Editing swaps the change and remove buttons for the form's fields, which take their place
  // between the header and the user name.
  click("changeConnectionButton");
  EXPECT_EQ(screenTabStops(screen.get()),
            (std::vector<std::string>{"connectionHeader", "urlField", "clientIdField", "clientSecretField",
                                      "verifyButton", "cancelChangesButton", "usernameField", "passwordField",
                                      "loginButton", "offlineLoginButton"}));
}

// Run on demand under a display: HVL_SCREENSHOT_DIR=<dir> QT_QPA_PLATFORM=xcb
// xvfb-run -a test_root --gtest_also_run_disabled_tests --gtest_filter='LoginScreenTest.DISABLED_*'
TEST_F(LoginScreenTest, DISABLED_SavesTheScreenWithTheFocusMarkOnLogIn) {
  const char* dir = std::getenv("HVL_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  ui::applyTheme(ui::ThemeMode::light, "Green");
  show();
  screen->resize(700, 860);
  screen->show();
  saveConnection();
  type("usernameField", "ada");
  type("passwordField", "secret");
  QApplication::processEvents();
  screen->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(screen->window()));
  find<QLineEdit>("passwordField")->setFocus();
  // The focus gets to the button by a real Tab press, as the mark to be pictured is the one for
  // keyboard focus.
  QTest::keyClick(find<QLineEdit>("passwordField"), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), find<QPushButton>("loginButton"));
  // The condition is never true, so this runs events for the whole timeout of 300 and lets the
  // drawing settle before the picture is taken.
  test::waitUntil([] { return false; }, 300);
  ASSERT_TRUE(screen->grab().save(QString::fromUtf8(dir) + "/login_focus.png"));
}

TEST_F(LoginScreenTest, OfflineSignInCountsAttemptsAndTakesTheEnrolledName) {
  show();
  // A fatal failure inside a helper returns from the helper alone; this wrapper ends the test too.
  ASSERT_NO_FATAL_FAILURE(enrolAndLeave());

  // The name is typed in capitals although "ada" was enrolled: it is matched without regard to
  // case, and the account takes the enrolled spelling.
  type("usernameField", "ADA");
  type("passwordField", "nope");
  click("offlineLoginButton");
  ASSERT_TRUE(idle());
  // One wrong attempt leaves 4, so five are allowed in all. The password stays in its field, as
  // with an online refusal.
  EXPECT_EQ(shownError(), "Incorrect offline password. 4 attempt(s) remain.");
  EXPECT_EQ(find<QLineEdit>("passwordField")->text(), "nope");

  type("passwordField", "correct horse");
  click("offlineLoginButton");
  ASSERT_TRUE(test::waitUntil([&] { return loggedIn == 2; }));
  EXPECT_TRUE(account.offline());
  EXPECT_EQ(account.username(), "ada");
}

TEST_F(LoginScreenTest, RemovingTheConnectionClearsOfflineRecords) {
  show();
  ASSERT_NO_FATAL_FAILURE(enrolAndLeave());

  ui::DialogSeam seam;
  // The first answer declines the confirmation, and the connection must survive it; the second,
  // queued further down, accepts.
  ui::DialogSeam::answerNext(ui::DialogAnswer::cancel());
  click("removeConnectionButton");
  EXPECT_TRUE(screen->saved().has_value());

  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  click("removeConnectionButton");
  ASSERT_TRUE(idle());
  EXPECT_FALSE(screen->saved().has_value());
  EXPECT_EQ(store.entries().count(kConnectionKey), 0u);
  // The address is emptied with the connection, but the user name stays.
  EXPECT_EQ(find<QLineEdit>("urlField")->text(), "");
  EXPECT_EQ(find<QLineEdit>("usernameField")->text(), "ada");
  // Nothing of that server remains for an offline sign-in.
  OfflineAuthVault vault(store, systemClock());
  // A new vault reads the store itself instead of relying on the screen's state. The password and
  // name are the right ones, so the refusal can only come from the missing record.
  EXPECT_THROW(vault.verifyLogin("correct horse", kServer, "ada"), OfflineAuthFailure);
}

TEST_F(LoginScreenTest, UnreadableStorageShowsOnlyItsMessageUntilRetried) {
  // Set before the screen is made, because it reads the store while loading.
  store.failReads = true;
  show();
  ASSERT_TRUE(screen->storageError().has_value());
  EXPECT_EQ(find<QLabel>("storageError")->text(),
            "Protected connection settings are unavailable. No settings were overwritten. Check your Windows account "
            "and secure storage, then retry.");
  // The login button is not built at all in this state, while the user name field exists but is
  // hidden, hence the two kinds of check.
  EXPECT_EQ(find<QPushButton>("loginButton"), nullptr);
  EXPECT_EQ(find<QLineEdit>("usernameField")->isVisible(), false);
  store.failReads = false;
  // Starts loading again on the same screen; with the store readable, the error goes and the login
  // button is built.
  click("retryStorageButton");
  ASSERT_TRUE(test::waitUntil([&] { return !screen->loading(); }));
  EXPECT_FALSE(screen->storageError().has_value());
  EXPECT_NE(find<QPushButton>("loginButton"), nullptr);
}

// Run on demand under a display: HVL_SCREENSHOT_DIR=<dir> QT_QPA_PLATFORM=xcb
// xvfb-run -a test_root --gtest_also_run_disabled_tests --gtest_filter='LoginScreenTest.DISABLED_Saves*'
// The fields' outlines must show on both themes: one field is filled, one has
// focus, the rest are empty.
TEST_F(LoginScreenTest, DISABLED_SavesTheScreenInLightAndDark) {
  const char* dir = std::getenv("HVL_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  // The first element names the tuple type and the braced ones after it take that type. Each round
  // applies the theme before building a new screen.
  for (auto [mode, accent, name] : {std::tuple{ui::ThemeMode::light, "Green", "login_light_green"},
                                    {ui::ThemeMode::dark, "Green", "login_dark_green"},
                                    {ui::ThemeMode::dark, "Black", "login_dark_black"}}) {
    ui::applyTheme(mode, accent);
    show();
    type("clientIdField", "client-id.access");
    screen->resize(720, 820);
    screen->show();
    screen->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen->window()));
    // The reason given is Tab, so the field gets the look of keyboard focus.
    find<QLineEdit>("clientSecretField")->setFocus(Qt::TabFocusReason);
    test::waitUntil([] { return false; }, 300);
    ASSERT_TRUE(screen->grab().save(QString::fromUtf8(dir) + "/" + name + ".png"));
  }
  // The theme applies to the whole application, so the usual one is put back for the tests that
  // follow.
  ui::applyTheme(ui::ThemeMode::light, "Green");
}

}  // namespace
}  // namespace hvl
