/*
 * Drives the quiz page through its three views, set-up, question and result, using real clicks and
 * keys. The page gets its entries, photo rows, photo files and random source through hooks;
 * starting a quiz reads the photo rows on a background thread, so tests wait until preparing()
 * turns false before they look at the questions. The fixture can hold that read back or make it
 * fail through two members that the hook looks at when it runs. With the fixed random source the
 * order of questions and choices is known, so texts can be compared exactly.
 */
#include "app/research/ui/quiz_page.h"

#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <future>

#include "app/base/errors.h"
#include "app/ui/icons.h"
#include "app/ui/theme.h"
#include "tests/research_ui/research_ui_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

// Every shuffle keeps its order: questions as the library lists them, each
// with the answer first.
class FirstRandom final : public QuizRandom {
 public:
  // Zero lies inside any non-empty range, so it is a valid draw whatever bound is asked for.
  size_t below(size_t) override { return 0; }
};

class QuizPageTest : public ResearchUiFixture {
 protected:
  std::unique_ptr<QuizPage> makePage() {
    QuizPageHooks hooks;
    hooks.entries = [this] { return loaded; };
    // Both members are read when the hook runs and not when the page is made, so a test can change
    // them in between. The wait comes first. It must not run on the interface thread: the test
    // that holds it releases it from that same thread.
    hooks.everyPhoto = [this] {
      if (held) held->wait();
      if (failPhotos) throw StateError("photo rows unreadable");
      return storage().everyPhoto();
    };
    hooks.photoFile = [this](const Photo& photo) { return storage().photoFile(photo); };
    hooks.random = [] { return std::make_unique<FirstRandom>(); };
    auto page = std::make_unique<QuizPage>(std::move(hooks));
    page->resize(800, 900);
    page->show();
    return page;
  }

  static QCheckBox* box(const QuizPage& page, const QString& name) { return named<QCheckBox>(&page, name); }
  static QPushButton* button(const QuizPage& page, const QString& name) { return named<QPushButton>(&page, name); }
  static void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    // A check box reacts to clicks on its indicator and caption only, so a click in the middle of
    // a stretched box could miss. A point 8 pixels from the left edge hits the indicator, and it
    // works for push buttons too.
    QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(8, widget->height() / 2));
  }
  static void startAndWait(QuizPage& page) {
    click(button(page, "quizStart"));
    // Relies on the click having set preparing() before it returns; otherwise this wait would
    // succeed before the work had begun.
    ASSERT_TRUE(waitUntil([&] { return !page.preparing(); }));
  }
  static QStringList choices(const QuizPage& page) {
    QStringList texts;
    // Hidden choice buttons are found as well, so visibility decides what counts. That works
    // because makePage() shows the page: a child of a hidden window is never visible.
    for (auto* b : page.findChildren<QPushButton*>(QStringLiteral("quizChoice")))
      if (b->isVisible()) texts << b->text();
    return texts;
  }
  static QPushButton* choice(const QuizPage& page, const QString& text) {
    for (auto* b : page.findChildren<QPushButton*>(QStringLiteral("quizChoice")))
      if (b->isVisible() && b->text() == text) return b;
    // Null when no visible button has this text; click() then reports a failure instead of using
    // the pointer.
    return nullptr;
  }
  static std::vector<bool> modesTicked(const QuizPage& page) {
    // The order is Latin, common, traits, pictures, so the default set-up reads {true, true,
    // false, false}.
    return {box(page, "quizMode-latin")->isChecked(), box(page, "quizMode-common")->isChecked(),
            box(page, "quizMode-traits")->isChecked(), box(page, "quizMode-pictures")->isChecked()};
  }

  // Null means that the photo read does not wait. The background thread reads this member, so it
  // is set before a start and reset after that work has ended.
  std::shared_ptr<std::shared_future<void>> held;
  bool failPhotos = false;
};

