#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include "tests/shell/settings/settings_fixture.h"

namespace hvl::test {
namespace {

class OwnPassword : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    signIn();
    vault().enrollLogin("alice-pass", kAddress, "alice");
    // Only the home screen's flags are set; no unlock is asked of the service.
    home.editUnlocked = true;
    home.adminUnlocked = true;
    makeTab();
  }
  void press() {
    child(tab, "changePasswordButton")->click();
    settle();
  }
  // The answers of a change: current password, "Change password", the new one twice.
  void answerChange(const QString& current, const QString& chosen, const QString& repeated) {
    // Answers are used up in the order they are queued, so these four lines must follow the order
    // of the dialogs.
    ui::DialogSeam::answerNext(ui::DialogAnswer::text(current));
    ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
    ui::DialogSeam::answerNext(ui::DialogAnswer::text(chosen));
    ui::DialogSeam::answerNext(ui::DialogAnswer::text(repeated));
  }
  // Gives the dialogs opened under the current seam in order. Comparing the whole list also proves
  // that no further dialog came up.
  std::vector<QString> titles() {
    std::vector<QString> out;
    for (const auto& record : ui::DialogSeam::opened()) out.push_back(record.title);
    return out;
  }
  // screen has no parent, so its window() is screen itself and this drains the same bar as
  // notices(). Whichever of the two is called first gets the messages.
  std::vector<QString> windowNotices() { return drainNotices(screen->window()); }
};

TEST_F(OwnPassword, AChangeClearsTheOfflineRecordEndsTheSessionAndSaysSo) {
  ui::DialogSeam seam;
  answerChange("alice-pass", "new-pass-1", "new-pass-1");
  press();
  EXPECT_EQ(titles(), (std::vector<QString>{"Enter your current password", "User Settings",
                                            "New user password (4+ characters)", "Confirm new user password"}));
  EXPECT_TRUE(auth->passwordIs("alice", "new-pass-1"));
  // The record was made with the old password, so it must not outlive the change.
  EXPECT_FALSE(hasOfflineRecord("alice"));
  EXPECT_EQ(account->token(), std::nullopt);
  EXPECT_EQ(home.lockAdminCalls, 1);
  EXPECT_FALSE(home.adminUnlocked);
  EXPECT_FALSE(home.editUnlocked);
  EXPECT_EQ(home.sessionsEnded, 1);
  EXPECT_EQ(windowNotices(), std::vector<QString>{"Password updated. Please sign in again."});
}

// As in the application: the session's end deletes the home screen, tab
// and all, inside the call; the confirmation stays on the window.
TEST_F(OwnPassword, TheConfirmationOutlivesTheHomeScreenItEnds) {
  QWidget window;
  // Becomes null when the widget is deleted, which is how the test sees that the home screen is
  // gone.
  QPointer<QWidget> homeScreen = new QWidget(&window);
  ui::markScreen(homeScreen);
  // Only the end of the session is replaced. The other hooks still change home and rebuild the
  // fixture's own tab, not the one made below.
  SettingsHooks h = hooks();
  h.sessionEnded = [&] {
    ++home.sessionsEnded;
    // Takes the tab down while its own call to this hook is still running, so nothing after the
    // hook may touch the tab or its children.
    delete homeScreen.data();
  };
  // The parent owns this tab, so deleting homeScreen deletes it too. The pointer must not be used
  // after the click has settled.
  auto* inHome = new SettingsTab(std::move(h), homeScreen);
  ui::DialogSeam seam;
  answerChange("alice-pass", "new-pass-1", "new-pass-1");
  inHome->findChild<QAbstractButton*>("changePasswordButton")->click();
  settle();
  EXPECT_EQ(home.sessionsEnded, 1);
  EXPECT_TRUE(homeScreen.isNull());
  EXPECT_EQ(drainNotices(&window), std::vector<QString>{"Password updated. Please sign in again."});
}

TEST_F(OwnPassword, AResetToTheDefaultEndsTheSessionTheSameWay) {
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("alice-pass"));
  // The callback gets the open User Settings dialog and presses its reset button, which leads to
  // the confirmation answered next.
  ui::DialogSeam::answerNext(
      ui::DialogAnswer::act([](QDialog& d) { d.findChild<QAbstractButton*>("resetDefaultButton")->click(); }));
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  press();
  // Three dialogs only: a reset asks for no new password.
  EXPECT_EQ(titles(),
            (std::vector<QString>{"Enter your current password", "User Settings", "Reset to default password?"}));
  EXPECT_TRUE(auth->passwordIs("alice", "default-password"));
  EXPECT_FALSE(hasOfflineRecord("alice"));
  EXPECT_EQ(home.sessionsEnded, 1);
  EXPECT_EQ(windowNotices(), std::vector<QString>{"Password updated. Please sign in again."});
}

TEST_F(OwnPassword, PasswordLengthsCountCodePoints) {
  struct Case {
    QString password;
    bool allowed;
  };
  // Tells code points from QString::size(). Three of these have size 6 and are still too short,
  // four have size 8 and pass; 256 have size 512 and pass, 257 are one too many.
  const QString astral = QString::fromUtf8("\xF0\x9F\x8C\xBF");  // one code point, two UTF-16 units
  const std::vector<Case> cases = {{"abc", false},
                                   {"abcd", true},
                                   {astral.repeated(3), false},
                                   {astral.repeated(4), true},
                                   {QString(256, 'x'), true},
                                   {QString(257, 'x'), false},
                                   {astral.repeated(256), true},
                                   {astral.repeated(257), false}};
  for (const Case& c : cases) {
    // The trace shows UTF-16 units, so the case of three astral characters appears as 6.
    SCOPED_TRACE(c.password.size());
    EXPECT_EQ(AccountDialogs::userPasswordLengthAllowed(c.password), c.allowed);
  }
}

