#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "app/update/application_update_session.h"
#include "tests/shell/home/home_fixture.h"

namespace hvl::test {
namespace {

class HomeSession : public HomeFixture {
 protected:
  static SessionGates& gates(Home& h) { return HomeProbe(h).gates(); }
  // Edit Mode as the lock button tells it.
  static bool editOpen(Home& h) { return h.findChild<QToolButton*>("lockButton")->toolTip() == "Lock edits"; }
};

TEST_F(HomeSession, EditModeOnlineTakesTheServersWindowAndRelocksWhenItEnds) {
  signIn(/*enrol=*/false);
  Home& h = makeHome();
  ui::DialogSeam seam;

  // Without an offline login record the enrolment fails, which only costs a notice.
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("edit-password"));
  // The unlock itself counts as granted even though the offline enrolment after it fails.
  EXPECT_EQ(authorizeNow(), true);
  EXPECT_EQ(
      drainNotices(&h),
      std::vector<QString>{QStringLiteral("Edit Mode unlocked online, but offline Edit Mode could not be enrolled.")});
  gates(h).lockAdmin();
  gates(h)._lockEdit();
  // This one request is the baseline. The same count is expected after the window has run out
  // further down, which tells a local timeout from a lock sent to the service.
  ASSERT_TRUE(waitUntil([&] { return server->requestCount("/auth/edit/lock") == 1; }));
  // With a login record in the vault the next granted unlock can enrol its password, so it leaves
  // no notice.
  OfflineAuthVault(vaultStore, systemClock()).enrollLogin("alice-pass", kAddress, "alice");

  // Open (here with a long window): no prompt. Forced with a wrong password:
  // refused, and the open window and its timer stay.
  gates(h).unlock(100000);
  // The fixture turns each second into 5 ms, so this window lasts 500 seconds and cannot run out
  // during the next steps.
  const size_t prompts = ui::DialogSeam::opened().size();
  EXPECT_EQ(authorizeNow(), true);
  EXPECT_EQ(ui::DialogSeam::opened().size(), prompts);
  QTimer* window = HomeProbe(h).editTimer();
  // An empty password is answered like a wrong one, and the notice names it as incorrect.
  ui::DialogSeam::answerNext(ui::DialogAnswer::text(""));
  EXPECT_EQ(authorizeNow(true), false);
  EXPECT_TRUE(editOpen(h));
  // The same timer object shows that the refusal did not restart the open window.
  EXPECT_EQ(HomeProbe(h).editTimer(), window);
  EXPECT_EQ(drainNotices(&h),
            std::vector<QString>{QStringLiteral("Edit Mode authentication failed: Incorrect Edit Mode password.")});

  // A granted unlock replaces the window with the service's length.
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("edit-password"));
  EXPECT_EQ(authorizeNow(true), true);
  EXPECT_TRUE(drainNotices(&h).empty());
  // 37 is the edit lifetime the fixture gave the service, so the long local window above is gone.
  EXPECT_EQ(gates(h).editWindowSeconds(), 37);
  ASSERT_NE(HomeProbe(h).editTimer(), nullptr);
  EXPECT_NE(HomeProbe(h).editTimer(), window);
  // 37 seconds at 5 ms each make an interval of 185 ms, short enough to wait for below.
  EXPECT_EQ(HomeProbe(h).editTimer()->interval(), 37 * 5);
  EXPECT_EQ(ui::DialogSeam::opened().back().title, "Unlock Edit Mode");
  // The same password was enrolled for offline Edit Mode.
  EXPECT_NO_THROW(OfflineAuthVault(vaultStore, systemClock()).verifyEdit("edit-password", kAddress, "alice"));

  // The window runs out locally; the service is not told.
  EXPECT_TRUE(waitUntil([&] { return !editOpen(h); }));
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
  // One button does both: while locked a click asks for the password, while open it locks without
  // asking.
  h.findChild<QToolButton*>("lockButton")->click();
  ASSERT_TRUE(waitUntil([&] { return editOpen(h); }));
  EXPECT_EQ(h.findChild<QToolButton*>("lockButton")->toolTip(), "Lock edits");
  h.findChild<QToolButton*>("lockButton")->click();
  // Checked without a wait, because the lock takes effect here at once. Only the request to the
  // service follows in the background.
  EXPECT_FALSE(editOpen(h));
  EXPECT_EQ(HomeProbe(h).editTimer(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return server->requestCount("/auth/edit/lock") == 1; }));
}

