#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include "app/research/ui/identify_page.h"
#include "app/research/ui/quiz_page.h"
#include "app/ui/chip.h"
#include "app/ui/theme.h"
#include "tests/research_ui/research_ui_fixture.h"

namespace hvl::test {
namespace {

class ResearchScreenshot : public ResearchUiFixture {
 protected:
  void SetUp() override {
    dir = std::getenv("HVL_SCREENSHOT_DIR");
    if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
    ui::applyTheme(ui::ThemeMode::light, "Green");
  }
  QString file(const char* name) const { return QString::fromUtf8(dir) + "/" + name; }
  const char* dir = nullptr;
};

// Run on demand under a display: HVL_SCREENSHOT_DIR=<dir> QT_QPA_PLATFORM=xcb
// xvfb-run -a test_research_ui --gtest_also_run_disabled_tests --gtest_filter='ResearchScreenshot.*'
TEST_F(ResearchScreenshot, DISABLED_SavesTheIdentifyTabWithResults) {
  stored("Acer rubrum", "red maple",
         {{"Growth habit", {"Tree"}},
          {"Leaf arrangement", {"Opposite"}},
          {"Leaf margin", {"Serrated"}},
          {"Leaf shape", {"Ovate"}},
          {"Fruit type", {"Other"}}});
  stored("Cornus florida", "flowering dogwood",
         {{"Growth habit", {"Tree"}},
          {"Leaf arrangement", {"Opposite"}},
          {"Leaf margin", {"Entire"}},
          {"Flower color", {"White", "Pink"}},
          {"Fruit type", {"Drupe"}}});
  stored("Viburnum dentatum", "arrowwood",
         {{"Growth habit", {"Shrub"}}, {"Leaf arrangement", {"Opposite"}}, {"Leaf margin", {"Serrated"}}});
  stored("Quercus alba", "white oak",
         {{"Growth habit", {"Tree"}}, {"Leaf arrangement", {"Alternate"}}, {"Leaf margin", {"Lobed"}}});
  stored("Ilex opaca", "American holly", {{"Growth habit", {"Tree"}}, {"Leaf margin", {"Spiny"}}});
  stored("Fraxinus americana", "white ash", {{"Growth habit", {"Tree"}}, {"Leaf arrangement", {"Opposite"}}});
  reload();
  IdentifyPageHooks hooks;
  hooks.entries = [this] { return loaded; };
  IdentifyPage page(std::move(hooks));
  page.resize(1000, 2900);
  page.show();
  ui::Background::waitForIdle(10000);
  QApplication::processEvents();
  for (auto [group, value] : {std::pair{"Growth habit", "Tree"},
                              {"Leaf arrangement", "Opposite"},
                              {"Leaf margin", "Serrated"},
                              {"Flower color", "White"}})
    QTest::mouseClick(named<ui::Chip>(&page, QStringLiteral("identifyChip-%1-%2").arg(group, value)), Qt::LeftButton);
  waitUntil([] { return false; }, 300);
  ASSERT_EQ(page.results().size(), 4u);
  ASSERT_TRUE(page.grab().save(file("identify_results.png")));
}

TEST_F(ResearchScreenshot, DISABLED_SavesAQuizQuestionInPicturesMode) {
  Plant maple = stored("Acer rubrum", "red maple");
  stored("Cornus florida", "flowering dogwood");
  stored("Quercus alba", "white oak");
  stored("Ilex opaca", "American holly");
  storage().addPhoto(maple, "leaf", photographBytes(100, "JPG", QSize(800, 600)), "jpg", "");
  reload();
  QuizPageHooks hooks;
  hooks.entries = [this] { return loaded; };
  hooks.everyPhoto = [this] { return storage().everyPhoto(); };
  hooks.photoFile = [this](const Photo& photo) { return storage().photoFile(photo); };
  QuizPage page(std::move(hooks));
  page.resize(900, 760);
  page.show();
  for (const char* name : {"quizMode-latin", "quizMode-common", "quizMode-pictures"}) {
    auto* box = named<QCheckBox>(&page, QString::fromLatin1(name));
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  }
  QTest::mouseClick(named<QPushButton>(&page, "quizStart"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !page.preparing(); }));
  ASSERT_EQ(page.questions().size(), 1u);
  ASSERT_TRUE(waitUntil([&] { return !named<QLabel>(&page, "quizPhoto")->pixmap().isNull(); }));
  // One wrong answer taken, so the feedback and the Finish button show too.
  for (auto* choice : page.findChildren<QPushButton*>("quizChoice"))
    if (choice->text() != "Acer rubrum") {
      QTest::mouseClick(choice, Qt::LeftButton);
      break;
    }
  waitUntil([] { return false; }, 300);
  ASSERT_TRUE(page.grab().save(file("quiz_pictures.png")));
}

}  // namespace
}  // namespace hvl::test