TEST_F(QuizPageTest, SetUpViewOffersTheModesAndCategoriesAndGatesStart) {
  auto page = makePage();
  EXPECT_EQ(textOf(page.get(), "quizSetupHeading"), "Study your plant library");
  EXPECT_EQ(modesTicked(*page), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(box(*page, "quizMode-latin")->text(), "Latin names");
  EXPECT_EQ(box(*page, "quizMode-pictures")->text(), "Pictures");
  EXPECT_FALSE(box(*page, "quizRandomMix")->isChecked());
  EXPECT_FALSE(box(*page, "quizCategory-leaf")->isVisible());
  EXPECT_TRUE(button(*page, "quizStart")->isEnabled());
  EXPECT_EQ(button(*page, "quizStart")->text(), "Start quiz");

  // Ticking the mix ticks all four modes. As pictures is now among them, the categories become
  // visible, all ticked from the start.
  click(box(*page, "quizRandomMix"));
  EXPECT_EQ(modesTicked(*page), (std::vector<bool>{true, true, true, true}));
  EXPECT_TRUE(named(page.get(), "quizCategoryHeading")->isVisible());
  QStringList captions;
  for (const char* key : {"whole", "leaf", "bark_stem", "flower", "fruit", "propagation"}) {
    QCheckBox* category = box(*page, QStringLiteral("quizCategory-") + key);
    EXPECT_TRUE(category->isVisible() && category->isChecked()) << key;
    captions << category->text();
  }
  EXPECT_EQ(captions, (QStringList{"Whole plant", "Leaves", "Bark / stems", "Flowers", "Fruit", "Propagation"}));

  // Unticking the mix clears all four modes and does not bring back the earlier two, which leaves
  // nothing to start.
  click(box(*page, "quizRandomMix"));
  EXPECT_EQ(modesTicked(*page), (std::vector<bool>{false, false, false, false}));
  EXPECT_FALSE(button(*page, "quizStart")->isEnabled());

  // Pictures alone needs a category; with another mode it does not.
  click(box(*page, "quizMode-pictures"));
  for (const char* key : {"whole", "leaf", "bark_stem", "flower", "fruit", "propagation"})
    click(box(*page, QStringLiteral("quizCategory-") + key));
  EXPECT_FALSE(button(*page, "quizStart")->isEnabled());
  click(box(*page, "quizMode-traits"));
  EXPECT_TRUE(button(*page, "quizStart")->isEnabled());
  EXPECT_FALSE(box(*page, "quizRandomMix")->isChecked());
  click(box(*page, "quizMode-latin"));
  // With traits and pictures ticked before, these two clicks complete the four modes, and the mix
  // box ticks itself. The categories are all still unticked at this point, so they play no part in
  // it.
  click(box(*page, "quizMode-common"));
  EXPECT_TRUE(box(*page, "quizRandomMix")->isChecked());
}

TEST_F(QuizPageTest, TooLittleLibraryForTheModesSaysSo) {
  // A single plant leaves no second one to offer as a wrong answer, so no question can be built.
  stored("Acer rubrum", "red maple");
  reload();
  auto page = makePage();
  startAndWait(*page);
  EXPECT_TRUE(page->questions().empty());
  EXPECT_TRUE(named(page.get(), "quizMessage")->isVisible());
  EXPECT_EQ(textOf(page.get(), "quizMessage"), "Not enough usable library information for these quiz modes.");
}

TEST_F(QuizPageTest, AQuizRunsToItsResultAndANewQuizKeepsTheChoices) {
  stored("Acer rubrum", "red maple");
  stored("Ilex opaca", "American holly");
  stored("Quercus alba", "white oak");
  stored("Puccinia graminis", "stem rust", {}, "Disease");
  reload();
  auto page = makePage();
  click(box(*page, "quizMode-common"));  // Latin names only
  startAndWait(*page);
  // Three plants in one mode give three questions. The disease is neither asked about nor offered
  // among the choices below.
  ASSERT_EQ(page->questions().size(), 3u);

  EXPECT_EQ(textOf(page.get(), "quizQuestionNumber"), "Question 1 of 3");
  EXPECT_EQ(textOf(page.get(), "quizScore"), "Score: 0");
  EXPECT_EQ(named<QProgressBar>(page.get(), "quizProgress")->value(), 0);
  EXPECT_EQ(textOf(page.get(), "quizPrompt"), "Which Latin name matches red maple?");
  EXPECT_EQ(choices(*page), (QStringList{"Acer rubrum", "Ilex opaca", "Quercus alba"}));
  EXPECT_FALSE(named(page.get(), "quizPhoto")->isVisible());
  EXPECT_FALSE(named(page.get(), "quizNext")->isVisible());

  click(choice(*page, "Acer rubrum"));
  EXPECT_EQ(textOf(page.get(), "quizFeedback"), "Correct!");
  EXPECT_EQ(textOf(page.get(), "quizScore"), "Score: 1");
  // One answer locks all visible choices, the chosen one included, so the same question cannot be
  // scored twice.
  for (auto* b : page->findChildren<QPushButton*>(QStringLiteral("quizChoice")))
    if (b->isVisible()) {
      EXPECT_FALSE(b->isEnabled());
    }
  EXPECT_EQ(button(*page, "quizNext")->text(), "Next question");
  click(button(*page, "quizNext"));

  // The keyboard goes through the new choices in reading order, then Next.
  QStringList chain;
  // Walks the focus chain from "End quiz" to "Next", which must come later in the same chain or
  // the loop would go round past it. Choices added behind Next would be missing from the list, so
  // the comparison checks their place as well as their order.
  for (QWidget* w = button(*page, "quizEnd")->nextInFocusChain(); w != button(*page, "quizNext");
       w = w->nextInFocusChain())
    if (w->objectName() == "quizChoice" && w->isVisible()) chain << static_cast<QPushButton*>(w)->text();
  // The right answer comes first and the other plants follow in library order, which is why the
  // holly now leads.
  EXPECT_EQ(chain, (QStringList{"Ilex opaca", "Acer rubrum", "Quercus alba"}));
  EXPECT_EQ(textOf(page.get(), "quizQuestionNumber"), "Question 2 of 3");
  EXPECT_EQ(textOf(page.get(), "quizPrompt"), "Which Latin name matches American holly?");
  click(choice(*page, "Quercus alba"));
  EXPECT_EQ(textOf(page.get(), "quizFeedback"), "Correct answer: Ilex opaca");
  EXPECT_EQ(textOf(page.get(), "quizScore"), "Score: 1");
  click(button(*page, "quizNext"));

  // The bar counts the questions already done: 0 during the first and 2 during the third.
  EXPECT_EQ(named<QProgressBar>(page.get(), "quizProgress")->value(), 2);
  click(choice(*page, "Quercus alba"));
  EXPECT_EQ(button(*page, "quizNext")->text(), "Finish");
  // The key goes to the page and not to the button, so Return must move the quiz on wherever the
  // focus is. The result is 2 of 3, as the second answer was wrong.
  QTest::keyClick(page.get(), Qt::Key_Return);
  EXPECT_EQ(textOf(page.get(), "quizResultHeading"), "Quiz complete");
  EXPECT_EQ(textOf(page.get(), "quizResultLine"), "2 / 3 correct");

  click(button(*page, "quizNewQuiz"));
  EXPECT_TRUE(button(*page, "quizStart")->isVisible());
  EXPECT_EQ(modesTicked(*page), (std::vector<bool>{true, false, false, false}));
  EXPECT_FALSE(named(page.get(), "quizMessage")->isVisible());
}

TEST_F(QuizPageTest, EndQuizKeepsTheModesAndTheNextStartScoresFromZero) {
  stored("Acer rubrum", "red maple");
  stored("Quercus alba", "white oak");
  reload();
  auto page = makePage();
  startAndWait(*page);
  // Two plants in the two default modes, Latin and common names, give four questions.
  ASSERT_EQ(page->questions().size(), 4u);
  click(choice(*page, "Acer rubrum"));
  ASSERT_EQ(page->score(), 1);
  click(button(*page, "quizEnd"));
  EXPECT_TRUE(page->questions().empty());
  EXPECT_EQ(modesTicked(*page), (std::vector<bool>{true, true, false, false}));
  // Return on a focused check box starts the quiz as well. The score of 1 and the locked choices
  // from the quiz just ended must not carry over into this one.
  QTest::keyClick(box(*page, "quizMode-latin"), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !page->preparing(); }));
  EXPECT_EQ(page->score(), 0);
  EXPECT_EQ(page->index(), 0);
  EXPECT_EQ(textOf(page.get(), "quizScore"), "Score: 0");
  EXPECT_TRUE(button(*page, "quizChoice")->isEnabled());
}

