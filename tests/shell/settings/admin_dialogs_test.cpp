#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "app/accounts/ui/login_record_dialog.h"
#include "app/accounts/ui/user_setup_dialog.h"
#include "app/base/json.h"
#include "tests/shell/settings/settings_fixture.h"

namespace hvl::test {
namespace {

// Starts each test with an administrator signed in and three accounts in the list, in the order
// alice, bob, carol. Several tests rely on that order and count.
class AdminDialogs : public SettingsFixture {
 protected:
  // The tab is made last, so it is built with the accounts in place and the administrator signed
  // in.
  void SetUp() override {
    SettingsFixture::SetUp();
    auth->addAccount("bob", "bob-pass");
    auth->addAccount("carol", "carol-pass");
    signInAsAdmin();
    makeTab();
  }
  // Uses an account service of its own, so the administrator's session is not touched. A wrong
  // password is expected to throw, and the exception is dropped because only the server's count
  // matters.
  void failLogins(const char* user, int times) {
    AccountService other;
    for (int i = 0; i < times; ++i) {
      try {
        other.login(kAddress, user, "wrong", "test");
      } catch (const AccountHttpException&) {
      }
    }
  }
  // The rows of the User Setup dialog: "name: status".
  static std::vector<QString> rows(QDialog& d) {
    std::vector<QString> out;
    for (auto* row : d.findChildren<settings::InfoRow*>("userRow"))
      out.push_back(row->title()->text() + ": " + row->subtitle()->text());
    return out;
  }
  // Opens User Setup and runs `inside` while it is open.
  void inUserSetup(std::function<void(UserSetupDialog&)> inside) {
    // The answer is queued first because the dialog takes it when it opens. The cast is unchecked,
    // so the next dialog to open has to be User Setup.
    ui::DialogSeam::answerNext(
        ui::DialogAnswer::act([inside](QDialog& d) { inside(static_cast<UserSetupDialog&>(d)); }));
    tab->accountDialogs()._userSetup();
    settle();
  }
  // Later requests overwrite earlier ones, so the newest body is returned, or an empty string if
  // the path was never asked for.
  std::string lastBody(const std::string& path) {
    std::string body;
    for (const auto& r : server->requests())
      if (r.path == path) body = r.body;
    return body;
  }
  // Waits until a request beyond `requestsBefore` has reached the server and no background work is
  // left, so the count must be taken before the click. The extra event rounds let posted results,
  // and whatever those post in turn, reach the dialog.
  static void pump(UserSetupDialog& d, size_t requestsBefore, peers::NasStandin& server) {
    waitUntil([&] { return server.requests().size() > requestsBefore && ui::Background::activeCount() == 0; });
    ui::Background::waitForIdle();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    (void)d;
  }
};

TEST_F(AdminDialogs, LockedAdministratorOpensNothing) {
  home.adminUnlocked = false;
  ui::DialogSeam seam;
  tab->accountDialogs()._userSetup();
  tab->accountDialogs()._loginRecord();
  // Settling before the counts gives a request that was wrongly sent time to show up.
  settle();
  EXPECT_TRUE(ui::DialogSeam::opened().empty());
  EXPECT_EQ(server->requestCount("/auth/admin/users"), 0u);
  EXPECT_EQ(server->requestCount("/auth/admin/audit"), 0u);
}

TEST_F(AdminDialogs, UserSetupListsAccountsWithTheirLockState) {
  // Two failures are only counted, while five reach the limit and lock the account, which gives
  // both kinds of status in one list.
  failLogins("bob", 2);
  failLogins("carol", 5);
  ui::DialogSeam seam;
  std::vector<QString> shown;
  inUserSetup([&](UserSetupDialog& d) { shown = rows(d); });
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "User Setup");
  EXPECT_TRUE(ui::DialogSeam::opened()[0].dismissable);
  EXPECT_EQ(shown,
            (std::vector<QString>{"alice: Consecutive failed attempts: 0/5", "bob: Consecutive failed attempts: 2/5",
                                  "carol: LOCKED — administrator reset required"}));
  // The lock flag wins over the count: dan has one failure of five but is locked, so the locked
  // text is shown.
  AccountUser lockedButCounted{"dan", 1, true};
  EXPECT_EQ(UserSetupDialog::statusOf(lockedButCounted), "LOCKED — administrator reset required");
}

TEST_F(AdminDialogs, AddingAUserSendsTheTrimmedNameAndShowsTheNewList) {
  ui::DialogSeam seam;
  std::vector<QString> after;
  inUserSetup([&](UserSetupDialog& d) {
    ui::DialogSeam::answerNext(ui::DialogAnswer::text("   "));  // nothing is sent
    d.findChild<QAbstractButton*>("addUserButton")->click();
    ui::DialogSeam::answerNext(ui::DialogAnswer::text("  dave  "));
    // Counted after the blank attempt, so pump() waits for the request that carries "dave". The
    // total of one add-user request below covers both clicks.
    const size_t before = server->requests().size();
    d.findChild<QAbstractButton*>("addUserButton")->click();
    pump(d, before, *server);
    after = rows(d);
  });
  EXPECT_EQ(server->requestCount("/auth/admin/add-user"), 1u);
  EXPECT_EQ(parseJson(lastBody("/auth/admin/add-user")), Json({{"username", "dave"}}));
  // The three accounts of the fixture and the new one. The list is read inside the dialog, so it
  // has been refreshed without reopening.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after.back(), "dave: Consecutive failed attempts: 0/5");
  EXPECT_TRUE(notices().empty());
}

TEST_F(AdminDialogs, AFailedAddKeepsTheDialogAndOffersTheNameAgain) {
  struct Case {
    const char* typed;
    QString notice;
  };
  // "Bob" clashes with the existing "bob" although the case differs, and "new user" is refused for
  // its form. Both refusals come from the server, as pump() waits for a request.
  const std::vector<Case> cases = {{"Bob", "Could not add user: That user already exists."},
                                   {"new user", "Could not add user: Invalid user name."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ui::DialogSeam seam;
    QString offered;
    std::vector<QString> noticesInside;
    bool stillOpen = false;
    inUserSetup([&](UserSetupDialog& d) {
      ui::DialogSeam::answerNext(ui::DialogAnswer::text(c.typed));
      const size_t before = server->requests().size();
      d.findChild<QAbstractButton*>("addUserButton")->click();
      pump(d, before, *server);
      noticesInside = notices();
      // Three rows mean the refused name was not added to the list.
      stillOpen = d.isOpen() && rows(d).size() == 3;
      // The second click opens the prompt again only to read what it was filled with; rejecting it
      // ends the attempt.
      ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& prompt) {
        offered = prompt.findChild<QLineEdit*>("askTextField")->text();
        prompt.reject();
      }));
      d.findChild<QAbstractButton*>("addUserButton")->click();
    });
    EXPECT_EQ(noticesInside, std::vector<QString>{c.notice});
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(offered, c.typed);
  }
}

