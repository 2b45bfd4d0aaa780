/*
 * Checks how the home screen keeps the session, the edit and administrator windows and its
 * indicators in step with the service, the offline vault and whatever else is running. A test
 * signs in, builds the screen with makeHome, queues the answer to a dialog before the action that
 * opens it, and waits for background work before it reads the outcome. The server counts requests
 * and can be told to fail, and sessionsEnded counts how often the screen reported the end of a
 * session. Several tests set the screen's own flags directly instead of starting the real work.
 */
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "app/update/application_update_session.h"
#include "tests/home/home_fixture.h"

namespace hvl::test {
namespace {

class HomeSession : public HomeFixture {};

TEST_F(HomeSession, EditModeOnlineTakesTheServersWindowAndRelocksWhenItEnds) {
  signIn(/*enrol=*/false);
  Home& h = makeHome();
  ui::DialogSeam seam;

  // Without an offline login record the enrolment fails, which only costs a notice.
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("edit-password"));
  EXPECT_EQ(authorizeNow(), true);
  EXPECT_EQ(
      drainNotices(&h),
      std::vector<QString>{QStringLiteral("Edit Mode unlocked online, but offline Edit Mode could not be enrolled.")});
  h.lockAdmin();
  h._lockEdit();
  // Waits until this request has been counted, so that the count still being 1 further down proves
  // that the window's expiry sent none.
  ASSERT_TRUE(waitUntil([&] { return server->requestCount("/auth/edit/lock") == 1; }));
  // Adds the login record that the first unlock lacked, so the granted unlock below can also enrol
  // the edit password for offline use.
  OfflineAuthVault(vaultStore, systemClock()).enrollLogin("alice-pass", kAddress, "alice");

  // Open (here with a long window): no prompt. Forced with a wrong password:
  // refused, and the open window and its timer stay.
  h.unlock(100000);
  const size_t prompts = ui::DialogSeam::opened().size();
  EXPECT_EQ(authorizeNow(), true);
  EXPECT_EQ(ui::DialogSeam::opened().size(), prompts);
  // The timer's address serves as its identity: a refused unlock must leave this very timer in
  // place, and a granted one must put another in its stead.
  QTimer* window = h._editTimer;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text(""));
  EXPECT_EQ(authorizeNow(true), false);
  EXPECT_TRUE(h._editUnlocked);
  EXPECT_EQ(h._editTimer, window);
  EXPECT_EQ(drainNotices(&h),
            std::vector<QString>{QStringLiteral("Edit Mode authentication failed: Incorrect Edit Mode password.")});

  // A granted unlock replaces the window with the service's length.
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("edit-password"));
  EXPECT_EQ(authorizeNow(true), true);
  EXPECT_TRUE(drainNotices(&h).empty());
  EXPECT_EQ(h.editWindowSeconds(), 37);
  ASSERT_NE(h._editTimer, nullptr);
  EXPECT_NE(h._editTimer, window);
  // 37 * 5 is 185 ms, so a second of the window lasts 5 ms here and the expiry awaited below comes
  // quickly.
  EXPECT_EQ(h._editTimer->interval(), 37 * 5);
  EXPECT_EQ(ui::DialogSeam::opened().back().title, "Unlock Edit Mode");
  // The same password was enrolled for offline Edit Mode.
  EXPECT_NO_THROW(OfflineAuthVault(vaultStore, systemClock()).verifyEdit("edit-password", kAddress, "alice"));

  // The window runs out locally; the service is not told.
  EXPECT_TRUE(waitUntil([&] { return !h._editUnlocked; }));
  EXPECT_EQ(server->requestCount("/auth/edit/lock"), 1u);
  EXPECT_EQ(h.findChild<QToolButton*>("lockButton")->toolTip(), "Unlock Edit Mode");

  // A cancelled prompt yields false and changes nothing.
  ui::DialogSeam::answerNext(ui::DialogAnswer::cancel());
  EXPECT_EQ(authorizeNow(), false);
  EXPECT_TRUE(drainNotices(&h).empty());
}

