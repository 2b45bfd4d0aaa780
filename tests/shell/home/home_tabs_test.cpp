/*
 * Drives the Settings, Identify and Quiz tabs through the navigation buttons and checks both what
 * is visible and what reaches the shell, the account and the root view's setters. A test fills the
 * library, signs in, shows the home screen and then works on widgets found by object name.
 * Loading, ranking and quiz preparation finish later, so their results are awaited with waitUntil
 * before they are read. The fixture owns the screen, and a test that signs in more than once
 * releases it before logging out.
 */
#include <QCheckBox>
#include <QImage>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include "app/accounts/api_credentials.h"
#include "app/core/ui/plant_detail.h"
#include "app/platform/token.h"
#include "app/research/ui/identify_page.h"
#include "app/research/ui/quiz_page.h"
#include "app/shell/settings_tab.h"
#include "app/ui/chip.h"
#include "app/ui/segmented_control.h"
#include "app/ui/theme.h"
#include "tests/shell/home/home_fixture.h"

namespace hvl::test {
namespace {

// The Settings, Identify and Quiz tabs as the user reaches them: from the
// navigation bar of a real home screen over a real library.
class HomeTabsTest : public HomeFixture {
 protected:
  // Without traits the entry has names only. The returned copy carries the id that tests compare
  // with the detail page.
  Plant store(const std::string& latin, const std::string& common,
              std::initializer_list<std::pair<std::string, std::vector<std::string>>> traits = {}) {
    Plant plant = Plant::empty(newToken(), library.storage().deviceId());
    plant.setField(2, latin);
    plant.setField(4, common);
    for (const auto& [group, values] : traits) plant.traits.set(group, values);
    library.storage().save(plant, "create");
    return plant;
  }
  // With Tree and Serrated chosen, the maple matches both, the oak only the habit and the
  // arrowwood only the margin, so the first place is unambiguous. No entry here is Spiny.
  void storeTrees() {
    maple = store("Acer rubrum", "red maple", {{"Growth habit", {"Tree"}}, {"Leaf margin", {"Serrated"}}});
    oak = store("Quercus alba", "white oak", {{"Growth habit", {"Tree"}}, {"Leaf margin", {"Lobed"}}});
    store("Viburnum dentatum", "arrowwood", {{"Growth habit", {"Shrub"}}, {"Leaf margin", {"Serrated"}}});
  }
  Home& showHome(size_t entries) {
    Home& h = makeHome();
    h.show();
    // EXPECT rather than ASSERT, since a fatal assertion can only return from a void function. The
    // count has to equal the number of stored entries, 0 for an empty library.
    EXPECT_TRUE(waitUntil([&] { return listsEntries(h, entries); }));
    return h;
  }
  static void go(Home& h, const char* nav) {
    auto* button = h.findChild<QToolButton*>(nav);
    ASSERT_NE(button, nullptr) << nav;
    button->click();
    // Runs the events the click queued, so the caller can check the new tab at once.
    QApplication::processEvents();
  }
  static bool shown(Home& h, const char* name) {
    auto* w = h.findChild<QWidget*>(name);
    // A name that is not found counts as not shown, so an EXPECT_FALSE on a misspelt name would
    // pass too. isVisibleTo asks about the state inside the home screen, not whether its window is
    // on the display.
    return w && w->isVisibleTo(&h);
  }
  static void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(8, w->height() / 2));
  }
  static ui::Chip* chip(Home& h, const char* group, const char* value) {
    return h.findChild<ui::Chip*>(QStringLiteral("identifyChip-%1-%2").arg(group, value));
  }
  // Best match first. Callers wait for the expected number of results before taking front(), which
  // needs a non-empty list.
  static std::vector<std::string> ranked(Home& h) {
    std::vector<std::string> latin;
    for (const MatchResult& r : h.findChild<IdentifyPage*>()->results()) latin.push_back(r.plant.latin);
    return latin;
  }
  // The entry whose detail page is shown over the screen, once it is.
  static std::optional<std::string> detailShown(Home& h) {
    std::optional<std::string> id;
    // The result of the wait is dropped on purpose: on a timeout the id stays empty, and the
    // caller's comparison with a real id fails.
    waitUntil([&] {
      if (auto* detail = qobject_cast<PlantDetail*>(h.currentPage())) id = detail->shown().id;
      return id.has_value();
    });
    return id;
  }
  // Returns once questions exist. The page belongs to the home screen, so the reference is valid
  // only while that lives.
  QuizPage& startQuiz(Home& h) {
    go(h, "navQuiz");
    auto& quiz = *h.findChild<QuizPage*>();
    click(quiz.findChild<QCheckBox*>("quizRandomMix"));
    click(quiz.findChild<QPushButton*>("quizStart"));
    EXPECT_TRUE(waitUntil([&] { return !quiz.preparing() && !quiz.questions().empty(); }));
    return quiz;
  }

  // Filled by storeTrees; tests that don't call it must not read them.
  Plant maple, oak;
};

