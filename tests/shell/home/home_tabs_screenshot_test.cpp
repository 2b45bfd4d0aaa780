/*
 * Renders the home screen's tabs to PNG files in the directory named by an environment variable. A
 * test stores its entries first, signs in, builds the window through showHome, drives widgets
 * found by object name and ends with save, which grabs the whole window. The fixture holds the
 * current theme mode and accent; the setters handed to the screen write them and restyle the
 * application, so a click on an appearance control shows in the next picture.
 */
#include <QCheckBox>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include "app/platform/token.h"
#include "app/research/ui/identify_page.h"
#include "app/research/ui/quiz_page.h"
#include "app/ui/chip.h"
#include "app/ui/segmented_control.h"
#include "app/ui/theme.h"
#include "tests/shell/home/home_fixture.h"

namespace hvl::test {
namespace {

// The home screen's Settings, Identify and Quiz tabs, with the root view's
// appearance setters applying the theme as the application does.
class HomeTabsScreenshot : public HomeFixture {
 protected:
  void SetUp() override {
    // Skipping returns before the base set-up runs. GoogleTest then leaves out the test body but
    // still calls TearDown.
    dir = std::getenv("HVL_SCREENSHOT_DIR");
    if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
    HomeFixture::SetUp();
    ui::applyTheme(mode, QString::fromStdString(accent));
  }
  Home& showHome(int width, int height) {
    home = std::make_unique<Home>(
        library.storage(), mode,
        [this](ThemeMode m) {
          mode = m;
          ui::applyTheme(mode, QString::fromStdString(accent));
        },
        accent,
        [this](std::string name) {
          accent = std::move(name);
          ui::applyTheme(mode, QString::fromStdString(accent));
        },
        *account, [] {}, *nas);
    home->resize(width, height);
    home->show();
    // The condition is never true, so waitUntil uses up its whole limit: a fixed pause that lets
    // layout and painting settle.
    waitUntil([] { return false; }, 300);
    return *home;
  }
  // Saves straight to storage, so entries stored before showHome are there when the screen loads.
  // The returned plant is what addPhoto needs to attach a picture.
  Plant store(const std::string& latin, const std::string& common,
              std::initializer_list<std::pair<std::string, std::vector<std::string>>> traits) {
    Plant plant = Plant::empty(newToken(), library.storage().deviceId());
    plant.setField(2, latin);
    plant.setField(4, common);
    for (const auto& [group, values] : traits) plant.traits.set(group, values);
    library.storage().save(plant, "create");
    return plant;
  }
  static void click(QWidget* w) {
    // A null widget fails the test but returns only from click; the caller's next statement still
    // runs.
    ASSERT_NE(w, nullptr);
    // Near the left edge, because a check box stretched across a wide row reacts on its indicator
    // and label, not on the empty space after them.
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(8, w->height() / 2));
  }
  void save(Home& h, const char* name) {
    waitUntil([] { return false; }, 300);
    // QPixmap::save picks the format from the name's suffix and returns false if the directory
    // does not exist, which fails the test here.
    ASSERT_TRUE(h.grab().save(QString::fromUtf8(dir) + "/" + name));
  }

  const char* dir = nullptr;
  ThemeMode mode = ThemeMode::light;
  std::string accent = "Green";
};

// Run on demand under a display: HVL_SCREENSHOT_DIR=<dir> QT_QPA_PLATFORM=xcb
// xvfb-run -a test_home --gtest_also_run_disabled_tests --gtest_filter='HomeTabsScreenshot.*'
TEST_F(HomeTabsScreenshot, DISABLED_SavesTheSettingsTabLightThenDarkWithAnAccent) {
  signIn();
  Home& h = showHome(1100, 2000);
  h.findChild<QToolButton*>("navSettings")->click();
  save(h, "home_settings_light.png");
  click(h.findChild<ui::SegmentedControl*>("themeSelector")->segment("dark"));
  // The dark mode is already stored by the click before, so this setter applies dark and Purple
  // together.
  click(h.findChild<QPushButton*>("accent_Purple"));
  save(h, "home_settings_dark_purple.png");
}

TEST_F(HomeTabsScreenshot, DISABLED_SavesIdentifyWithResults) {
  store("Acer rubrum", "red maple",
        {{"Growth habit", {"Tree"}}, {"Leaf arrangement", {"Opposite"}}, {"Leaf margin", {"Serrated"}}});
  store("Cornus florida", "flowering dogwood",
        {{"Growth habit", {"Tree"}}, {"Leaf arrangement", {"Opposite"}}, {"Flower color", {"White", "Pink"}}});
  store("Viburnum dentatum", "arrowwood",
        {{"Growth habit", {"Shrub"}}, {"Leaf arrangement", {"Opposite"}}, {"Leaf margin", {"Serrated"}}});
  store("Quercus alba", "white oak", {{"Growth habit", {"Tree"}}, {"Leaf margin", {"Lobed"}}});
  store("Ilex opaca", "American holly", {{"Growth habit", {"Tree"}}, {"Leaf margin", {"Spiny"}}});
  signIn();
  Home& h = showHome(1100, 3100);
  ASSERT_TRUE(waitUntil([&] { return listsEntries(h, 5); }));
  h.findChild<QToolButton*>("navIdentify")->click();
  // The loop's element type is deduced from the first pair, so only that one has to spell it out.
  for (auto [group, value] :
       {std::pair{"Growth habit", "Tree"}, {"Leaf arrangement", "Opposite"}, {"Leaf margin", "Serrated"}})
    click(h.findChild<ui::Chip*>(QStringLiteral("identifyChip-%1-%2").arg(group, value)));
  ASSERT_TRUE(waitUntil([&] { return h.findChild<IdentifyPage*>()->results().size() == 4; }));
  save(h, "home_identify.png");
}

TEST_F(HomeTabsScreenshot, DISABLED_SavesAQuizQuestionInPicturesMode) {
  // Kept because the photograph is added to this entry; the other two have none.
  const Plant maple = store("Acer rubrum", "red maple", {});
  store("Cornus florida", "flowering dogwood", {});
  store("Quercus alba", "white oak", {});
  library.storage().addPhoto(maple, "leaf", photographBytes(100, "JPG", QSize(800, 600)), "jpg", "");
  signIn();
  Home& h = showHome(1000, 860);
  ASSERT_TRUE(waitUntil([&] { return listsEntries(h, 3); }));
  h.findChild<QToolButton*>("navQuiz")->click();
  auto& quiz = *h.findChild<QuizPage*>();
  // A click toggles, so the final selection depends on how the setup page starts: a ticked box
  // ends clear and a clear one ticked.
  for (const char* name : {"quizMode-latin", "quizMode-common", "quizMode-pictures"})
    click(quiz.findChild<QCheckBox*>(QString::fromLatin1(name)));
  click(quiz.findChild<QPushButton*>("quizStart"));
  ASSERT_TRUE(waitUntil([&] { return !quiz.preparing() && !quiz.questions().empty(); }));
  // The questions can be ready before the picture reaches its label; grabbing after the first wait
  // alone could save an empty frame.
  ASSERT_TRUE(waitUntil([&] { return !quiz.findChild<QLabel*>("quizPhoto")->pixmap().isNull(); }));
  save(h, "home_quiz_pictures.png");
}

}  // namespace
}  // namespace hvl::test