TEST_F(QuizPageTest, PicturesShowTheLibrarysOwnPhotographs) {
  Plant maple = stored("Acer rubrum", "red maple");
  Plant oak = stored("Quercus alba", "white oak");
  const Photo leaf = storage().addPhoto(maple, "leaf", photographBytes(100, "PNG", QSize(640, 480)), "png", "");
  const Photo bark = storage().addPhoto(oak, "bark_stem", photographBytes(30, "JPG", QSize(300, 600)), "jpg", "");
  const Photo gone = storage().addPhoto(oak, "whole", photographBytes(60), "png", "");
  std::filesystem::remove(storage().photoFile(gone));  // a row whose file is missing is never asked
  reload();
  auto page = makePage();
  // Turns the two default modes off before turning pictures on, so each question comes from a
  // photograph. Three rows are stored, but one has lost its file, which leaves two questions.
  click(box(*page, "quizMode-latin"));
  click(box(*page, "quizMode-common"));
  click(box(*page, "quizMode-pictures"));
  startAndWait(*page);
  ASSERT_EQ(page->questions().size(), 2u);
  EXPECT_EQ(page->questions()[0].photo, leaf);
  EXPECT_EQ(page->questions()[1].photo, bark);

  auto* photo = named<QLabel>(page.get(), "quizPhoto");
  // The photograph is loaded after the question is shown, so the label has to be waited for.
  ASSERT_TRUE(waitUntil([&] { return !photo->pixmap().isNull(); }));
  EXPECT_TRUE(photo->isVisible());
  EXPECT_EQ(photo->height(), 240);
  // Measured in device-independent pixels: on a display with a scale of 2 the pixmap may hold 480
  // rows and still fit the height of 240.
  EXPECT_LE(photo->pixmap().deviceIndependentSize().height(), 240);
  EXPECT_EQ(textOf(page.get(), "quizPrompt"), "Identify this plant from its leaves.");
  EXPECT_EQ(choices(*page), (QStringList{"Acer rubrum", "Quercus alba"}));

  // The next photograph disappears after the quiz was built: the question still works.
  std::filesystem::remove(storage().photoFile(bark));
  click(choice(*page, "Acer rubrum"));
  click(button(*page, "quizNext"));
  ASSERT_TRUE(waitUntil([&] { return photo->text() == "Photo no longer available."; }));
  // The picture of the first question must not stay behind next to the new text.
  EXPECT_TRUE(photo->pixmap().isNull());
  EXPECT_EQ(textOf(page.get(), "quizPrompt"), "Identify this plant from its bark / stems.");
  click(choice(*page, "Quercus alba"));
  EXPECT_EQ(textOf(page.get(), "quizFeedback"), "Correct!");
}