TEST_F(AdminDialogs, ResettingAUserClearsItsOfflineRecordUnlocksItAndSaysSo) {
  failLogins("carol", 5);
  // Two users get offline records, so the test can tell that only the reset user's record is
  // removed and alice's stays.
  vault().enrollLogin("carol-pass", kAddress, "carol");
  vault().enrollLogin("alice-pass", kAddress, "alice");
  ui::DialogSeam seam;
  std::vector<QString> after;
  std::vector<QString> said;
  QString confirmTitle;
  inUserSetup([&](UserSetupDialog& d) {
    // Queued for the confirmation that the reset button opens.
    ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
    QAbstractButton* carol = nullptr;
    // The reset buttons share one object name; the username property tells them apart.
    for (auto* b : d.findChildren<QAbstractButton*>("resetUserButton"))
      if (b->property("username").toString() == "carol") carol = b;
    // A failed ASSERT inside the lambda leaves the lambda only, so the checks after inUserSetup()
    // still run.
    ASSERT_NE(carol, nullptr);
    const size_t before = server->requests().size();
    carol->click();
    // The confirmation opened last, on top of User Setup, so it is the last entry.
    confirmTitle = ui::DialogSeam::opened().back().title;
    pump(d, before, *server);
    // The list is loaded again after the reset, which pump() may not have covered. Carol's row
    // read LOCKED before, so an ending of "0/5" can only come from the new list. The size is
    // tested first to keep the index valid.
    waitUntil([&] { return rows(d).size() == 3 && rows(d)[2].endsWith("0/5"); }, 3000);
    after = rows(d);
    said = notices();
  });
  EXPECT_EQ(confirmTitle, "Reset carol?");
  EXPECT_EQ(said, std::vector<QString>{"Reset completed for carol."});
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2], "carol: Consecutive failed attempts: 0/5");
  EXPECT_TRUE(auth->passwordIs("carol", "default-password"));
  EXPECT_FALSE(hasOfflineRecord("carol"));
  EXPECT_TRUE(hasOfflineRecord("alice"));
}

