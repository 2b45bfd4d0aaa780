/*
 * Renders the identify, quiz and audit report pages over a real library and saves each one as a
 * PNG for a person to look at. Each test writes its plants to storage, calls `reload()` so that
 * the shared `loaded` list holds them, and builds the page with hooks that read that list. It then
 * drives the page with clicks or check changes, lets background work and painting settle, and
 * grabs the widget. The checks cover little more than a result or question count and that the
 * picture was written, so the look itself is not tested.
 */
#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <tuple>

#include "app/core/catalog.h"
#include "app/research/nc_cpp_batches.h"
#include "app/research/ui/audit_report_page.h"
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
    // A skip in `SetUp` keeps the test body from running, so `file()` can use `dir` there without
    // a null check.
    if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
    ui::applyTheme(ui::ThemeMode::light, "Green");
  }
  QString file(const char* name) const { return QString::fromUtf8(dir) + "/" + name; }
  const char* dir = nullptr;
};

// Run on demand under a display: HVL_SCREENSHOT_DIR=<dir> QT_QPA_PLATFORM=xcb
// xvfb-run -a test_research_ui --gtest_also_run_disabled_tests --gtest_filter='ResearchScreenshot.*'
TEST_F(ResearchScreenshot, DISABLED_SavesTheIdentifyTabWithResults) {
  // Against the four chips clicked below, Acer and Cornus each agree on three, Viburnum and
  // Fraxinus on two, Quercus and Ilex on one. Four entries therefore match at least two chips, in
  // line with the four results expected. Changing a trait here can change that count.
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
  // `stored()` writes to storage only; without this the hook would hand the page the empty list
  // the fixture starts with.
  reload();
  IdentifyPageHooks hooks;
  hooks.entries = [this] { return loaded; };
  IdentifyPage page(std::move(hooks));
  page.resize(1000, 2900);
  page.show();
  // The page's background work has to end before the clicks, so that they meet a settled page.
  ui::Background::waitForIdle(10000);
  QApplication::processEvents();
  // The first element spells out `std::pair` because the list's type is deduced from it; the plain
  // braces after it are converted to that type. Each pair also forms the object name of a chip,
  // such as identifyChip-Leaf margin-Serrated.
  for (auto [group, value] : {std::pair{"Growth habit", "Tree"},
                              {"Leaf arrangement", "Opposite"},
                              {"Leaf margin", "Serrated"},
                              {"Flower color", "White"}})
    QTest::mouseClick(named<ui::Chip>(&page, QStringLiteral("identifyChip-%1-%2").arg(group, value)), Qt::LeftButton);
  // The condition is never true, so this is a plain 300 ms pause that keeps the event loop
  // running; its false result is ignored on purpose.
  waitUntil([] { return false; }, 300);
  ASSERT_EQ(page.results().size(), 4u);
  ASSERT_TRUE(page.grab().save(file("identify_results.png")));
}

TEST_F(ResearchScreenshot, DISABLED_SavesAQuizQuestionInPicturesMode) {
  // Only the maple is kept in a variable, because only it gets a photograph. The other three have
  // none, so pictures mode yields one question, and they are there to supply wrong answers.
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
    // Qt takes a checkbox click only on the indicator or its label, and the centre of a wide box
    // can lie beyond both. A point 8 pixels from the left edge lands on the indicator.
    auto* box = named<QCheckBox>(&page, QString::fromLatin1(name));
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  }
  QTest::mouseClick(named<QPushButton>(&page, "quizStart"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !page.preparing(); }));
  ASSERT_EQ(page.questions().size(), 1u);
  // The question exists before its photograph is shown, so the grab has to wait for a non-null
  // pixmap.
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

// The quiz setup and an audit report, on both themes: every checkbox needs
// its outline and a clear ticked state; of the report's two photographs the
// WebP shows and the HEIC shows its placeholder.
TEST_F(ResearchScreenshot, DISABLED_SavesTheQuizSetupAndAnAuditReportInLightAndDark) {
  NcCppBatches::load(HVL_ASSETS_DIR);
  Catalog::load(HVL_ASSETS_DIR);
  stored("Acer rubrum", "red maple");
  reload();
  LibraryAuditReport report;
  report.plantId = "p1";
  report.latin = "Acer rubrum";
  report.originalUpdatedAt = 1;
  report.checkedAt = 1740837909123456;
  report.taxonStatus = "NC State research reported a match (verify sources)";
  report.sources = {"https://plants.example.org/acer-rubrum"};
  // One finding of each kind: an empty text beside a found one for the missing value, and two
  // differing texts for the conflict.
  report.findings = {{4, "", "red maple", "missing_value", "", ""}, {5, "Shrub", "Tree", "possible_conflict", "", ""}};
  for (auto [category, name, bytes] :
       {std::tuple{"leaf", "leaf.webp", photographBytes(120, "WEBP")}, {"flower", "flower.heic", heicBytes()}}) {
    ResearchPhoto photo;
    photo.category = category;
    photo.pageUrl = std::string("https://images.example.org/page/") + name;
    photo.sourceUrl = std::string("https://images.example.org/") + name;
    photo.author = "A. Walker";
    photo.license = "CC BY 4.0";
    photo.file = storage().root() / name;
    // The unnamed stream closes at the end of this statement, so the file is complete on disk
    // before a page reads it.
    std::ofstream(photo.file, std::ios::binary) << bytes;
    report.photos.push_back(photo);
  }

  for (auto [mode, accent, suffix] : {std::tuple{ui::ThemeMode::light, "Green", "light_green"},
                                      {ui::ThemeMode::dark, "Green", "dark_green"},
                                      {ui::ThemeMode::dark, "Amber", "dark_amber"}}) {
    // The theme is set before the pages are built, and both pages are made anew on each turn, so
    // no widget carries colours over from the turn before.
    ui::applyTheme(mode, accent);
    QuizPageHooks hooks;
    hooks.entries = [this] { return loaded; };
    QuizPage quiz(std::move(hooks));
    quiz.resize(900, 700);
    quiz.show();
    named<QCheckBox>(&quiz, "quizMode-pictures")->setChecked(true);
    waitUntil([] { return false; }, 300);
    // The joined string is a temporary that lives until the end of the full expression, long
    // enough for `file()` to copy the name into its own QString.
    ASSERT_TRUE(quiz.grab().save(file((std::string("quiz_setup_") + suffix + ".png").c_str())));

    AuditReportPage page(report, {});
    page.resize(900, 1100);
    page.show();
    // The first finding ticked, the rest left as they are.
    const QList<QCheckBox*> boxes = page.findChildren<QCheckBox*>();
    ASSERT_FALSE(boxes.isEmpty());
    boxes.front()->setChecked(true);
    ui::Background::waitForIdle(10000);
    waitUntil([] { return false; }, 300);
    ASSERT_TRUE(page.grab().save(file((std::string("audit_report_") + suffix + ".png").c_str())));
  }
  // The theme outlasts the pages, so the light one is put back for whatever test runs next in this
  // process.
  ui::applyTheme(ui::ThemeMode::light, "Green");
}

}  // namespace
}  // namespace hvl::test
