/*
 * Renders the settings tab and account dialogs to PNG files in the folder named by
 * HVL_SCREENSHOT_DIR. Each test sets the session, the values in home and the theme, builds the
 * tab, and then grabs either the tab's whole content or a dialog held open by a scripted answer.
 * home and applyTheme() have to be given the same theme, since the first decides which choice is
 * marked and the second which colours are drawn.
 */
#include <QDialog>
#include <QScrollArea>

#include <cstdlib>

#include "app/accounts/api_credentials.h"
#include "app/accounts/ui/login_record_dialog.h"
#include "app/accounts/ui/user_setup_dialog.h"
#include "app/ui/theme.h"
#include "tests/shell/settings/settings_fixture.h"

namespace hvl::test {
namespace {

class SettingsScreenshot : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    const char* dir = std::getenv("HVL_SCREENSHOT_DIR");
    // Stays empty when the variable is not set, and the tests then skip before they set anything
    // up.
    if (dir) folder = QString::fromUtf8(dir);
  }
  void TearDown() override {
    // The theme belongs to the application and not to the tab, so it is put back for whatever runs
    // next in this process.
    ui::applyTheme(ui::ThemeMode::light, "Green");
    SettingsFixture::TearDown();
  }
  void save(QWidget& widget, const char* name) {
    // The condition never holds, so the call runs to its limit and serves as a fixed pause before
    // the grab.
    waitUntil([] { return false; }, 300);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next step.
    ASSERT_TRUE(widget.grab().save(folder + "/" + name + ".png"));
  }
  // The whole column of the tab with every card open.
  void saveTab(const char* name) {
    // Opened before the height is taken, because sizeHint() grows with each open card.
    for (auto* card : tab->findChildren<settings::SettingsCard*>()) card->setExpanded(true);
    QWidget* content = child<QWidget>(tab, "settingsContent");
    // Makes the screen as tall as the content plus 40 pixels, so the column is laid out at full
    // height and not at that of the scroll area.
    screen->resize(900, content->sizeHint().height() + 40);
    settle();
    waitUntil([] { return false; }, 300);
    ASSERT_TRUE(content->grab().save(folder + "/" + name + ".png"));
  }
  QString folder;
};

// Run on demand under a display: HVL_SCREENSHOT_DIR=<dir> QT_QPA_PLATFORM=xcb
// xvfb-run -a test_settings --gtest_also_run_disabled_tests --gtest_filter='SettingsScreenshot.*'
TEST_F(SettingsScreenshot, DISABLED_SavesTheTabInLightAndDark) {
  if (folder.isEmpty()) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  signInAsAdmin();
  ApiCredentials(store).save("sk-shown-nowhere");
  home.themeMode = ui::ThemeMode::light;
  home.accent = "Teal";
  home.auditRunning = true;
  home.auditPercent = 60;
  // Matches the 60 percent above: 3 of 5.
  home.auditMessage = "Batch 3 of 5 · Cercis canadensis";
  ui::applyTheme(home.themeMode, home.accent);
  SettingsHooks h = hooks();
  // Empty functions are enough to make the export and import buttons look usable.
  h.exportLibrary = [] {};
  h.importLibrary = [] {};
  makeTab(std::move(h));
  tab->_loadKeyState();
  settle();
  saveTab("settings_light_teal");

  home.themeMode = ui::ThemeMode::dark;
  home.accent = "Purple";
  home.auditRunning = false;
  home.auditMessage.clear();
  ui::applyTheme(home.themeMode, home.accent);
  // The same tab is reused: it takes the new values from home, and the cards opened for the first
  // picture need no new tab.
  tab->rebuild();
  saveTab("settings_dark_purple");
}

TEST_F(SettingsScreenshot, DISABLED_SavesTheOfflineTab) {
  if (folder.isEmpty()) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  signInOffline();
  home.accent = "Orange";
  ui::applyTheme(ui::ThemeMode::light, home.accent);
  makeTab();
  saveTab("settings_offline_orange");
}

TEST_F(SettingsScreenshot, DISABLED_SavesEachAccountDialog) {
  if (folder.isEmpty()) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  ui::applyTheme(ui::ThemeMode::light, "Blue");
  auth->addAccount("bob", "bob-pass");
  auth->addAccount("carol", "carol-pass");
  // A service of its own, so the failed logins leave the fixture's account untouched.
  AccountService other;
  for (int i = 0; i < 2; ++i) {
    try {
      other.login(kAddress, "bob", "wrong", "test");
    } catch (...) {
    }
  }
  for (int i = 0; i < 5; ++i) {
    try {
      other.login(kAddress, "carol", "wrong", "test");
    } catch (...) {
    }
  }
  // The remainders mix the rows. Row 0 is alice at potting-shed with login_failed, row 1 is bob at
  // greenhouse-pc with login; every fifth row fails, 12 of the 60.
  for (int i = 0; i < 60; ++i)
    auth->addLoginEvent({i % 2 ? "bob" : "alice", i % 3 ? "Windows: greenhouse-pc" : "Windows: potting-shed",
                         i % 5 ? "login" : "login_failed", 1'735'689'600'000'000 + int64_t(i) * 3'600'000'000});
  signInAsAdmin();
  makeTab();

  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("alice-pass"));
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& d) {
    // Shown here so that there is something to grab, then rejected so that the flow behind it
    // ends.
    d.show();
    save(d, "dialog_user_settings");
    d.reject();
  }));
  child(tab, "changePasswordButton")->click();
  settle();

  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& d) {
    d.show();
    save(d, "dialog_user_setup");
    d.reject();
  }));
  tab->accountDialogs()._userSetup();
  settle();

  // Lives on the stack although screen is its parent. It goes at the end of the test, before
  // screen, and so is not deleted twice.
  LoginRecordDialog record(*account, screen.get());
  record.show();
  // The page arrives later than the dialog; a grab before that would show it without its rows.
  waitUntil([&] { return record.page().has_value(); });
  save(record, "dialog_login_record");
}

}  // namespace
}  // namespace hvl::test