TEST_F(HomeSession, EditModeOfflineGoesThroughTheVaultForNineHundredSeconds) {
  signInOffline("offline-edit");
  Home& h = makeHome();
  ui::DialogSeam seam;

  ui::DialogSeam::answerNext(ui::DialogAnswer::text("wrong"));
  EXPECT_EQ(authorizeNow(), false);
  std::vector<QString> notices = drainNotices(&h);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].startsWith("Edit Mode authentication failed: ")) << notices[0].toStdString();
  // The notice must be longer than its fixed beginning, so a reason has to follow it.
  EXPECT_GT(notices[0].size(), QString("Edit Mode authentication failed: ").size());

  ui::DialogSeam::answerNext(ui::DialogAnswer::text("offline-edit"));
  EXPECT_EQ(authorizeNow(), true);
  // Offline the window is 900 seconds, not the 37 that the service is set up to give.
  EXPECT_EQ(gates(h).editWindowSeconds(), 900);
  EXPECT_EQ(server->requests().size(), 0u);  // nothing reached the service

  // Offline, the lock button only locks locally.
  gates(h)._lockEdit();
  EXPECT_FALSE(editOpen(h));
  // A request sent by mistake would come from a worker, so the count is only meaningful once the
  // workers are idle.
  ui::Background::waitForIdle();
  EXPECT_EQ(server->requests().size(), 0u);
}

TEST_F(HomeSession, AdministratorModeOpensOnlineOnlyAndRelocks) {
  signInOffline();
  {
    Home& h = makeHome();
    ui::DialogSeam seam;
    gates(h)._adminAccess();
    EXPECT_FALSE(gates(h).adminUnlocked());
    EXPECT_TRUE(ui::DialogSeam::opened().empty());  // no prompt
    EXPECT_EQ(drainNotices(&h),
              std::vector<QString>{QStringLiteral("Administrator Mode requires a fresh online NAS login.")});
  }
  // The screen holds a reference to the account, so it is dropped before the account changes from
  // the offline to an online session.
  home.reset();
  account->clearLocalSession();
  signIn();
  Home& h = makeHome();
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("nope"));
  gates(h)._adminAccess();
  ui::Background::waitForIdle();
  // Either outcome ends the wait, so a wrongly granted password fails on the next line instead of
  // timing out. Draining also removes the refusal's notice.
  ASSERT_TRUE(waitUntil([&] { return !drainNotices(&h).empty() || gates(h).adminUnlocked(); }));
  EXPECT_FALSE(gates(h).adminUnlocked());

  ui::DialogSeam::answerNext(ui::DialogAnswer::text("admin-password"));
  gates(h)._adminAccess();
  ASSERT_TRUE(waitUntil([&] { return gates(h).adminUnlocked(); }));
  // The fixture sets 41 for Administrator Mode and 37 for Edit Mode, so a mix-up of the two
  // lifetimes would show.
  EXPECT_EQ(gates(h).adminWindowSeconds(), 41);
  EXPECT_TRUE(waitUntil([&] { return !gates(h).adminUnlocked(); }));  // the window ran out
  // As with Edit Mode, a window that runs out is closed here without a request to the service.
  EXPECT_EQ(server->requestCount("/auth/admin/lock"), 0u);
}

TEST_F(HomeSession, OnlineRecheckEndsTheSessionOnlyOn401) {
  struct Case {
    int status;
    bool ends;
  };
  // The order saves a login: after the 500 the token is still there and the 401 case goes on with
  // it.
  for (Case c : {Case{500, false}, Case{401, true}}) {
    SCOPED_TRACE(c.status);
    sessionsEnded = 0;
    if (!account->token()) signIn();
    Home& h = makeHome();
    // 1000 seconds become 5 real ones at the fixture's scale, so neither window closes by itself
    // during a normal run.
    gates(h).unlockAdmin(1000);
    gates(h).unlock(1000);
    server->addFault(on("GET", "/auth/me", c.status));
    gates(h)._recheckSession();
    ui::Background::waitForIdle();
    // That nothing happens can only be shown by waiting a fixed time, here 200 ms. An expected end
    // returns as soon as it comes, within 5 seconds.
    waitUntil([&] { return sessionsEnded > 0; }, c.ends ? 5000 : 200);
    EXPECT_EQ(sessionsEnded, c.ends ? 1 : 0);
    EXPECT_EQ(account->token().has_value(), !c.ends);
    // The address stays even when the token goes.
    EXPECT_EQ(account->serverUrl(), std::optional<std::string>(kAddress));
    EXPECT_EQ(gates(h).editUnlocked(), !c.ends);  // an ended screen is not redrawn
    EXPECT_EQ(gates(h).adminUnlocked(), !c.ends);
    EXPECT_TRUE(drainNotices(&h).empty());
    server->clearFaults();
  }
}