TEST_F(HomeSession, LockButtonLocksAndTellsTheServiceOnline) {
  signIn();
  Home& h = makeHome();
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("edit-password"));
  h.findChild<QToolButton*>("lockButton")->click();
  ASSERT_TRUE(waitUntil([&] { return h._editUnlocked; }));
  EXPECT_EQ(h.findChild<QToolButton*>("lockButton")->toolTip(), "Lock edits");
  h.findChild<QToolButton*>("lockButton")->click();
  // Checked without waiting: the screen locks at once within the click, and the request to the
  // service follows in its own time.
  EXPECT_FALSE(h._editUnlocked);
  EXPECT_EQ(h._editTimer, nullptr);
  EXPECT_TRUE(waitUntil([&] { return server->requestCount("/auth/edit/lock") == 1; }));
}

TEST_F(HomeSession, EditModeOfflineGoesThroughTheVaultForNineHundredSeconds) {
  // The text given here is the edit password that the vault accepts below.
  signInOffline("offline-edit");
  Home& h = makeHome();
  ui::DialogSeam seam;

  ui::DialogSeam::answerNext(ui::DialogAnswer::text("wrong"));
  EXPECT_EQ(authorizeNow(), false);
  std::vector<QString> notices = drainNotices(&h);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].startsWith("Edit Mode authentication failed: ")) << notices[0].toStdString();
  // The wording of the reason is left open, but there must be one after the prefix.
  EXPECT_GT(notices[0].size(), QString("Edit Mode authentication failed: ").size());

  ui::DialogSeam::answerNext(ui::DialogAnswer::text("offline-edit"));
  EXPECT_EQ(authorizeNow(), true);
  EXPECT_EQ(h.editWindowSeconds(), 900);
  EXPECT_EQ(server->requests().size(), 0u);  // nothing reached the service

  // Offline, the lock button only locks locally.
  h._lockEdit();
  EXPECT_FALSE(h._editUnlocked);
  // Gives a lock request sent from the background the time to be counted before the check that
  // there was none.
  ui::Background::waitForIdle();
  EXPECT_EQ(server->requests().size(), 0u);
}

TEST_F(HomeSession, AdministratorModeOpensOnlineOnlyAndRelocks) {
  signInOffline();
  {
    Home& h = makeHome();
    ui::DialogSeam seam;
    h._adminAccess();
    EXPECT_FALSE(h._adminUnlocked);
    EXPECT_TRUE(ui::DialogSeam::opened().empty());  // no prompt
    EXPECT_EQ(drainNotices(&h),
              std::vector<QString>{QStringLiteral("Administrator Mode requires a fresh online NAS login.")});
  }
  // The offline screen and its session are both cleared away before signing in online, so the
  // second half starts afresh. The block above keeps its reference to the old screen from being
  // used after this point.
  home.reset();
  account->clearLocalSession();
  signIn();
  Home& h = makeHome();
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("nope"));
  h._adminAccess();
  ui::Background::waitForIdle();
  // A refusal shows itself by a notice. An unexpected unlock also ends the wait, so that case
  // fails at the next check instead of by timeout.
  ASSERT_TRUE(waitUntil([&] { return !drainNotices(&h).empty() || h._adminUnlocked; }));
  EXPECT_FALSE(h._adminUnlocked);

  ui::DialogSeam::answerNext(ui::DialogAnswer::text("admin-password"));
  h._adminAccess();
  ASSERT_TRUE(waitUntil([&] { return h._adminUnlocked; }));
  EXPECT_EQ(h.adminWindowSeconds(), 41);
  EXPECT_TRUE(waitUntil([&] { return !h._adminUnlocked; }));  // the window ran out
  // As with the edit window, the expiry is local and sends no lock request.
  EXPECT_EQ(server->requestCount("/auth/admin/lock"), 0u);
}

