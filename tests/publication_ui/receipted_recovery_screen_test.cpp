#include "tests/support/qt_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/accounts/account_service.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/publication/ui/receipted_publication_recovery.h"
#include "app/shell/home.h"
#include "app/shell/talvin_app.h"
#include "app/ui/background.h"
#include "app/ui/theme.h"
#include "tests/peers/memory_protected_store.h"
#include "tests/publication/receipted_scene.h"

namespace hvl {
namespace {

constexpr const char* kAuthAddress = "https://auth.hvl.test/";
// The shared ending of the failure texts below; the reason for the failure stands in front of it.
const QString kPreserve = QStringLiteral(". Preserve the workspace and close the application before review.");

class RecoveryScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Screenshots show the application's own light theme.
    if (std::getenv("HVL_SCREENSHOT_DIR")) ui::applyTheme(ui::ThemeMode::light, ui::defaultAccent());
  }
  // The screen goes first, then background work is drained while the account, the scene and the
  // vault it was given still exist. Processing events last delivers results that were still
  // queued.
  void TearDown() override {
    screen.reset();
    ui::Background::waitForIdle(20000);
    QApplication::processEvents();
  }

  // The scene restarted over its outbox: every request receipted, or `sent` of them.
  void restartOverOutbox(int sent = -1) {
    // Both entries exist before the outbox is made, so the restarted library matches it. An entry
    // added afterwards breaks that match, as the identity test below does on purpose.
    scene.localEntry("Salvia nemorosa", "Woodland sage");
    scene.localEntry("Achillea millefolium", "Yarrow");
    scene.send(scene.makeOutbox(), sent);
    scene.restart();
  }
  void signInOnline() {
    account.configureCloudflareAccess(test::ReceiptedScene::kAccessId, test::ReceiptedScene::kAccessSecret);
    account.login(kAuthAddress, test::ReceiptedScene::kUser, test::ReceiptedScene::kPassword, "test device");
  }
  // Stores the same address and access pair that signInOnline uses. Without this call the recovery
  // fails because the protected connection does not match the session.
  void saveConnection() {
    AuthConnectionVault(vault).save(
        SavedAuthConnection(kAuthAddress, test::ReceiptedScene::kAccessId, test::ReceiptedScene::kAccessSecret));
  }
  // The two callbacks just count, so a test can tell whether and how often the screen handed
  // control back.
  void show() {
    screen = std::make_unique<ReceiptedPublicationRecovery>(
        account, scene.nas(), [this] { ++doneCalls; }, vault, [this] { ++withoutNasCalls; });
    screen->resize(720, 640);
    screen->show();
    QApplication::processEvents();
  }
  template <class T>
  T* child(const char* name) {
    T* found = screen->findChild<T*>(QString::fromLatin1(name));
    // EXPECT, because a GoogleTest ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QString status() { return child<QLabel>("recoveryStatus")->text(); }
  // Asks whether the widget would show together with the screen, so the answer does not depend on
  // the state of the window itself.
  bool visible(const char* name) { return child<QWidget>(name)->isVisibleTo(screen.get()); }
  void finishAttempt() {
    ASSERT_TRUE(test::waitUntil([&] { return !screen->running(); }, 60000));
  }
  // Screenshots for review, when asked for.
  void shoot(const char* name) {
    if (const char* dir = std::getenv("HVL_SCREENSHOT_DIR"))
      screen->grab().save(QString::fromLocal8Bit(dir) + "/recov-" + name + ".png");
  }

  // Members are destroyed in reverse order: the scene, the account and the vault have to stay
  // declared before the screen that is built over them.
  test::ReceiptedScene scene;
  AccountService account;
  peers::MemoryProtectedStringStore vault;
  std::unique_ptr<ReceiptedPublicationRecovery> screen;
  int doneCalls = 0;
  int withoutNasCalls = 0;
};

TEST_F(RecoveryScreenTest, AnOfflineSessionCannotStartButOpensTheLibraryAtOnce) {
  restartOverOutbox();
  account.startOfflineSession(kAuthAddress, test::ReceiptedScene::kUser);
  show();
  EXPECT_EQ(child<QLabel>("appBarTitle")->text(), QStringLiteral("TEST publication recovery"));
  EXPECT_EQ(child<QLabel>("recoveryNote")->text(),
            QStringLiteral("Recovery only \u2014 no records will be published again."));
  EXPECT_EQ(status(), QString::fromUtf8(ReceiptedPublicationRecovery::kReceiptedStatus));
  EXPECT_TRUE(visible("recoverySignInHint"));
  EXPECT_EQ(child<QLabel>("recoverySignInHint")->text(),
            QStringLiteral("Close and reopen the app, then sign in online."));
  EXPECT_FALSE(child<QPushButton>("recoverButton")->isEnabled());
  EXPECT_FALSE(visible("recoveryProgress"));
  // Called directly, since a disabled button ignores clicks. The method has to refuse by itself,
  // and the refusal does not count as an attempt.
  screen->recover();
  EXPECT_FALSE(screen->running());
  EXPECT_FALSE(screen->attempted());
  // No attempt can be made, so nothing should stand between the user and the library.
  ASSERT_TRUE(visible("openWithoutNasButton"));
  QTest::mouseClick(child<QPushButton>("openWithoutNasButton"), Qt::LeftButton);
  EXPECT_EQ(withoutNasCalls, 1);
  // Opening the library without NAS does not lift the block.
  EXPECT_TRUE(scene.nas().blocked);
}

TEST_F(RecoveryScreenTest, AnInterruptedPublicationIsNamedAsSuch) {
  // With one request sent and the rest still waiting, the status is the interrupted one rather
  // than the receipted one.
  restartOverOutbox(1);
  signInOnline();
  show();
  EXPECT_EQ(status(), QString::fromUtf8(ReceiptedPublicationRecovery::kInterruptedStatus));
  EXPECT_FALSE(visible("recoverySignInHint"));
  EXPECT_TRUE(child<QPushButton>("recoverButton")->isEnabled());
  // Online the attempt comes first.
  EXPECT_FALSE(visible("openWithoutNasButton"));
}

TEST_F(RecoveryScreenTest, ARecoveryFinishesAgainstTheNasAndHandsBackToTheRootView) {
  restartOverOutbox(1);
  signInOnline();
  saveConnection();
  show();
  shoot("before");
  QTest::mouseClick(child<QPushButton>("recoverButton"), Qt::LeftButton);
  // The click's handler has run when mouseClick returns, so these checks see the state it set
  // before a result is delivered.
  EXPECT_TRUE(screen->running());
  EXPECT_TRUE(screen->attempted());
  EXPECT_TRUE(visible("recoveryProgress"));
  EXPECT_FALSE(child<QPushButton>("recoverButton")->isEnabled());
  // The status follows the recovery's progress texts.
  test::waitUntil([&] { return status().startsWith(QStringLiteral("Publishing")) || !screen->running(); });
  // The wait above also ends when the run does, and its result is not checked, so a recovery too
  // quick to show the text does not fail the test.
  shoot("during");
  // Waits for the callback rather than for running(), because done marks the hand-over to the root
  // view.
  ASSERT_TRUE(test::waitUntil([&] { return doneCalls == 1; }, 60000));
  EXPECT_FALSE(screen->running());
  EXPECT_FALSE(visible("recoveryProgress"));
  EXPECT_FALSE(visible("openWithoutNasButton"));
  EXPECT_FALSE(child<QPushButton>("recoverButton")->isEnabled());
  EXPECT_FALSE(scene.nas().blocked);
  EXPECT_FALSE(scene.nas().receiptedPublication);
  // The cursor has caught up with the server's newest event, so the library is not behind what the
  // recovery itself published.
  EXPECT_EQ(scene.nas().cursor, scene.standin.state->latestSeq());
  shoot("after");
}

TEST_F(RecoveryScreenTest, AFailedAttemptIsTheOnlyOneAndOffersTheLibraryWithoutNas) {
  restartOverOutbox();
  signInOnline();
  // No saved connection: nothing proves the session's server is the one the
  // outbox was sent to.
  show();
  QTest::mouseClick(child<QPushButton>("recoverButton"), Qt::LeftButton);
  // The missing connection does not stop the attempt from starting; it makes it fail later, in the
  // run.
  EXPECT_TRUE(screen->running());
  EXPECT_TRUE(visible("recoveryProgress"));
  EXPECT_FALSE(child<QPushButton>("recoverButton")->isEnabled());
  finishAttempt();
  EXPECT_EQ(status(), QStringLiteral("Recovery could not finish: The protected TEST connection does not "
                                     "match the online session") +
                          kPreserve);
  EXPECT_FALSE(visible("recoveryProgress"));
  EXPECT_FALSE(child<QPushButton>("recoverButton")->isEnabled());
  EXPECT_TRUE(visible("openWithoutNasButton"));
  shoot("failed");
  EXPECT_EQ(doneCalls, 0);
  EXPECT_TRUE(scene.nas().blocked);

  // One attempt per screen, even with the connection now in place.
  saveConnection();
  screen->recover();
  EXPECT_FALSE(screen->running());
  QTest::mouseClick(child<QPushButton>("openWithoutNasButton"), Qt::LeftButton);
  EXPECT_EQ(withoutNasCalls, 1);
}

TEST_F(RecoveryScreenTest, ALibraryThatNoLongerMatchesTheOutboxIsReportedAndRecoveryStops) {
  scene.localEntry("Salvia nemorosa", "Woodland sage");
  scene.send(scene.makeOutbox());
  // Added after the outbox was made and sent, so the library holds one entry that the outbox does
  // not know.
  scene.localEntry("Achillea millefolium", "Yarrow");
  scene.restart();
  signInOnline();
  saveConnection();
  show();
  EXPECT_EQ(child<QLabel>("recoveryIdentityFailure")->text(),
            QStringLiteral("The pending publication does not match this library: Pending publication identity "
                           "differs"));
  // Counted before the attempt: an equal number afterwards shows that the recovery stopped without
  // writing to the server again.
  const size_t writes = scene.writes().size();
  QTest::mouseClick(child<QPushButton>("recoverButton"), Qt::LeftButton);
  finishAttempt();
  EXPECT_EQ(status(), QStringLiteral("Recovery could not finish: Pending publication identity "
                                     "differs") +
                          kPreserve);
  EXPECT_EQ(scene.writes().size(), writes);
  EXPECT_TRUE(scene.nas().receiptedPublication);
}

// A screen that goes away (a sign-out) while its recovery runs stops it at
// the next session check: nothing is activated and done is never called.
TEST_F(RecoveryScreenTest, ARecoveryWhoseScreenIsGoneStopsAndReportsNothing) {
  restartOverOutbox();
  signInOnline();
  saveConnection();
  show();
  QTest::mouseClick(child<QPushButton>("recoverButton"), Qt::LeftButton);
  // No event is processed between the click and this reset, so the result cannot have reached the
  // screen yet.
  screen.reset();
  ASSERT_TRUE(ui::Background::waitForIdle(60000));
  QApplication::processEvents();
  EXPECT_EQ(doneCalls, 0);
  EXPECT_TRUE(scene.nas().blocked);
  EXPECT_TRUE(scene.nas().receiptedPublication);
  // The busy flag is released even though no screen is left to do it, and the outbox keeps its
  // pending requests.
  EXPECT_FALSE(scene.nas().busy);
  EXPECT_TRUE(scene.nas().receiptedPublication->hasPending());
}

// The root view shows the recovery while the outbox is bound, and the home
// screen once the user opens the library without NAS; the library stays
// blocked and refuses writes.
TEST_F(RecoveryScreenTest, TheRootViewOpensTheLibraryWithoutNasAfterAFailedAttempt) {
  restartOverOutbox();
  // The application has an account of its own, so the sign-in goes to app.account() and not to the
  // fixture's. The vault stays empty here, which is what makes the attempt fail.
  TalvinApp app(scene.nas(), nullptr, &vault);
  app.account().configureCloudflareAccess(test::ReceiptedScene::kAccessId, test::ReceiptedScene::kAccessSecret);
  app.account().login(kAuthAddress, test::ReceiptedScene::kUser, test::ReceiptedScene::kPassword, "test device");
  app.sessionChanged();
  // The cast doubles as the check that the root view chose the recovery for this session.
  auto* recovery = qobject_cast<ReceiptedPublicationRecovery*>(app.currentScreen());
  ASSERT_NE(recovery, nullptr);
  recovery->recover();
  ASSERT_TRUE(test::waitUntil([&] { return !recovery->running(); }, 60000));
  QTest::mouseClick(recovery->findChild<QPushButton*>(QStringLiteral("openWithoutNasButton")), Qt::LeftButton);
  // From here on the recovery pointer must not be used: the root view replaces that screen with
  // the home screen.
  QApplication::processEvents();
  EXPECT_NE(qobject_cast<Home*>(app.currentScreen()), nullptr);
  EXPECT_TRUE(scene.nas().blocked);
  EXPECT_TRUE(scene.nas().receiptedPublication);
  // For this run: a new session keeps the home screen.
  app.sessionChanged();
  EXPECT_NE(qobject_cast<Home*>(app.currentScreen()), nullptr);
}

}  // namespace
}  // namespace hvl