TEST_F(QuizPageTest, APhotographThatCannotBeDecodedNamesItsType) {
  Plant maple = stored("Acer rubrum", "red maple");
  stored("Quercus alba", "white oak");
  const Photo leaf = storage().addPhoto(maple, "leaf", photographBytes(100, "JPG"), "jpg", "");
  // Replaces the bytes but keeps the jpg name, so the message can name HEIC only by looking at the
  // content. The file still exists, which is enough for the question to be asked.
  writeFile(storage().photoFile(leaf), heicBytes());
  reload();
  auto page = makePage();
  click(box(*page, "quizMode-latin"));
  click(box(*page, "quizMode-common"));
  click(box(*page, "quizMode-pictures"));
  startAndWait(*page);
  ASSERT_EQ(page->questions().size(), 1u);
  auto* photo = named<QLabel>(page.get(), "quizPhoto");
  ASSERT_TRUE(waitUntil([&] { return !photo->text().isEmpty(); }));
  EXPECT_EQ(photo->text(), "HEIC image — cannot be shown here");
}

// The start button's icon was drawn once and kept the old theme's colour.
TEST_F(QuizPageTest, TheStartIconIsRedrawnWhenTheThemeChanges) {
  ui::applyTheme(ui::ThemeMode::light, "Green");
  auto page = makePage();
  QPushButton* start = button(*page, "quizStart");
  auto drawn = [&] { return start->icon().pixmap(24).toImage(); };
  // Reads the palette at each call, so it follows the theme that is set at that moment.
  auto expected = [&] {
    return ui::icon(ui::Icon::quiz, start->palette().color(QPalette::ButtonText)).pixmap(24).toImage();
  };
  const QImage light = drawn();
  EXPECT_EQ(light, expected());
  ui::applyTheme(ui::ThemeMode::dark, "Green");
  // Lets the page handle the events of the theme change before its icon is compared.
  QApplication::processEvents();
  EXPECT_NE(drawn(), light);
  EXPECT_EQ(drawn(), expected());
  // The theme belongs to the whole application, so it is put back for the tests that run after
  // this one.
  ui::applyTheme(ui::ThemeMode::light, "Green");
}