TEST_F(HomeSession, OnlineRecheckEndsTheSessionOnlyOn401) {
  struct Case {
    int status;
    bool ends;
  };
  // A server error says nothing about the session, so 500 must leave it alone, while 401 ends it.
  // With 500 first, the session survives into the second round and the sign-in there is skipped.
  for (Case c : {Case{500, false}, Case{401, true}}) {
    SCOPED_TRACE(c.status);
    sessionsEnded = 0;
    if (!account->token()) signIn();
    Home& h = makeHome();
    h.unlockAdmin(1000);
    h.unlock(1000);
    server->addFault(on("GET", "/auth/me", c.status));
    h._recheckSession();
    ui::Background::waitForIdle();
    // The answer is ignored on purpose. For 401 the wait stops as soon as the session ends; for
    // 500 nothing should come, and the short limit only gives a wrong end the chance to appear.
    waitUntil([&] { return sessionsEnded > 0; }, c.ends ? 5000 : 200);
    EXPECT_EQ(sessionsEnded, c.ends ? 1 : 0);
    EXPECT_EQ(account->token().has_value(), !c.ends);
    // The address is kept in both cases, even when the token is dropped.
    EXPECT_EQ(account->serverUrl(), std::optional<std::string>(kAddress));
    EXPECT_EQ(h._editUnlocked, !c.ends);
    EXPECT_EQ(h._adminUnlocked, !c.ends);
    EXPECT_TRUE(drainNotices(&h).empty());
    server->clearFaults();
  }
}

TEST_F(HomeSession, TheScreenMayBeDroppedInsideTheSessionEndedCallback) {
  // Makes the fixture destroy the screen from within the callback, while the screen's own code is
  // still on its way out of the call. Both ways of ending a session are tried, a 401 and a logout,
  // and the screen is reached through home because a reference would dangle afterwards.
  dropOnSessionEnd = true;
  signIn();
  makeHome();
  server->addFault(on("GET", "/auth/me", 401));
  home->_recheckSession();
  ASSERT_TRUE(waitUntil([&] { return sessionsEnded == 1; }));
  EXPECT_EQ(home, nullptr);

  signIn();
  makeHome();
  home->_logout();
  ASSERT_TRUE(waitUntil([&] { return sessionsEnded == 2; }));
  EXPECT_EQ(home, nullptr);
}

TEST_F(HomeSession, OnlineRecheckFollowsTheServersWindows) {
  signIn();
  Home& h = makeHome();
  h.unlock(1000);  // open here, closed at the service
  h.unlockAdmin(1000);
  // Opens the administrator window at the service as well, so a single re-check has one window to
  // close and one to keep.
  account->adminUnlock("admin-password");
  h._recheckSession();
  ASSERT_TRUE(waitUntil([&] { return !h._editUnlocked; }));
  EXPECT_EQ(h._editTimer, nullptr);
  EXPECT_TRUE(h._adminUnlocked);  // the service says true
  EXPECT_EQ(sessionsEnded, 0);
}

TEST_F(HomeSession, FailedOfflineRecheckEndsTheSessionWithItsBar) {
  signInOffline();
  HomeEnvironment environment = Home::environment();
  environment.sessionRecheck = std::chrono::milliseconds(20);
  // Set before the screen is built, so that its timer starts with the short interval.
  Home::setEnvironment(environment);
  Home& h = makeHome();
  h.unlock(1000);
  // A passing re-check changes nothing.
  h._recheckSession();
  ui::Background::waitForIdle();
  QApplication::processEvents();
  EXPECT_EQ(sessionsEnded, 0);
  EXPECT_FALSE(h._sessionCheckInProgress);

  // The record goes: the timer's next re-check fails.
  OfflineAuthVault(vaultStore, systemClock()).clearUser(kAddress, "alice");
  ASSERT_TRUE(waitUntil([&] { return sessionsEnded > 0; }));
  EXPECT_EQ(sessionsEnded, 1);
  EXPECT_FALSE(account->offline());
  EXPECT_FALSE(account->username().has_value());
  EXPECT_FALSE(h._editUnlocked);
  EXPECT_FALSE(h._sessionCheckInProgress);
  auto* queue = ui::MessageBarQueue::of(&h);
  EXPECT_EQ(queue->currentText(),
            "Offline authorization ended or could not be verified. Sign in online to renew access.");
  EXPECT_EQ(queue->currentDuration(), std::chrono::milliseconds(4000));
}

