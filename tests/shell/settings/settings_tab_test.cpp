/*
 * Checks what the settings tab shows and which hook each control calls, in its online, offline,
 * administrator and installing states. A test sets the session and home, builds the tab, finds
 * widgets by object name, and calls rebuild() after it changes home, because the tab does not
 * watch those values. Workflow hooks are filled in before the tab is built. One test works without
 * the fixture and puts a real TalvinApp behind the hooks. Tests that apply a theme put light and
 * Green back at their end, since it holds for the whole application.
 */
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "app/core/startup.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/publication/nas_library.h"
#include "app/shell/talvin_app.h"
#include "app/ui/segmented_control.h"
#include "app/ui/theme.h"
#include "app/update/ui/application_update_preference_tile.h"
#include "app/update/ui/update_panel_slot.h"
#include "tests/shell/settings/settings_fixture.h"
#include "tests/support/opened_library.h"

namespace hvl::test {
namespace {

class SettingsTabTest : public SettingsFixture {};

// The object names of the tab's sections, top to bottom.
std::vector<QString> sectionOrder(SettingsTab& tab) {
  // Walks the layout and not the child list, since the layout's order is the order on the page.
  // Spacers have no widget and are passed over. isVisibleTo() leaves out sections that were
  // hidden, whether or not the window itself is on screen.
  std::vector<QString> names;
  QWidget* content = child<QWidget>(&tab, "settingsContent");
  for (int i = 0; i < content->layout()->count(); ++i) {
    QWidget* w = content->layout()->itemAt(i)->widget();
    if (w && w->objectName().endsWith("Section") && w->isVisibleTo(content)) names.push_back(w->objectName());
  }
  return names;
}

// The label must exist: a wrong name gives a null pointer here and not an empty text.
QString text(QWidget* root, const char* name) { return child<QLabel>(root, name)->text(); }

TEST_F(SettingsTabTest, OnlineShowsEverySectionInOrderWithTheOnlineTexts) {
  signIn();
  SettingsTab& t = makeTab();
  // The offline section is missing from this list, so the comparison also proves that it is
  // hidden.
  EXPECT_EQ(sectionOrder(t), (std::vector<QString>{"appearanceSection", "updateSection", "updateLibrarySection",
                                                   "editModeSection", "systemSection", "aboutSection"}));
  EXPECT_FALSE(child<QWidget>(&t, "offlineLibrary")->isVisibleTo(&t));
  EXPECT_TRUE(child<QWidget>(&t, "nasPanelSlot")->isVisibleTo(&t));
  EXPECT_EQ(text(&t, "editModeText"), "Edit Mode is validated by the NAS and expires 15 minutes after unlocking.");
  EXPECT_EQ(text(&t, "accountRowTitle"), "Signed in as alice");
  EXPECT_EQ(text(&t, "accountRowSubtitle"),
            "The password is verified by the NAS. Keeping the default password is allowed.");
  EXPECT_TRUE(child(&t, "changePasswordButton")->isEnabled());

  // The administrator locked: only the explanation and the enabled toggle.
  auto* admin = child<settings::SettingsCard>(&t, "adminCard");
  // alice is an administrator at the service, yet the card stays locked: it follows
  // home.adminUnlocked and not the account's role.
  EXPECT_EQ(admin->subtitle(), "Administrator password entered only here");
  EXPECT_EQ(child(&t, "adminToggle")->text(), "Unlock administrator mode");
  EXPECT_TRUE(child(&t, "adminToggle")->isEnabled());
  EXPECT_FALSE(child<QWidget>(&t, "adminTools")->isVisibleTo(&t));
  // The space at the end is part of the expected text, so trimming it in the tab would fail here.
  EXPECT_TRUE(text(&t, "adminExplanation").endsWith("verified by the NAS. "));

  // All four cards start collapsed, their titles visible.
  for (const char* name : {"userSettingsCard", "adminCard", "transferCard", "apiKeyCard"}) {
    auto* card = child<settings::SettingsCard>(&t, name);
    EXPECT_FALSE(card->isExpanded()) << name;
    EXPECT_TRUE(card->isVisible()) << name;
  }
}

TEST_F(SettingsTabTest, OfflineShowsTheBannerFirstAndDisablesOnlyTheOnlineControls) {
  signInOffline();
  SettingsTab& t = makeTab();
  EXPECT_EQ(sectionOrder(t).front(), "offlineSection");
  EXPECT_EQ(text(&t, "offlineBanner"),
            "OFFLINE — User authenticated on this device only. NAS synchronization and administrator actions are "
            "unavailable.");
  // These two need the NAS, so they are switched off rather than left to fail when pressed.
  EXPECT_FALSE(child(&t, "changePasswordButton")->isEnabled());
  EXPECT_FALSE(child(&t, "adminToggle")->isEnabled());
  EXPECT_EQ(text(&t, "accountRowSubtitle"),
            "Offline authorization only. Connect and log in online for account changes.");
  EXPECT_EQ(text(&t, "editModeText"),
            "Offline Edit Mode requires an earlier verified online Edit Mode unlock. Each unlock expires after 15 "
            "minutes.");

  // Update Library: the offline text and the log-out button instead of the NAS panel.
  EXPECT_FALSE(child<QWidget>(&t, "nasPanelSlot")->isVisibleTo(&t));
  EXPECT_EQ(text(&t, "offlineLibraryText"),
            "OFFLINE SESSION: Local plant viewing and editing only. Administrator controls and NAS access require a "
            "new online login.");
  QAbstractButton* relogin = child(&t, "reauthenticateButton");
  EXPECT_EQ(relogin->text(), "Log out to reauthenticate online");
  // The button only calls the logout hook. The session is still the offline one afterwards,
  // because the fixture's hook just counts.
  relogin->click();
  EXPECT_EQ(home.logoutCalls, 1);

  // The key card stays usable offline.
  EXPECT_TRUE(child(&t, "setApiKeyButton")->isEnabled());
}

TEST_F(SettingsTabTest, SignedInWithoutANameReadsSignedInAsAlone) {
  // Starting a session and clearing it again leaves the account without a user name, so the title
  // ends right after its prefix, including the space.
  account->startOfflineSession(kAddress, "x");
  account->clearLocalSession();
  SettingsTab& t = makeTab();
  EXPECT_EQ(text(&t, "accountRowTitle"), "Signed in as ");
}

TEST_F(SettingsTabTest, ThemeSegmentsAndAccentChipsApplyOnlyANewChoice) {
  signIn();
  home.accent = "Magenta";  // a stored name outside the table
  SettingsTab& t = makeTab();
  auto* selector = child<ui::SegmentedControl>(&t, "themeSelector");
  EXPECT_EQ(selector->current(), "system");
  // A name outside the table falls back to Green for display. The stored name in home is not
  // corrected by that.
  EXPECT_TRUE(child(&t, "accent_Green")->isChecked());

  selector->segment("system")->click();  // already selected
  // A press on the current choice must not reach the hook, or it would apply and save the same
  // theme again.
  EXPECT_TRUE(home.themeCalls.empty());
  selector->segment("dark")->click();
  EXPECT_EQ(home.themeCalls, std::vector<ui::ThemeMode>{ui::ThemeMode::dark});
  // The fixture's setTheme does not rebuild, so the tab has to bring the selector up to date
  // itself.
  EXPECT_EQ(selector->current(), "dark");
  EXPECT_FALSE(selector->segment("system")->isChecked());

  child(&t, "accent_Teal")->click();
  EXPECT_EQ(home.accentCalls, std::vector<QString>{"Teal"});
  // A second click on a checkable button would normally uncheck it. Here it has to stay checked,
  // and the hook must not be called again.
  child(&t, "accent_Teal")->click();  // the selected chip stays selected
  EXPECT_EQ(home.accentCalls.size(), 1u);
  EXPECT_TRUE(child(&t, "accent_Teal")->isChecked());
  EXPECT_FALSE(child(&t, "accent_Green")->isChecked());

  // The chips follow the accent table's order.
  QWidget* chips = child<QWidget>(&t, "accentChips");
  std::vector<QString> order;
  for (int i = 0; i < chips->layout()->count(); ++i)
    order.push_back(chips->layout()->itemAt(i)->widget()->objectName());
  // Stops the test before front() and back() are used on a list of the wrong length.
  ASSERT_EQ(order.size(), 12u);
  EXPECT_EQ(order.front(), "accent_Green");
  EXPECT_EQ(order.back(), "accent_Brown");
}

TEST_F(SettingsTabTest, ButtonsAndChipsTakeTheColoursOfANewTheme) {
  signIn();
  // Gives the tab a known start, so that the colours found later can only come from the change
  // below.
  ui::applyTheme(ui::ThemeMode::light, "Green");
  SettingsTab& t = makeTab();
  // Applied after the tab was built and without a rebuild. The style sheets hold colours as text,
  // so they have to be written anew when the palette changes.
  ui::applyTheme(ui::ThemeMode::dark, "Purple");
  QApplication::processEvents();
  const QPalette dark = ui::darkPalette(*ui::accentColour("Purple"));
  // The button's style sheet writes its colour with alpha, as #AARRGGBB, while the chip further
  // down uses the short form. Each check has to ask for the form used there.
  const QString highlight = dark.color(QPalette::Highlight).name(QColor::HexArgb);
  EXPECT_TRUE(child(&t, "setApiKeyButton")->styleSheet().contains(highlight))
      << child(&t, "setApiKeyButton")->styleSheet().toStdString();
  EXPECT_TRUE(child(&t, "accent_Teal")->styleSheet().contains(dark.color(QPalette::Base).name()));
  ui::applyTheme(ui::ThemeMode::light, "Green");
}

// Through the root view's own setters: what the tab chooses is shown at once
// and is what the next start of the root view on the same library shows.
TEST(SettingsAppearance, ChoiceMadeHereIsWhatTheNextStartShows) {
  test::OpenedLibrary opened;
  peers::MemoryProtectedStringStore store;
  AccountService account;
  // An offline session gives the tab a user without any server running.
  account.startOfflineSession("https://auth.hvl.test/", "alice");
  auto app = std::make_unique<TalvinApp>(*opened.nas, nullptr, &store);
  // Lets the root view finish its start, so that a late load of the old settings cannot overwrite
  // the choice made below.
  ASSERT_TRUE(ui::Background::waitForIdle());
  QApplication::processEvents();
  // Only the account, the stores and the four appearance hooks are set; the others stay empty, and
  // the tab has to cope with that while it is built and clicked.
  SettingsHooks h;
  h.account = &account;
  h.storage = &opened.nas->storage();
  h.protectedStore = &store;
  // Reads the root view on each call, so the tab shows what the root view holds and not a copy of
  // its own.
  h.themeMode = [&] { return app->themeMode(); };
  h.accent = [&] { return app->accent(); };
  h.setTheme = [&](ui::ThemeMode mode) { app->setTheme(mode); };
  h.setAccent = [&](const QString& name) { app->setAccent(name); };
  // Has no parent, so the pointer here is its only owner.
  auto tab = std::make_unique<SettingsTab>(std::move(h));
  child<ui::SegmentedControl>(tab.get(), "themeSelector")->segment("dark")->click();
  child(tab.get(), "accent_Purple")->click();
  EXPECT_EQ(app->themeMode(), ui::ThemeMode::dark);  // shown at once
  // Looks at the application's palette, which shows that the theme was really applied and not just
  // remembered.
  EXPECT_EQ(QApplication::palette().color(QPalette::Highlight).name(),
            ui::darkPalette(*ui::accentColour("Purple")).color(QPalette::Highlight).name());
  EXPECT_TRUE(child(tab.get(), "accent_Purple")->isChecked());
  EXPECT_EQ(child<ui::SegmentedControl>(tab.get(), "themeSelector")->current(), "dark");
  // The choice is saved in the background; the work has to be done before the root view is
  // destroyed and a new one reads the library.
  ASSERT_TRUE(ui::Background::waitForIdle());
  QApplication::processEvents();

  // The tab goes first, because its hooks refer to the root view.
  tab.reset();
  app.reset();
  TalvinApp again(*opened.nas, nullptr, &store);
  // The new root view loads its settings after it is built, so the accent is waited for. Once it
  // is there, the theme mode is expected to be there too.
  ASSERT_TRUE(waitUntil([&] { return again.accent() == "Purple"; }));
  EXPECT_EQ(again.themeMode(), ui::ThemeMode::dark);
  ui::applyTheme(ui::ThemeMode::light, "Green");
}

TEST_F(SettingsTabTest, AdminToolsFollowTheVerificationRun) {
  signInAsAdmin();
  home.auditRunning = true;
  home.auditPercent = 40;
  home.auditMessage = "Batch 2 of 5";
  SettingsHooks h = hooks();
  int audits = 0, reviews = 0;
  h.startLibraryAudit = [&] { ++audits; };
  h.reviewLastBatch = [&] { ++reviews; };
  SettingsTab& t = makeTab(std::move(h));
  auto* admin = child<settings::SettingsCard>(&t, "adminCard");
  // isVisible() below needs every parent to be shown, so the card has to be open.
  admin->setExpanded(true);
  EXPECT_EQ(admin->subtitle(), "Administrator unlocked for this session");
  EXPECT_EQ(child(&t, "adminToggle")->text(), "Lock administrator");
  EXPECT_TRUE(child<QWidget>(&t, "adminTools")->isVisible());
  // Both buttons have their hooks, so only the running verification can be what disables them.
  EXPECT_FALSE(child(&t, "batchManagerButton")->isEnabled());
  EXPECT_FALSE(child(&t, "reviewBatchButton")->isEnabled());
  EXPECT_TRUE(child<QProgressBar>(&t, "auditProgress")->isVisible());
  EXPECT_EQ(child<QProgressBar>(&t, "auditProgress")->value(), 40);
  // Built from the percentage and the message while the run is on: 40 and "Batch 2 of 5".
  EXPECT_EQ(text(&t, "auditLine"), "Verification 40% · Batch 2 of 5");

  // The percentage stays at 40 on purpose of the check below: once the run is over, the line is
  // the message alone.
  home.auditRunning = false;
  home.auditMessage = "Batch complete.";
  t.rebuild();
  EXPECT_FALSE(child<QProgressBar>(&t, "auditProgress")->isVisible());
  EXPECT_EQ(text(&t, "auditLine"), "Batch complete.");
  child(&t, "batchManagerButton")->click();
  child(&t, "reviewBatchButton")->click();
  EXPECT_EQ(audits, 1);
  EXPECT_EQ(reviews, 1);
  child(&t, "adminToggle")->click();
  // The toggle calls the same hook whether the administrator is locked or not; what follows is the
  // home screen's decision.
  EXPECT_EQ(home.adminAccessCalls, 1);
}

TEST_F(SettingsTabTest, UnwiredSlotsOfferNoWorkingButtonAndBusyDisablesOnlyTransfers) {
  signInAsAdmin();
  SettingsTab& t = makeTab();
  // Without their workflows the batch, export and import buttons are disabled.
  for (const char* name : {"batchManagerButton", "reviewBatchButton", "exportButton", "importButton"})
    EXPECT_FALSE(child(&t, name)->isEnabled()) << name;
  EXPECT_EQ(child<QWidget>(&t, "nasPanelSlot")->layout()->count(), 0);

  SettingsHooks h = hooks();
  int exports = 0;
  h.exportLibrary = [&] { ++exports; };
  h.importLibrary = [] {};
  h.startLibraryAudit = [] {};
  // Set before the tab is built, so that its first state is already the busy one.
  home.busy = true;
  // Goes at the next round of events and not at once. Until then two tabs share the screen, so the
  // lookups below start from the new tab and not from screen.
  tab->deleteLater();
  SettingsTab& wired = makeTab(std::move(h));
  EXPECT_FALSE(child(&wired, "exportButton")->isEnabled());
  EXPECT_FALSE(child(&wired, "importButton")->isEnabled());
  EXPECT_TRUE(child(&wired, "batchManagerButton")->isEnabled());
  EXPECT_TRUE(child(&wired, "setApiKeyButton")->isEnabled());
  EXPECT_TRUE(child(&wired, "adminToggle")->isEnabled());
  home.busy = false;
  wired.rebuild();
  // click() does nothing on a disabled button, so the count of 1 also proves that the rebuild
  // enabled it again.
  child(&wired, "exportButton")->click();
  EXPECT_EQ(exports, 1);
}

TEST_F(SettingsTabTest, AboutShowsTheVersionTheUpdatePanelShows) {
  signIn();
  SettingsTab& t = makeTab();
  EXPECT_EQ(text(&t, "installedVersion"), "Installed version: 0.4.8");
  EXPECT_EQ(text(&t, "aboutRowTitle"), "Hortavel — v0.4.8 development");
  EXPECT_EQ(text(&t, "releaseChannel"), "Release channel: Not configured");
  // No update panel is wired here, so the tab shows its own stand-by panel with a button that
  // cannot be pressed.
  EXPECT_FALSE(child(&t, "checkForUpdatesButton")->isEnabled());
  // Two line breaks make three lines.
  EXPECT_EQ(text(&t, "aboutRowSubtitle").count('\n'), 2);
  QLabel* small = child<QLabel>(&t, "aboutSmallPrint");
  // pixelSize() is -1 for a font sized in points, so this also requires the size to be set in
  // pixels.
  EXPECT_EQ(small->font().pixelSize(), 12);
}

TEST_F(SettingsTabTest, UpdatePanelIsMadeAgainWithoutInstallActionWhileInstalling) {
  signIn();
  SettingsHooks h = hooks();
  std::vector<bool> made;
  // Notes the flag of each call, so the test can see both how often a panel was made and for which
  // state. The panel belongs to the parent it is given.
  h.updatePanel = [&](QWidget* parent, bool installing) {
    made.push_back(installing);
    auto* panel = new QLabel(installing ? "installing" : "idle", parent);
    panel->setObjectName("wiredPanel");
    return panel;
  };
  SettingsTab& t = makeTab(std::move(h));
  EXPECT_EQ(made, std::vector<bool>{false});
  t.rebuild();
  // Making it again on every rebuild would throw away whatever the panel was showing.
  EXPECT_EQ(made.size(), 1u);  // unchanged flag: the same panel
  home.installing = true;
  t.rebuild();
  EXPECT_EQ(made, (std::vector<bool>{false, true}));
  // The wired panel takes the place of the tab's own one, so that one's button must not exist.
  EXPECT_EQ(child(&t, "checkForUpdatesButton"), nullptr);
}

TEST_F(SettingsTabTest, EditModeButtonLocksOrAsksTheGate) {
  signIn();
  SettingsTab& t = makeTab();
  // The pointer is used across rebuilds, so a rebuild has to change this button and not replace
  // it.
  QAbstractButton* button = child(&t, "editModeButton");
  EXPECT_EQ(button->text(), "Unlock / set up Edit Mode");
  button->click();
  EXPECT_EQ(home.authorizeCalls, 1);
  // Granting at the gate does not set the flag in the fixture, so the test does it in the home
  // screen's place.
  home.editUnlocked = true;
  t.rebuild();
  EXPECT_EQ(button->text(), "Lock Edit Mode");
  button->click();
  EXPECT_EQ(home.lockEditCalls, 1);
  // No rebuild is called here: the lockEdit hook clears the flag and rebuilds the tab itself.
  EXPECT_EQ(button->text(), "Unlock / set up Edit Mode");
}

TEST_F(SettingsTabTest, StartupCheckSwitchLoadsSavesAndRecoversFromABadValue) {
  signIn();
  // Neither "true" nor "false", and stored before the tab is built, so that the first load meets
  // it.
  library.storage().putSetting("application_update_check_at_startup", "maybe");
  SettingsTab& t = makeTab();
  auto* tile = child<QWidget>(&t, "updatePreferenceTile");
  // The progress bar is hidden when the load has ended, whether it worked or not, so it marks the
  // moment to look at the result.
  ASSERT_TRUE(waitUntil([&] { return !child<QProgressBar>(tile, "updatePreferenceProgress")->isVisibleTo(tile); }));
  EXPECT_EQ(text(tile, "updatePreferenceError"), "Unable to load the automatic update preference.");
  // With no known value the switch is off and locked, so a press cannot save a change to a value
  // that was never read.
  EXPECT_FALSE(child<QCheckBox>(tile, "updateCheckSwitch")->isEnabled());
  EXPECT_FALSE(child<QCheckBox>(tile, "updateCheckSwitch")->isChecked());
  QAbstractButton* retry = child(tile, "retryPreferenceButton");
  ASSERT_TRUE(retry->isVisibleTo(tile));

  library.storage().putSetting("application_update_check_at_startup", "false");
  retry->click();
  // The switch is enabled only after a good load, so this is the sign that the retry went through.
  ASSERT_TRUE(waitUntil([&] { return child<QCheckBox>(tile, "updateCheckSwitch")->isEnabled(); }));
  EXPECT_FALSE(child<QCheckBox>(tile, "updateCheckSwitch")->isChecked());
  EXPECT_FALSE(retry->isVisibleTo(tile));

  // The tile was looked up as a plain QWidget; the cast holds because the tab builds this type
  // under that name.
  static_cast<ApplicationUpdatePreferenceTile*>(tile)->toggle();
  // The switch may show the new state only once it is stored, since the next line reads the
  // setting without waiting again.
  ASSERT_TRUE(waitUntil([&] { return child<QCheckBox>(tile, "updateCheckSwitch")->isChecked(); }));
  EXPECT_EQ(library.storage().setting("application_update_check_at_startup"), "true");
}

}  // namespace
}  // namespace hvl::test