// Each notice has a prefix for the action and then the server's error text. When the reply has no
// such text, as with "{}", the HTTP status takes its place.
TEST_F(AdminDialogs, ServiceFailuresShowTheirPrefixAndTheServersText) {
  struct Case {
    const char* name;
    peers::Fault fault;
    bool insideDialog;
    QString notice;
  };
  const std::vector<Case> cases = {
      {"load refused", on("GET", "/auth/admin/users", 401, R"({"error":"Session expired."})"), false,
       "Could not load users: Session expired."},
      {"load fails", on("GET", "/auth/admin/users", 500, "{}"), false,
       "Could not load users: Authentication API HTTP 500."},
      {"reset fails", on("POST", "/auth/admin/reset-user", 500, R"({"error":"Reset unavailable."})"), true,
       "Could not reset password: Reset unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the fault of the case before, which would otherwise hit this one too.
    server->clearFaults();
    server->addFault(c.fault);
    ui::DialogSeam seam;
    std::vector<QString> said;
    if (c.insideDialog) {
      inUserSetup([&](UserSetupDialog& d) {
        ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
        const size_t before = server->requests().size();
        // Index 1 is the second of the three rows. Which user it is does not matter, as the fault
        // answers the reset request.
        d.findChildren<QAbstractButton*>("resetUserButton")[1]->click();
        pump(d, before, *server);
        said = notices();
      });
    } else {
      tab->accountDialogs()._userSetup();
      settle();
      said = notices();
      // When the list cannot be loaded, the dialog is not opened at all and only the notice
      // appears.
      EXPECT_TRUE(ui::DialogSeam::opened().empty());
    }
    EXPECT_EQ(said, std::vector<QString>{c.notice});
  }
}

// Adds what the login record's tests need: a filled record on the server, a dialog opened directly
// rather than through the tab, and the query last sent.
class LoginRecord : public AdminDialogs {
 protected:
  // Sign-ins a minute apart, the newest last, until the record holds `count`
  // (the administrator's own sign-in is one of them).
  void addEvents(int count) {
    // Counting starts at what the record already holds, so with one sign-in present addEvents(120)
    // adds 119. Times are in microseconds, hence 60'000'000 for a minute.
    for (int i = int(auth->loginEvents().size()); i < count; ++i)
      auth->addLoginEvent({"user" + std::to_string(i % 7), "Windows: desk-" + std::to_string(i % 3), "login",
                           1'735'689'600'000'000 + int64_t(i) * 60'000'000});
  }
  std::unique_ptr<LoginRecordDialog> open() {
    auto d = std::make_unique<LoginRecordDialog>(*account, screen.get());
    d->show();
    loaded(*d);
    return d;
  }
  // A load has ended when there is a page or an error. Checking loading() alone could succeed
  // before the first load has begun.
  static void loaded(LoginRecordDialog& d) {
    waitUntil([&] { return !d.loading() && (d.page() || d.error()); });
  }
  // Returns the full target, since the path lacks the query with the sort, direction and offset.
  std::string lastAudit() {
    std::string target;
    for (const auto& r : server->requests())
      if (r.path == "/auth/admin/audit") target = r.target;
    return target;
  }
  static QAbstractButton* button(QDialog& d, const char* name) { return d.findChild<QAbstractButton*>(name); }
};

TEST_F(LoginRecord, PagesThroughOneHundredTwentyRecordsNewestFirst) {
  addEvents(120);
  auto d = open();
  EXPECT_EQ(lastAudit(), "/auth/admin/audit?sort=timestamp&direction=desc&limit=50&offset=0");
  EXPECT_EQ(d->footerText(), "Records 1–50 of 120");
  EXPECT_FALSE(button(*d, "previousButton")->isEnabled());
  EXPECT_TRUE(button(*d, "nextButton")->isEnabled());
  EXPECT_EQ(d->findChildren<settings::InfoRow*>("loginEvent").size(), 50);

  // Two steps of 50 move the offset from 0 to 100. The last page then holds the 20 records 101 to
  // 120, and Next is disabled.
  button(*d, "nextButton")->click();
  loaded(*d);
  button(*d, "nextButton")->click();
  loaded(*d);
  EXPECT_EQ(lastAudit(), "/auth/admin/audit?sort=timestamp&direction=desc&limit=50&offset=100");
  EXPECT_EQ(d->footerText(), "Records 101–120 of 120");
  EXPECT_FALSE(button(*d, "nextButton")->isEnabled());
  EXPECT_TRUE(button(*d, "previousButton")->isEnabled());

  // A sort or direction change starts again at the first page.
  auto* sort = d->findChild<QComboBox*>("sortChoice");
  EXPECT_EQ(sort->currentText(), "Date / Time");
  // Sort and direction are independent: choosing "user" keeps the descending order, and switching
  // the direction below keeps the sort. The query uses the key "user" while the box shows
  // "Username".
  d->chooseSort("user");
  loaded(*d);
  EXPECT_EQ(lastAudit(), "/auth/admin/audit?sort=user&direction=desc&limit=50&offset=0");
  EXPECT_EQ(sort->currentText(), "Username");
  EXPECT_EQ(button(*d, "directionButton")->text(), "Descending");
  button(*d, "directionButton")->click();
  loaded(*d);
  EXPECT_EQ(lastAudit(), "/auth/admin/audit?sort=user&direction=asc&limit=50&offset=0");
  EXPECT_EQ(button(*d, "directionButton")->text(), "Ascending");
  EXPECT_EQ(d->footerText(), "Records 1–50 of 120");
}

TEST_F(LoginRecord, RowsShowUserEventDeviceAndLocalTime) {
  // A fixed reply replaces the server's own record, so every shown field is known.
  server->addFault(on("GET", "/auth/admin/audit", 200,
                      R"({"records":[{"username":"bob","device":"Windows: desk","eventType":"login",)"
                      R"("timestamp":"2025-01-03T04:05:06Z"}],"total":1})"));
  auto d = open();
  auto rows = d->findChildren<settings::InfoRow*>("loginEvent");
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0]->title()->text(), "bob — login");
  EXPECT_EQ(rows[0]->subtitle()->text(), "Windows: desk");
  QLabel* time = rows[0]->findChild<QLabel*>("loginEventTime");
  // The expected text goes through the same formatter, so the check holds in any time zone; the
  // format itself has its own test. The formatter takes microseconds, so Qt's milliseconds are
  // multiplied by 1000.
  EXPECT_EQ(time->text(), AccountDialogs::_formatAuditTime(
                              QDateTime::fromString("2025-01-03T04:05:06Z", Qt::ISODate).toMSecsSinceEpoch() * 1000));
  EXPECT_EQ(time->font().pixelSize(), 12);
}

TEST_F(LoginRecord, FormatsLocalTimesMonthFirstOnA24HourClock) {
  struct Case {
    QDateTime local;
    const char* shown;
  };
  // The times are built as local ones, so the expected texts do not depend on the machine's zone.
  // 13:05 shows the 24-hour clock, and November 9 as 11/09 shows the month first.
  const std::vector<Case> cases = {
      {QDateTime(QDate(2025, 1, 3), QTime(4, 5, 6), Qt::LocalTime), "01/03/2025 04:05:06"},
      {QDateTime(QDate(2024, 11, 9), QTime(13, 5, 0), Qt::LocalTime), "11/09/2024 13:05:00"},
      {QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59), Qt::LocalTime), "12/31/2024 23:59:59"}};
  for (const Case& c : cases) EXPECT_EQ(AccountDialogs::_formatAuditTime(c.local.toMSecsSinceEpoch() * 1000), c.shown);
}