TEST_F(HomeSession, OfflineRecheckNeitherOverlapsNorEndsANewerSession) {
  signInOffline();
  GateClock gate;
  HomeEnvironment environment = Home::environment();
  environment.vaultClock = &gate;
  Home::setEnvironment(environment);
  Home& h = makeHome();
  // Eight days on, a re-check of alice's session is bound to fail, which makes its late answer a
  // real threat to the session that replaces hers.
  gate.setOffset(8 * 24 * 3600 * kMicrosPerSecond);  // past the offline window

  // With the clock held, the re-check stops where it reads the time, which leaves room to start
  // another one and to change the session under it.
  gate.hold();
  h._recheckSession();
  ASSERT_TRUE(waitUntil([&] { return gate.readers() == 1; }));
  EXPECT_TRUE(h._sessionCheckInProgress);
  h._recheckSession();  // a tick while one runs does nothing
  // Meanwhile the user signs in again under another name.
  account->startOfflineSession(kAddress, "bob");
  gate.release();
  ASSERT_TRUE(waitUntil([&] { return !h._sessionCheckInProgress; }));
  ui::Background::waitForIdle();
  QApplication::processEvents();
  // Still one reader, so the second call did not start a check of its own. The failed answer about
  // alice must not end bob's session either.
  EXPECT_EQ(gate.readers(), 1);
  EXPECT_EQ(sessionsEnded, 0);
  EXPECT_EQ(account->username(), std::optional<std::string>("bob"));
  EXPECT_TRUE(account->offline());

  // The next re-check is of bob's session, which has no record: that one ends.
  h._recheckSession();
  EXPECT_TRUE(waitUntil([&] { return sessionsEnded == 1; }));
}

TEST_F(HomeSession, ReturnToTheForegroundRechecksUnlessTheStoreIsSuspended) {
  signIn();
  Home& h = makeHome();
  int restored = 0;
  // Both callbacks add to one counter, so the 2 expected below means one call of each from the
  // return to the foreground and none from the inactive state.
  h._restoreResearch = [&] { ++restored; };
  h._restoreAudit = [&] { ++restored; };
  h.onApplicationStateChanged(Qt::ApplicationInactive);  // other changes do nothing
  h.onApplicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(restored, 2);
  ASSERT_TRUE(waitUntil([&] { return server->requestCount("/auth/me") == 1; }));

  ui::Background::waitForIdle();  // no store operation may run for the reservation
  ASSERT_TRUE(library.storage().reserveApplicationUpdate());
  h.onApplicationStateChanged(Qt::ApplicationActive);
  ui::Background::waitForIdle();
  QApplication::processEvents();
  // Both counts stay as they were: while the reservation stands, a return to the foreground
  // neither restores anything nor asks the service.
  EXPECT_EQ(restored, 2);
  EXPECT_EQ(server->requestCount("/auth/me"), 1u);
  library.storage().cancelApplicationUpdateReservation();
}

TEST_F(HomeSession, TheTimerRechecksOfflineSessionsOnly) {
  HomeEnvironment environment = Home::environment();
  environment.sessionRecheck = std::chrono::milliseconds(10);
  Home::setEnvironment(environment);
  signIn();
  Home& h = makeHome();
  EXPECT_EQ(h._sessionTimer->interval(), 10);
  // A condition that is never met turns this into a plain wait with events still handled. It is
  // long enough for many ticks of the 10 ms timer, none of which may send a request for an online
  // session.
  waitUntil([] { return false; }, 150);
  EXPECT_EQ(server->requestCount("/auth/me"), 0u);
  EXPECT_EQ(sessionsEnded, 0);
}