TEST_F(HomeSession, TheScreenMayBeDroppedInsideTheSessionEndedCallback) {
  // The callback now destroys the screen that is calling it, so the gates must not touch the
  // screen or themselves once it has run.
  dropOnSessionEnd = true;
  signIn();
  makeHome();
  server->addFault(on("GET", "/auth/me", 401));
  gates(*home)._recheckSession();
  // First way to an end: the service refuses the token during a re-check.
  ASSERT_TRUE(waitUntil([&] { return sessionsEnded == 1; }));
  EXPECT_EQ(home, nullptr);

  signIn();
  makeHome();
  // Second way to an end: the user logs out. The counter goes on from 1, so this end makes it 2.
  gates(*home)._logout();
  ASSERT_TRUE(waitUntil([&] { return sessionsEnded == 2; }));
  EXPECT_EQ(home, nullptr);
}

TEST_F(HomeSession, OnlineRecheckFollowsTheServersWindows) {
  signIn();
  Home& h = makeHome();
  gates(h).unlock(1000);  // open here, closed at the service
  gates(h).unlockAdmin(1000);
  // Opened at the service through the account, not through the gates. The service now reports
  // Administrator Mode open and Edit Mode closed, while both are open on the screen.
  account->adminUnlock("admin-password");
  gates(h)._recheckSession();
  ASSERT_TRUE(waitUntil([&] { return !editOpen(h); }));
  // Closing the window from the service's answer also removes its timer.
  EXPECT_EQ(HomeProbe(h).editTimer(), nullptr);
  EXPECT_TRUE(gates(h).adminUnlocked());  // the service says true
  EXPECT_EQ(sessionsEnded, 0);
}

TEST_F(HomeSession, FailedOfflineRecheckEndsTheSessionWithItsBar) {
  signInOffline();
  // Starts from the current environment so that the fixture's vault store and window scale are
  // kept; only the interval changes.
  HomeEnvironment environment = Home::environment();
  environment.sessionRecheck = std::chrono::milliseconds(20);
  Home::setEnvironment(environment);
  Home& h = makeHome();
  gates(h).unlock(1000);
  // A passing re-check changes nothing. The timer may start the next one at
  // any moment, so only the end of a check is awaited.
  gates(h)._recheckSession();
  ASSERT_TRUE(waitUntil([&] { return !gates(h).sessionCheckInProgress(); }));
  EXPECT_EQ(sessionsEnded, 0);

  // The record goes: the timer's next re-check fails.
  OfflineAuthVault(vaultStore, systemClock()).clearUser(kAddress, "alice");
  ASSERT_TRUE(waitUntil([&] { return sessionsEnded > 0; }));
  // With a tick every 20 ms a second end could easily follow the first, so the exact count
  // matters.
  EXPECT_EQ(sessionsEnded, 1);
  EXPECT_FALSE(account->offline());
  EXPECT_FALSE(account->username().has_value());
  EXPECT_FALSE(gates(h).editUnlocked());  // an ended screen is not redrawn
  EXPECT_FALSE(gates(h).sessionCheckInProgress());
  auto* queue = ui::MessageBarQueue::of(&h);
  EXPECT_EQ(queue->currentText(),
            "Offline authorization ended or could not be verified. Sign in online to renew access.");
  EXPECT_EQ(queue->currentDuration(), std::chrono::milliseconds(4000));
}