TEST_F(OwnPassword, ARefusedNewPasswordKeepsWhatWasTypedAndSendsNothing) {
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("alice-pass"));
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  // Starts false and is set inside the callback, so the check further down also fails if the
  // callback never ran.
  bool keptOpen = false;
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& d) {
    auto* field = d.findChild<QLineEdit*>("askTextField");
    field->setText("abc");
    // Tries to go on with three characters, one below the minimum. The dialog has to refuse and
    // keep the text.
    d.findChild<QAbstractButton*>("continueButton")->click();
    keptOpen = d.result() != QDialog::Accepted && field->text() == "abc" &&
               d.findChild<QLabel*>("promptError")->text() == "User passwords must contain 4 to 256 characters.";
    // Closes the dialog after the look at it; the run then ends without a new password.
    d.findChild<QAbstractButton*>("cancelButton")->click();
  }));
  press();
  EXPECT_TRUE(keptOpen);
  EXPECT_EQ(notices(), std::vector<QString>{"User passwords must contain 4 to 256 characters."});
  EXPECT_EQ(server->requestCount("/auth/change-password"), 0u);
  // The offline record goes only when a request is about to be sent, so a refusal at the dialog
  // leaves it alone.
  EXPECT_TRUE(hasOfflineRecord("alice"));
  EXPECT_EQ(home.sessionsEnded, 0);
}

TEST_F(OwnPassword, AConfirmationThatDiffersOrIsCancelledDoesNotMatch) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "different");
    ui::DialogSeam seam;
    ui::DialogSeam::answerNext(ui::DialogAnswer::text("alice-pass"));
    ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
    ui::DialogSeam::answerNext(ui::DialogAnswer::text("new-pass-1"));
    // A cancelled confirmation is treated like a different password and gets the same notice.
    ui::DialogSeam::answerNext(cancel ? ui::DialogAnswer::cancel() : ui::DialogAnswer::text("new-pass-2"));
    press();
    EXPECT_EQ(notices(), std::vector<QString>{"Passwords do not match."});
    EXPECT_EQ(server->requestCount("/auth/change-password"), 0u);
    EXPECT_TRUE(hasOfflineRecord("alice"));
  }
}

TEST_F(OwnPassword, ServiceRefusalsShowItsTextAndKeepTheSession) {
  struct Case {
    const char* name;
    std::optional<peers::Fault> fault;
    const char* current;
    QString notice;
  };
  const std::vector<Case> cases = {
      {"wrong current password", std::nullopt, "not-alices",
       "Unable to change password: Current password is incorrect."},
      {"server failure", on("POST", "/auth/change-password", 500, "<html>oops</html>"), "alice-pass",
       "Unable to change password: Authentication API HTTP 500."},
      {"session expired", on("POST", "/auth/change-password", 401, R"({"error":"Session expired."})"), "alice-pass",
       "Unable to change password: Session expired."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before this one removed the record, so it is enrolled again; otherwise the last
    // check would hold without any work done.
    vault().enrollLogin("alice-pass", kAddress, "alice");
    // Faults stay until cleared, so the 500 of one case would otherwise also be there for the
    // next.
    server->clearFaults();
    if (c.fault) {
      peers::Fault fault = *c.fault;
      // on() marks every body as JSON. A page that starts with '<' gets its true type here, so the
      // client meets it as HTML.
      if (fault.body && fault.body->front() == '<') fault.contentType = "text/html";
      server->addFault(fault);
    }
    ui::DialogSeam seam;
    answerChange(c.current, "new-pass-1", "new-pass-1");
    press();
    EXPECT_EQ(notices(), std::vector<QString>{c.notice});
    // Even the 401 leaves the token in place: a refused change does not sign the user out.
    EXPECT_TRUE(account->token().has_value());
    EXPECT_EQ(home.sessionsEnded, 0);
    EXPECT_TRUE(home.adminUnlocked);
    // Removed before the call, and it stays removed.
    EXPECT_FALSE(hasOfflineRecord("alice"));
  }
}

TEST_F(OwnPassword, OfflineAsksNothing) {
  // Swaps the online session from SetUp() for an offline one. The tab is not rebuilt, so it still
  // looks as it did online.
  account->clearLocalSession();
  account->startOfflineSession(kAddress, "alice");
  ui::DialogSeam seam;
  // Called directly, so the check inside the flow is tested and not the state of the button.
  tab->accountDialogs()._userPasswordSettings();
  settle();
  EXPECT_TRUE(ui::DialogSeam::opened().empty());
  EXPECT_EQ(notices(), std::vector<QString>{"Account settings require an online NAS login."});
}

TEST_F(OwnPassword, DismissingUserSettingsOrLeavingTheScreenStops) {
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("alice-pass"));
  ui::DialogSeam::answerNext(ui::DialogAnswer::dismiss());
  press();
  // The password question and User Settings, then nothing: dismissing the second dialog ends the
  // run.
  EXPECT_EQ(titles().size(), 2u);

  // The screen goes while the service answers: nothing is shown, the session stays open here.
  peers::Fault slow;
  slow.path = "/auth/change-password";
  // 300000 microseconds are 0.3 seconds, which leaves time to take the screen away before the
  // answer arrives.
  slow.delayMicros = 300000;
  server->addFault(slow);
  answerChange("alice-pass", "new-pass-1", "new-pass-1");
  // Clicked without press(), because press() settles and the answer would be in before shown is
  // cleared.
  child(tab, "changePasswordButton")->click();
  home.shown = false;
  settle();
  EXPECT_EQ(home.sessionsEnded, 0);
  EXPECT_EQ(home.lockAdminCalls, 0);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(windowNotices().empty());
}

}  // namespace
}  // namespace hvl::test