TEST_F(LoginRecord, AnEmptyRecordSaysSo) {
  server->addFault(on("GET", "/auth/admin/audit", 200, R"({"records":[],"total":0})"));
  auto d = open();
  ASSERT_NE(d->findChild<QLabel*>("noLoginRecords"), nullptr);
  EXPECT_EQ(d->findChild<QLabel*>("noLoginRecords")->text(), "No login records.");
  // An empty page counts from 0; adding one to the offset as usual would give "1–0".
  EXPECT_EQ(d->footerText(), "Records 0–0 of 0");
}

TEST_F(LoginRecord, AnErrorStaysThroughPreviousAndNextUntilRefresh) {
  addEvents(120);
  auto d = open();
  button(*d, "nextButton")->click();
  loaded(*d);
  // The second page is needed so that Previous still has somewhere to go once the error shows.
  ASSERT_EQ(d->offset(), 50);

  server->addFault(on("GET", "/auth/admin/audit", 500, R"({"error":"Audit store offline."})"));
  button(*d, "refreshButton")->click();
  loaded(*d);
  EXPECT_EQ(d->error(), "Audit store offline.");
  EXPECT_TRUE(d->findChild<QLabel*>("loginRecordError")->isVisible());
  EXPECT_EQ(d->footerText(), "Records 0–0 of 0");
  EXPECT_FALSE(button(*d, "nextButton")->isEnabled());

  // Taken before the click, to show that Previous moves the offset from 50 to 0 without asking the
  // server.
  const size_t requests = server->requestCount("/auth/admin/audit");
  button(*d, "previousButton")->click();
  // The condition is never true, so this just runs events for 100 ms and gives an unwanted request
  // time to arrive.
  waitUntil([] { return false; }, 100);
  EXPECT_EQ(d->offset(), 0);
  EXPECT_EQ(server->requestCount("/auth/admin/audit"), requests);  // no load while the error stands
  EXPECT_EQ(d->error(), "Audit store offline.");

  server->clearFaults();
  // Refresh loads from the offset that Previous left behind, so the first page appears and not the
  // second.
  button(*d, "refreshButton")->click();
  loaded(*d);
  EXPECT_EQ(d->error(), std::nullopt);
  EXPECT_EQ(d->footerText(), "Records 1–50 of 120");
}