TEST_F(HomeSession, OfflineRecheckNeitherOverlapsNorEndsANewerSession) {
  signInOffline();
  // The vault reads its time from this clock during a re-check, so holding the clock stops a check
  // halfway.
  TestClock gate;
  HomeEnvironment environment = Home::environment();
  environment.vaultClock = &gate;
  Home::setEnvironment(environment);
  Home& h = makeHome();
  gate.set(8 * 24 * 3600 * kMicrosPerSecond);  // past the offline window

  gate.hold();
  gates(h)._recheckSession();
  // One reading means the worker has reached the clock and waits there.
  ASSERT_TRUE(waitUntil([&] { return gate.readings() == 1; }));
  EXPECT_TRUE(gates(h).sessionCheckInProgress());
  gates(h)._recheckSession();  // a tick while one runs does nothing
  // Meanwhile the user signs in again under another name.
  account->startOfflineSession(kAddress, "bob");
  // The held check began for alice and finishes while the account belongs to bob, so its result
  // must not end his session.
  gate.release();
  ASSERT_TRUE(waitUntil([&] { return !gates(h).sessionCheckInProgress(); }));
  ui::Background::waitForIdle();
  QApplication::processEvents();
  // Still one reading: the second call was dropped, not queued to run after the first.
  EXPECT_EQ(gate.readings(), 1);
  EXPECT_EQ(sessionsEnded, 0);
  EXPECT_EQ(account->username(), std::optional<std::string>("bob"));
  EXPECT_TRUE(account->offline());

  // The next re-check is of bob's session, which has no record: that one ends.
  gates(h)._recheckSession();
  EXPECT_TRUE(waitUntil([&] { return sessionsEnded == 1; }));
}

TEST_F(HomeSession, ReturnToTheForegroundRechecksUnlessTheStoreIsSuspended) {
  signIn();
  Home& h = makeHome();
  int restored = 0;
  // Counters stand in for both restore workflows, so one return to the foreground adds 2.
  HomeProbe(h).workflows().restoreResearch = [&] { ++restored; };
  HomeProbe(h).workflows().restoreAudit = [&] { ++restored; };
  HomeProbe(h).applicationStateChanged(Qt::ApplicationInactive);  // other changes do nothing
  HomeProbe(h).applicationStateChanged(Qt::ApplicationActive);
  // Still 2 after both state changes, so the inactive one restored nothing.
  EXPECT_EQ(restored, 2);
  ASSERT_TRUE(waitUntil([&] { return server->requestCount("/auth/me") == 1; }));

  ui::Background::waitForIdle();  // no store operation may run for the reservation
  // The reservation suspends the store. The return to the foreground that follows must neither
  // restore anything nor ask the service.
  ASSERT_TRUE(library.storage().reserveApplicationUpdate());
  HomeProbe(h).applicationStateChanged(Qt::ApplicationActive);
  ui::Background::waitForIdle();
  // Lets late results arrive before the counts are compared with those from before the
  // reservation.
  QApplication::processEvents();
  EXPECT_EQ(restored, 2);
  EXPECT_EQ(server->requestCount("/auth/me"), 1u);
  library.storage().cancelApplicationUpdateReservation();
}

// The open and the closed lock differ at a glance: in colour everywhere and
// in shape (a solid body against a hollow one), not in a few shackle pixels.
TEST_F(HomeSession, TheLockButtonsOpenAndClosedLocksDifferAtAGlance) {
  signIn();
  Home& h = makeHome();
  h.show();
  auto* lock = h.findChild<QToolButton*>("lockButton");
  // Both states are drawn at the same size and in one pixel format, so they can be compared pixel
  // by pixel.
  auto drawn = [&] { return lock->icon().pixmap(QSize(24, 24)).toImage().convertToFormat(QImage::Format_ARGB32); };
  const QImage closed = drawn();
  EXPECT_EQ(lock->toolTip(), "Unlock Edit Mode");
  gates(h).unlock(1000);
  const QImage open = drawn();
  EXPECT_EQ(lock->toolTip(), "Lock edits");
  ASSERT_EQ(closed.size(), open.size());
  int inked = 0, differing = 0, closedBody = 0, openBody = 0;
  for (int y = 0; y < closed.height(); ++y)
    for (int x = 0; x < closed.width(); ++x) {
      // An alpha above 128 counts as drawn, which leaves out the faint edge pixels of smooth
      // drawing.
      const bool c = qAlpha(closed.pixel(x, y)) > 128, o = qAlpha(open.pixel(x, y)) > 128;
      // Pixels empty in both icons are skipped, otherwise the shared background would hide how
      // much differs.
      if (!c && !o) continue;
      ++inked;
      if (c != o || closed.pixelColor(x, y).rgb() != open.pixelColor(x, y).rgb()) ++differing;
      // Only the rows from 13 down, the lower part of the icon, are counted for the body.
      if (y >= 13) {
        closedBody += c;
        openBody += o;
      }
    }
  // Of 200 drawn pixels, for example, more than 150 must differ.
  EXPECT_GT(differing, inked * 3 / 4);
  // If the open lock has 60 body pixels, the closed one needs more than 90.
  EXPECT_GT(closedBody, openBody * 3 / 2);
}