TEST_F(HomeTabsTest, SettingsShowsItsSectionsOnlineAndOffline) {
  struct Case {
    bool offline;
  };
  for (Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.offline ? "offline" : "online");
    if (c.offline)
      signInOffline();
    else
      signIn();
    Home& h = showHome(0);
    // Checked before navigating, so the later check proves that the button brought the tab up.
    EXPECT_FALSE(shown(h, "settingsTab"));
    go(h, "navSettings");
    EXPECT_TRUE(shown(h, "settingsTab"));
    EXPECT_FALSE(shown(h, "libraryTab"));
    EXPECT_TRUE(h.findChild<QToolButton*>("navSettings")->isChecked());
    for (const char* section : {"appearanceSection", "updateSection", "updateLibrarySection", "editModeSection",
                                "systemSection", "aboutSection"})
      EXPECT_TRUE(shown(h, section)) << section;
    EXPECT_EQ(shown(h, "offlineSection"), c.offline);
    EXPECT_EQ(shown(h, "offlineLibrary"), c.offline);
    EXPECT_EQ(shown(h, "reauthenticateButton"), c.offline);
    // The screen goes before the session it was built on, and the next pass signs in afresh.
    home.reset();
    account->logout();
  }
}

TEST_F(HomeTabsTest, AppearanceChoicesGoToTheRootViewsSetters) {
  signIn();
  Home& h = showHome(0);
  go(h, "navSettings");
  auto* selector = h.findChild<ui::SegmentedControl*>("themeSelector");
  click(selector->segment("dark"));
  click(h.findChild<QPushButton*>("accent_Teal"));
  // Comparing the whole list also proves that the setter ran exactly once, with no extra call
  // while the screen was built.
  EXPECT_EQ(themesSet, std::vector<ThemeMode>{ThemeMode::dark});
  EXPECT_EQ(accentsSet, std::vector<std::string>{"Teal"});
  // The shell keeps what it handed on: a redraw shows the choice, not the start.
  go(h, "navLibrary");
  go(h, "navSettings");
  // Uses the pointer taken before the switch, so the tab has to keep its widgets while another one
  // is shown.
  EXPECT_TRUE(selector->segment("dark")->isChecked());
  EXPECT_TRUE(h.findChild<QPushButton*>("accent_Teal")->isChecked());
  EXPECT_FALSE(h.findChild<QPushButton*>("accent_Green")->isChecked());
}

TEST_F(HomeTabsTest, TheOfflineLogoutButtonEndsTheSession) {
  signInOffline();
  Home& h = showHome(0);
  // Has to be set before the click: it makes the end of the session release the home screen. After
  // that h dangles, and only fixture members may be read.
  dropOnSessionEnd = true;
  go(h, "navSettings");
  click(h.findChild<QPushButton*>("reauthenticateButton"));
  ASSERT_TRUE(waitUntil([&] { return sessionsEnded == 1; }));
  EXPECT_EQ(home, nullptr);
}

TEST_F(HomeTabsTest, IdentifyRanksTheLibraryKeepsItsSelectionAndOpensAnEntry) {
  storeTrees();
  signIn();
  Home& h = showHome(3);
  go(h, "navIdentify");
  EXPECT_TRUE(shown(h, "identifyTab"));
  auto* page = h.findChild<IdentifyPage*>();
  click(chip(h, "Growth habit", "Tree"));
  click(chip(h, "Leaf margin", "Serrated"));
  // The choices rank here and do not filter: all three entries stay listed, though only the maple
  // matches both.
  ASSERT_TRUE(waitUntil([&] { return page->results().size() == 3; }));
  ASSERT_EQ(ranked(h).front(), "Acer rubrum");

  // Another tab and back: the choices and the ranking stay.
  go(h, "navQuiz");
  go(h, "navLibrary");
  go(h, "navIdentify");
  EXPECT_TRUE(chip(h, "Growth habit", "Tree")->isChecked());
  EXPECT_TRUE(chip(h, "Leaf margin", "Serrated")->isChecked());
  EXPECT_EQ(ranked(h).front(), "Acer rubrum");

  auto results = page->findChildren<QWidget*>("identifyResult");
  ASSERT_FALSE(results.empty());
  // With no position given, the click lands in the widget's centre. The first result widget has to
  // be the top-ranked entry.
  QTest::mouseClick(results.front(), Qt::LeftButton);
  EXPECT_EQ(detailShown(h), maple.id);
}

TEST_F(HomeTabsTest, ARefreshThatReplacesTheListReachesIdentify) {
  storeTrees();
  signIn();
  Home& h = showHome(3);
  go(h, "navIdentify");
  click(chip(h, "Leaf margin", "Spiny"));
  auto* page = h.findChild<IdentifyPage*>();
  ASSERT_TRUE(waitUntil([&] { return page->results().size() == 3; }));
  EXPECT_NE(ranked(h).front(), "Ilex opaca");

  // Written directly to storage, so the open screen learns of it only through the refresh below.
  store("Ilex opaca", "American holly", {{"Leaf margin", {"Spiny"}}});
  HomeProbe(h).shell().refresh({});
  // The size shows that the new entry arrived; its first place shows that the Spiny choice
  // survived and was applied to the new list.
  ASSERT_TRUE(waitUntil([&] { return page->results().size() == 4 && ranked(h).front() == "Ilex opaca"; }));
}