TEST_F(HomeSession, AppBarShowsWhatRuns) {
  signIn();
  Home& h = makeHome();
  h.show();
  // Asks whether the widget would show along with the screen, so the answer does not hang on the
  // window really being on display.
  auto visible = [&](const char* name) { return h.findChild<QWidget*>(name)->isVisibleTo(&h); };
  auto text = [&](const char* name) { return h.findChild<QLabel*>(name)->text(); };
  for (const char* name : {"auditIndicator", "researchIndicator", "draftButton", "busyIndicator", "researchProgress",
                           "researchLine", "draftBanner", "backButton"})
    EXPECT_FALSE(visible(name)) << name;
  EXPECT_TRUE(visible("logoutButton"));
  EXPECT_TRUE(visible("lockButton"));

  h._auditRunning = true;
  h._auditPercent = 42;
  h._researchRunning = true;
  h._researchPercent = 7;
  h._researchMessage = "Searching sources";
  h._researchDraftReady = true;
  h._busy = true;
  // The fields were set directly, so the widgets only follow once the view is updated.
  h.updateView();
  EXPECT_EQ(text("auditIndicator"), "Audit 42%");
  EXPECT_EQ(text("researchIndicator"), "7%");
  EXPECT_EQ(text("researchLine"), "AI Research · 7% — Searching sources");
  EXPECT_EQ(h.findChild<QProgressBar*>("researchProgress")->value(), 7);
  EXPECT_EQ(h.findChild<QToolButton*>("draftButton")->toolTip(), "New plant entry ready for review!");
  for (const char* name : {"auditIndicator", "researchIndicator", "draftButton", "busyIndicator", "researchProgress",
                           "researchLine", "draftBanner"})
    EXPECT_TRUE(visible(name)) << name;
  int reviews = 0;
  h._reviewResearchDraft = [&] { ++reviews; };
  h.findChild<QToolButton*>("draftButton")->click();
  h.findChild<QPushButton*>("reviewDraftButton")->click();
  // Both the app bar button and the banner button lead to the same callback, one call each.
  EXPECT_EQ(reviews, 2);
}

TEST_F(HomeSession, InstallationIsIdleOnlyWhileNothingElseRuns) {
  signIn();
  Home& h = makeHome();
  // Lets work started earlier finish first, so the screen is idle before the flags are tried.
  ui::Background::waitForIdle();
  EXPECT_TRUE(h._windowsInstallationIdle());
  bool Home::*flags[] = {&Home::_busy, &Home::_researchRunning, &Home::_auditRunning, &Home::_batchReviewOpen,
                         &Home::_sessionCheckInProgress};
  // Each flag is raised alone and lowered again, so every one of them is shown to block an
  // installation without help from the others.
  for (bool Home::*flag : flags) {
    h.*flag = true;
    EXPECT_FALSE(h._windowsInstallationIdle());
    h.*flag = false;
  }
  // A reservation of the store blocks the installation too, though no flag is set, and cancelling
  // it makes the screen idle again.
  ASSERT_TRUE(library.storage().reserveApplicationUpdate());
  EXPECT_FALSE(h._windowsInstallationIdle());
  library.storage().cancelApplicationUpdateReservation();
  EXPECT_TRUE(h._windowsInstallationIdle());
}