TEST_F(QuizPageTest, AFailedReadOfThePhotoRowsSaysSo) {
  stored("Acer rubrum", "red maple");
  stored("Quercus alba", "white oak");
  reload();
  failPhotos = true;
  auto page = makePage();
  // The mix includes pictures, so the photo rows are needed. The name modes could still be asked
  // without them, but a failed read stops the whole quiz, and the start button is enabled again
  // for another try.
  click(box(*page, "quizRandomMix"));
  startAndWait(*page);
  EXPECT_TRUE(page->questions().empty());
  EXPECT_EQ(textOf(page.get(), "quizMessage"), "Could not read the local quiz data. Please try again.");
  EXPECT_TRUE(button(*page, "quizStart")->isEnabled());
}

TEST_F(QuizPageTest, PreparingDisablesTheChoicesAndLeavingDropsTheQuiz) {
  stored("Acer rubrum", "red maple");
  stored("Quercus alba", "white oak");
  reload();
  std::promise<void> release;
  held = std::make_shared<std::shared_future<void>>(release.get_future().share());
  auto page = makePage();
  click(box(*page, "quizRandomMix"));
  // Moves one category away from its default, so that the reset after leave() can be seen.
  click(box(*page, "quizCategory-fruit"));
  click(button(*page, "quizStart"));

  ASSERT_TRUE(page->preparing());
  EXPECT_EQ(button(*page, "quizStart")->text(), "Preparing quiz…");
  EXPECT_FALSE(button(*page, "quizStart")->isEnabled());
  EXPECT_TRUE(named(page.get(), "quizPreparing")->isVisible());
  for (auto* b : page->findChildren<QCheckBox*>()) EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();

  // The tab is left while the quiz is built: its result is dropped, the
  // choices are back to their defaults.
  page->leave();
  release.set_value();
  ui::Background::waitForIdle(10000);
  QApplication::processEvents();
  EXPECT_TRUE(page->questions().empty());
  EXPECT_FALSE(page->preparing());
  EXPECT_EQ(modesTicked(*page), (std::vector<bool>{true, true, false, false}));
  EXPECT_FALSE(box(*page, "quizCategory-fruit")->isVisible());
  // This box was unticked above and is ticked again, although it is hidden while pictures is off.
  EXPECT_TRUE(box(*page, "quizCategory-fruit")->isChecked());
  EXPECT_TRUE(button(*page, "quizStart")->isEnabled());
  EXPECT_FALSE(named(page.get(), "quizMessage")->isVisible());

  // A quiz in progress is dropped too.
  held.reset();
  startAndWait(*page);
  ASSERT_FALSE(page->questions().empty());
  page->leave();
  EXPECT_TRUE(page->questions().empty());
  EXPECT_TRUE(button(*page, "quizStart")->isVisible());
}

}  // namespace
}  // namespace hvl::test