TEST_F(HomeSession, TheTimerRechecksOfflineSessionsOnly) {
  HomeEnvironment environment = Home::environment();
  environment.sessionRecheck = std::chrono::milliseconds(10);
  Home::setEnvironment(environment);
  signIn();
  Home& h = makeHome();
  EXPECT_EQ(h.findChild<QTimer*>("sessionTimer")->interval(), 10);
  // The condition is never true, so this just lets 150 ms pass, time for about 15 ticks of the 10
  // ms timer.
  waitUntil([] { return false; }, 150);
  EXPECT_EQ(server->requestCount("/auth/me"), 0u);
  EXPECT_EQ(sessionsEnded, 0);
}

TEST_F(HomeSession, AppBarShowsWhatRuns) {
  signIn();
  Home& h = makeHome();
  h.show();
  // Visibility is asked relative to the screen, so it does not depend on whether the window itself
  // is shown.
  auto visible = [&](const char* name) { return h.findChild<QWidget*>(name)->isVisibleTo(&h); };
  auto text = [&](const char* name) { return h.findChild<QLabel*>(name)->text(); };
  for (const char* name : {"auditIndicator", "researchIndicator", "draftButton", "busyIndicator", "researchProgress",
                           "researchLine", "draftBanner", "backButton"})
    EXPECT_FALSE(visible(name)) << name;
  EXPECT_TRUE(visible("logoutButton"));
  EXPECT_TRUE(visible("lockButton"));

  // All the flags change in one call, and the widgets are read right after it without a wait.
  HomeProbe(h).changeFlags([](HomeFlags& flags) {
    flags.auditRunning = true;
    flags.auditPercent = 42;
    flags.researchRunning = true;
    flags.researchPercent = 7;
    flags.researchMessage = "Searching sources";
    flags.researchDraftReady = true;
    flags.busy = true;
  });
  EXPECT_EQ(text("auditIndicator"), "Audit 42%");
  EXPECT_EQ(text("researchIndicator"), "7%");
  EXPECT_EQ(text("researchLine"), "AI Research · 7% — Searching sources");
  EXPECT_EQ(h.findChild<QProgressBar*>("researchProgress")->value(), 7);
  EXPECT_EQ(h.findChild<QToolButton*>("draftButton")->toolTip(), "New plant entry ready for review!");
  for (const char* name : {"auditIndicator", "researchIndicator", "draftButton", "busyIndicator", "researchProgress",
                           "researchLine", "draftBanner"})
    EXPECT_TRUE(visible(name)) << name;
  int reviews = 0;
  HomeProbe(h).workflows().reviewResearchDraft = [&] { ++reviews; };
  h.findChild<QToolButton*>("draftButton")->click();
  h.findChild<QPushButton*>("reviewDraftButton")->click();
  // The icon in the app bar and the button in the banner start the same workflow, one call each.
  EXPECT_EQ(reviews, 2);
}