TEST_F(HomeTabsTest, LeavingTheQuizTabDropsTheQuizAPushedPageDoesNot) {
  storeTrees();
  signIn();
  Home& h = showHome(3);
  QuizPage& quiz = startQuiz(h);
  ASSERT_FALSE(quiz.questions().empty());
  const auto questions = quiz.questions().size();

  // An entry's detail pushed over the screen and closed again.
  HomeProbe(h).shell().openDetail(oak);
  ASSERT_EQ(detailShown(h), oak.id);
  click(h.currentPage()->findChild<QWidget*>("detailBack"));
  ASSERT_TRUE(waitUntil([&] { return h.currentPage() == nullptr; }));
  // Lets work started by opening and closing the page finish, then delivers its events, so that a
  // late reset of the quiz would show in the checks below.
  ui::Background::waitForIdle(10000);
  QApplication::processEvents();
  EXPECT_EQ(quiz.questions().size(), questions);
  EXPECT_TRUE(shown(h, "quizQuestion"));

  // Choosing the tab it is on changes nothing; another tab drops the quiz.
  go(h, "navQuiz");
  EXPECT_EQ(quiz.questions().size(), questions);
  go(h, "navSettings");
  EXPECT_TRUE(quiz.questions().empty());
  go(h, "navQuiz");
  EXPECT_TRUE(shown(h, "quizSetup"));
  // startQuiz clicked this box, so finding it clear shows that the setup started over too.
  EXPECT_FALSE(quiz.findChild<QCheckBox*>("quizRandomMix")->isChecked());
}

// A changed own password ends the session from the Settings tab: the root
// view drops the home screen inside the call and nothing touches it after.
TEST_F(HomeTabsTest, AChangedPasswordEndsTheSessionAndDropsTheScreen) {
  signIn();
  Home& h = showHome(0);
  dropOnSessionEnd = true;
  go(h, "navSettings");
  ui::DialogSeam seam;
  // Queued before the click, in the order the dialogs ask: a password, a confirmation, then the
  // new password twice.
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("alice-pass"));
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("new-pass-1"));
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("new-pass-1"));
  h.findChild<QPushButton*>("changePasswordButton")->click();
  ASSERT_TRUE(waitUntil([&] { return sessionsEnded == 1; }));
  EXPECT_EQ(home, nullptr);
  EXPECT_TRUE(auth->passwordIs("alice", "new-pass-1"));
  EXPECT_EQ(account->token(), std::nullopt);
}

// The saved key's state as the settings tab reads it at creation is what the
// shell's flags tell the research workflow.
TEST_F(HomeTabsTest, TheSavedKeysStateReachesTheShellsFlags) {
  for (bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "saved" : "none");
    if (saved)
      ApiCredentials(vaultStore).save("sk-test-key");
    else
      ApiCredentials(vaultStore).remove();
    signIn();
    Home& h = showHome(0);
    auto* tab = h.findChild<SettingsTab*>();
    // An idle background is not enough: a finished job's result still has to be delivered by the
    // event loop, which the next line runs.
    ASSERT_TRUE(waitUntil([&] { return ui::Background::activeCount() == 0; }));
    QApplication::processEvents();
    EXPECT_EQ(tab->apiKeyConfigured(), saved);
    EXPECT_EQ(HomeProbe(h).flags().apiKeyConfigured, saved);
    // The state is read when the tab is created, so the next pass needs a new screen to see the
    // changed key.
    home.reset();
    account->logout();
  }
}

// The most opaque pixel of a button's icon: the colour it is drawn in.
QColor inkOf(QToolButton* button) {
  const QImage image = button->icon().pixmap(24, 24).toImage();
  QColor ink;
  // Below any real alpha, so even a fully transparent first pixel is taken. For alphas 0, 120,
  // 255, 255 the ink ends as the third pixel, as an equal value does not replace it.
  int opacity = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y).alpha() > opacity) {
        ink = image.pixelColor(x, y);
        opacity = ink.alpha();
      }
  ink.setAlpha(255);
  return ink;
}

TEST_F(HomeTabsTest, AThemeChangeRetintsTheBarAndNavigationIcons) {
  // The palette is shared by the whole application and would otherwise carry over into later
  // tests.
  const QPalette before = QApplication::palette();
  ui::applyTheme(ThemeMode::light, "Green");
  signIn();
  Home& h = showHome(0);
  // The buttons already exist with icons made for the light theme, so they match below only if the
  // change redraws them.
  ui::applyTheme(ThemeMode::dark, "Purple");
  QApplication::processEvents();
  const QColor text = h.palette().color(QPalette::WindowText);
  for (const char* name : {"navLibrary", "navSettings", "logoutButton", "lockButton"})
    EXPECT_EQ(inkOf(h.findChild<QToolButton*>(name)).name().toStdString(), text.name().toStdString()) << name;
  home.reset();
  QApplication::setPalette(before);
}

}  // namespace
}  // namespace hvl::test