TEST_F(HomeSession, LogoutAsksOnlyWhileSomethingRuns) {
  signIn();
  {
    Home& h = makeHome();
    ui::DialogSeam seam;
    h.findChild<QToolButton*>("logoutButton")->click();
    ASSERT_TRUE(waitUntil([&] { return sessionsEnded == 1; }));
    EXPECT_TRUE(ui::DialogSeam::opened().empty());
    EXPECT_EQ(server->requestCount("/auth/logout"), 1u);
    EXPECT_FALSE(account->token().has_value());
  }

  // Not the same set as for the idle check above: a running installation is included here, and a
  // session check is not.
  bool Home::*flags[] = {&Home::_busy, &Home::_auditRunning, &Home::_researchRunning, &Home::_installing,
                         &Home::_batchReviewOpen};
  for (bool Home::*flag : flags) {
    // Each round needs its own screen and sign-in, because the accepted logout at its end closes
    // the session.
    home.reset();
    sessionsEnded = 0;
    signIn();
    Home& h = makeHome();
    EXPECT_EQ(h.findChild<QToolButton*>("logoutButton")->toolTip(), "Log out alice");
    h.*flag = true;
    // A new seam starts with no dialogs on record, which is why one opened dialog is expected in
    // every round.
    ui::DialogSeam seam;
    ui::DialogSeam::answerNext(ui::DialogAnswer::dismiss());
    h._logout();
    // Lets a logout that wrongly went ahead after the dismissal finish, so that the checks below
    // would catch it.
    ui::Background::waitForIdle();
    QApplication::processEvents();
    ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
    EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Log out?");
    EXPECT_EQ(sessionsEnded, 0);
    EXPECT_TRUE(account->token().has_value());

    ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
    h._logout();
    ASSERT_TRUE(waitUntil([&] { return sessionsEnded == 1; }));
    EXPECT_FALSE(account->token().has_value());
    h.*flag = false;  // nothing runs behind the flag here
  }
}

TEST_F(HomeSession, SessionEndDuringInstallationLeavesTheUpdateSessionToIt) {
  signIn();
  Home& h = makeHome();
  // This shared pointer keeps the update session alive after the screen has gone, so the test can
  // still ask whether it was disposed.
  std::shared_ptr<ApplicationUpdateSession> session = h._applicationUpdates;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false, installationSawLive = false, installDone = false;
  // The first function is the installation, which blocks until released and then notes whether its
  // session is still usable; the second runs once it is over. The call returns while the first
  // still waits, so the installation runs on another thread.
  h._installWindowsApplication(
      [&](ApplicationUpdateSession& running) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        installationSawLive = !running.disposed();
      },
      [&] { installDone = true; });
  EXPECT_TRUE(h._installing);

  ui::DialogSeam seam;
  // The running installation makes the logout ask first, so an answer has to be queued.
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  h._logout();
  ASSERT_TRUE(waitUntil([&] { return sessionsEnded == 1; }));
  home.reset();  // the root view drops the screen
  // The session has ended and the screen is destroyed, yet the update session stays usable because
  // the installation still holds on to it.
  EXPECT_FALSE(session->disposed());

  {
    // The flag changes under the mutex, so the waiting thread cannot miss it between testing the
    // condition and going to sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitUntil([&] { return installDone; }));
  EXPECT_TRUE(installationSawLive);
  // Disposal was only put off: it follows once the installation is done.
  EXPECT_TRUE(session->disposed());
}

TEST_F(HomeSession, ScreenGoneDisposesTheUpdateSessionOnce) {
  signIn();
  Home& h = makeHome();
  std::shared_ptr<ApplicationUpdateSession> session = h._applicationUpdates;
  EXPECT_EQ(session->initialize(), nullptr);
  EXPECT_EQ(session->checkAtStartup(), StartupUpdateOutcome::unconfigured);
  // With no installation running, disposal comes with the screen's destruction, so it is checked
  // without waiting. The startup check still answers afterwards, with disposed in place of
  // unconfigured.
  home.reset();
  EXPECT_TRUE(session->disposed());
  EXPECT_EQ(session->checkAtStartup(), StartupUpdateOutcome::disposed);
}

}  // namespace
}  // namespace hvl::test