TEST_F(HomeSession, InstallationIsIdleOnlyWhileNothingElseRuns) {
  signIn();
  Home& h = makeHome();
  // Work started by the new screen must be over first, or the idle check below could fail for that
  // reason.
  ui::Background::waitForIdle();
  EXPECT_TRUE(HomeProbe(h).installationIdle());
  // Pointers to members let one loop test each flag alone. Every flag is cleared again before the
  // next is set, so each refusal has a single cause.
  for (bool HomeFlags::*flag :
       {&HomeFlags::busy, &HomeFlags::researchRunning, &HomeFlags::auditRunning, &HomeFlags::batchReviewOpen}) {
    HomeProbe(h).changeFlags([flag](HomeFlags& flags) { flags.*flag = true; });
    EXPECT_FALSE(HomeProbe(h).installationIdle());
    HomeProbe(h).changeFlags([flag](HomeFlags& flags) { flags.*flag = false; });
  }
  HomeProbe(h).setSessionCheckInProgress(true);
  EXPECT_FALSE(HomeProbe(h).installationIdle());
  HomeProbe(h).setSessionCheckInProgress(false);
  ASSERT_TRUE(library.storage().reserveApplicationUpdate());
  EXPECT_FALSE(HomeProbe(h).installationIdle());
  // After the reservation is cancelled the screen is idle again, which shows that none of the
  // blocks above left anything behind.
  library.storage().cancelApplicationUpdateReservation();
  EXPECT_TRUE(HomeProbe(h).installationIdle());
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

  for (bool HomeFlags::*flag : {&HomeFlags::busy, &HomeFlags::auditRunning, &HomeFlags::researchRunning,
                                &HomeFlags::installing, &HomeFlags::batchReviewOpen}) {
    // The previous round ended with a logout, so each flag gets a new session and a new screen.
    home.reset();
    sessionsEnded = 0;
    signIn();
    Home& h = makeHome();
    EXPECT_EQ(h.findChild<QToolButton*>("logoutButton")->toolTip(), "Log out alice");
    HomeProbe(h).changeFlags([flag](HomeFlags& flags) { flags.*flag = true; });
    ui::DialogSeam seam;
    // Closing the question without choosing counts as no.
    ui::DialogSeam::answerNext(ui::DialogAnswer::dismiss());
    gates(h)._logout();
    // A logout begun in spite of the answer would finish on a worker, so that is awaited before
    // the session is checked.
    ui::Background::waitForIdle();
    QApplication::processEvents();
    ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
    EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Log out?");
    EXPECT_EQ(sessionsEnded, 0);
    EXPECT_TRUE(account->token().has_value());

    ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
    gates(h)._logout();
    ASSERT_TRUE(waitUntil([&] { return sessionsEnded == 1; }));
    EXPECT_FALSE(account->token().has_value());
    // The screen is still there after the session end, because dropOnSessionEnd is false in this
    // test.
    HomeProbe(h).changeFlags([flag](HomeFlags& flags) { flags.*flag = false; });  // nothing runs behind it here
  }
}

TEST_F(HomeSession, SessionEndDuringInstallationLeavesTheUpdateSessionToIt) {
  signIn();
  Home& h = makeHome();
  // This shared pointer keeps the session object alive after the screen is gone, so its state can
  // still be asked.
  std::shared_ptr<ApplicationUpdateSession> session = HomeProbe(h).updates();
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false, installationSawLive = false, installDone = false;
  // The installation waits on a worker until the test releases it, which leaves time to log out
  // and drop the screen in between.
  HomeProbe(h).installWindowsApplication(
      [&](ApplicationUpdateSession& running) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        installationSawLive = !running.disposed();
      },
      [&] { installDone = true; });
  EXPECT_TRUE(HomeProbe(h).flags().installing);

  ui::DialogSeam seam;
  // A running installation makes the logout ask, so it needs a yes.
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  gates(h)._logout();
  ASSERT_TRUE(waitUntil([&] { return sessionsEnded == 1; }));
  home.reset();  // the root view drops the screen
  // The screen is gone but the installation still uses the session, so disposal has to wait for
  // it.
  EXPECT_FALSE(session->disposed());

  {
    // The flag is set under the mutex so that the worker cannot check it, miss the notification
    // and then sleep for good.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // The done callback still arrives although the screen that started the installation no longer
  // exists.
  ASSERT_TRUE(waitUntil([&] { return installDone; }));
  EXPECT_TRUE(installationSawLive);
  // The installation's end disposes the session that the screen left to it.
  EXPECT_TRUE(session->disposed());
}

TEST_F(HomeSession, ScreenGoneDisposesTheUpdateSessionOnce) {
  signIn();
  Home& h = makeHome();
  std::shared_ptr<ApplicationUpdateSession> session = HomeProbe(h).updates();
  EXPECT_EQ(session->initialize(), nullptr);
  // Returns what the callback has reported by the time checkAtStartup() returns. A later answer
  // would leave the result empty and fail the comparison.
  auto outcome = [&] {
    std::optional<StartupUpdateOutcome> seen;
    session->checkAtStartup([&](StartupUpdateOutcome o) { seen = o; });
    return seen;
  };
  EXPECT_EQ(outcome(), StartupUpdateOutcome::unconfigured);
  // Nothing is being installed here, so dropping the screen disposes the session at once.
  home.reset();
  EXPECT_TRUE(session->disposed());
  // A disposed session still calls back, with an outcome of its own, so a caller is not left
  // waiting.
  EXPECT_EQ(outcome(), StartupUpdateOutcome::disposed);
}

}  // namespace
}  // namespace hvl::test