TEST_F(LoginRecord, OneLoadAtATimeAndOnlyTheCurrentQueryIsShown) {
  addEvents(60);
  peers::Fault slow;
  slow.path = "/auth/admin/audit";
  // 300000 microseconds keep the first load running for 0.3 seconds while the test acts. With
  // `times` at 1 the second load is not slowed.
  slow.delayMicros = 300000;
  slow.times = 1;
  server->addFault(slow);
  auto d = std::make_unique<LoginRecordDialog>(*account, screen.get());
  d->show();
  // The buttons and the progress bar are checked only once the load is known to be running.
  ASSERT_TRUE(waitUntil([&] { return d->loading(); }));
  EXPECT_FALSE(button(*d, "refreshButton")->isEnabled());
  EXPECT_TRUE(d->findChild<QProgressBar*>("loginRecordProgress")->isVisible());
  // Refreshing during a load starts no request of its own. The changed direction needs one more
  // load after the first, so the server sees two requests, not three.
  d->refreshPage();
  d->switchDirection();  // while the first load runs
  loaded(*d);
  ASSERT_TRUE(d->page().has_value());
  EXPECT_EQ(lastAudit(), "/auth/admin/audit?sort=timestamp&direction=asc&limit=50&offset=0");
  EXPECT_EQ(server->requestCount("/auth/admin/audit"), 2u);
  // Oldest first now: the page is the ascending one.
  EXPECT_LT(d->page()->events.front().timestamp, d->page()->events.back().timestamp);
}

TEST_F(LoginRecord, OpensFromTheAdminCardAndLoadsWhileOpen) {
  addEvents(3);
  ui::DialogSeam seam;
  QString footer;
  // Queued before the button is clicked. The footer is copied out because the dialog is closed
  // from within the action.
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& d) {
    auto& record = static_cast<LoginRecordDialog&>(d);
    loaded(record);
    footer = record.footerText();
    button(d, "closeButton")->click();
  }));
  // The card is opened first, so that its button can be clicked as a user would.
  child<settings::SettingsCard>(tab, "adminCard")->setExpanded(true);
  child(tab, "loginRecordButton")->click();
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "NAS Login Record");
  // Only the start is compared, so the test does not depend on the exact number of sign-ins.
  EXPECT_TRUE(footer.startsWith("Records 1–")) << footer.toStdString();
}

}  // namespace
}  // namespace hvl::test
