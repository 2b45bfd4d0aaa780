/*
 * Drives the offline stage review widget over snapshot folders written to a temporary home, and
 * checks the message, the panel and the busy signals it produces. A review starts on the widget,
 * works in the background and delivers its outcome through the event loop, so the tests wait for
 * the busy state to end or pump events themselves. Several compare the folder tree before and
 * after, to show that reviewing changes nothing on disk. The later tests cover what happens when a
 * second review starts or the widget closes before a result has been delivered.
 */
#include "tests/support/qt_helpers.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/folders.h"
#include "app/sync/ui/offline_stage_review.h"
#include "app/sync/ui/read_only_review_panel.h"
#include "app/ui/background.h"
#include "app/ui/theme.h"
#include "tests/support/temp_home.h"
#include "tests/support/verified_stage_fixture.h"

namespace hvl::test {
namespace {
namespace fs = std::filesystem;

// Compared in full, including the two spaces at the end, so trimming them here would break the
// test.
const char* kSummary =
    "STAGED REVIEW ONLY: 3 plant records (1 deleted), 3 photograph references, 2 distinct media files. 1 photographs "
    "require attribution review; 1 have unavailable metadata. No database import or NAS publication is authorized. "
    "Photograph bytes were freshly SHA-256 verified for this review. Verified read-only review details appear in the "
    "panel below.  ";
const char* kNotReviewed = "The staged manifest could not be reviewed. No data was changed.";

// A stand-in executable folder with `HalvenorData/NAS_Phase4E1_Stage` beside it.
class OfflineStageReviewTest : public ::testing::Test {
 protected:
  fs::path install() const { return home.root() / "install"; }
  fs::path stageRoot() const { return install() / "HalvenorData" / "NAS_Phase4E1_Stage"; }
  fs::path ready() const { return stageRoot() / "ready_1766113200000000_0f1e2d3c4b5a6978"; }

  void SetUp() override {
    // The folder is created first and then made the executable's folder for the test, so the
    // widget finds the stage below it and not beside the real test program.
    fs::create_directories(install());
    executable = std::make_unique<platform::ExecutableFolderScope>(install());
  }
  void TearDown() override {
    // Lets background work finish and its queued deliveries run while the temporary home and the
    // folder override still exist; both go away after this.
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
  }

  // Starts a review and waits until it delivered its outcome.
  void review(OfflineStageReview& widget) {
    widget.reviewExistingStage();
    // A failed ASSERT in a helper leaves only the helper. The calling test goes on, and its own
    // checks then fail as well.
    ASSERT_TRUE(waitUntil([&] { return !widget.busy(); }));
  }

  static std::vector<ReadOnlyReviewPanel*> panels(QWidget& widget) {
    auto found = widget.findChildren<ReadOnlyReviewPanel*>();
    return {found.begin(), found.end()};
  }
  static std::vector<std::string> texts(QWidget& panel, const char* name) {
    std::vector<std::string> out;
    // Labels are found by object name, so renaming one in the panel gives an empty list here, not
    // a compile error.
    for (QLabel* label : panel.findChildren<QLabel*>(QString::fromLatin1(name)))
      out.push_back(label->text().toStdString());
    return out;
  }

  TempHome home;
  // Declared after home and therefore destroyed before it, so the override ends while its folder
  // is still there.
  std::unique_ptr<platform::ExecutableFolderScope> executable;
};

TEST_F(OfflineStageReviewTest, VerifiedStageShowsTheReadOnlyPanelAndItsSummary) {
  StageContent::sample().write(ready());
  // Taken after the sample is written, so a later difference could come only from the review.
  auto before = treeOf(home.root());
  OfflineStageReview widget;
  std::vector<bool> busy;
  QObject::connect(&widget, &OfflineStageReview::busyChanged, [&](bool b) { busy.push_back(b); });
  review(widget);
  // One start and one end, in that order; a repeated signal would lengthen the list.
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));
  EXPECT_EQ(widget.message().toStdString(), kSummary);
  EXPECT_TRUE(widget.lifecycle().display());

  auto shown = panels(widget);
  ASSERT_EQ(shown.size(), 1u);
  ReadOnlyReviewPanel& panel = *shown[0];
  EXPECT_EQ(texts(panel, "reviewPanelHeading"), std::vector<std::string>{"Plant library review"});
  EXPECT_EQ(texts(panel, "reviewCardTitle"),
            (std::vector<std::string>{"INVENTORY", "ATTRIBUTION", "VERIFIED EVIDENCE", "OUTSTANDING BLOCKERS"}));
  auto bodies = texts(panel, "reviewCardBody");
  // Stops here if a card is missing, because the lines below index into the list.
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], "3 plants; 1 tombstones; 3 photographs. Revision cursor: 3.");
  EXPECT_EQ(bodies[1],
            "1 photograph records require attribution review. 1 photograph records have unavailable metadata.");
  EXPECT_EQ(std::count(bodies[3].begin(), bodies[3].end(), '\n'), 8);  // nine lines
  EXPECT_EQ(bodies[3].rfind("- candidate evidence unavailable\n", 0), 0u);
  EXPECT_EQ(texts(panel, "reviewPanelFootnote"),
            std::vector<std::string>{"Read-only. Prepare, Activate, Apply and Publish remain disabled."});
  // No buttons and no input fields: the panel offers no way to act on what it shows.
  EXPECT_TRUE(panel.findChildren<QAbstractButton*>().isEmpty());
  EXPECT_TRUE(panel.findChildren<QLineEdit*>().isEmpty());
  EXPECT_EQ(treeOf(home.root()), before);
}

// Each case spoils the stage in one way and names the exact message. The widget must end without a
// panel, and the folders must look as they did before the review.
TEST_F(OfflineStageReviewTest, FailedReviewShowsItsMessageAndNoPanel) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"no staging folder", [] {}, "No isolated NAS staging folder exists."},
      {"no ready folder", [&] { fs::create_directories(stageRoot() / "pending_1"); },
       "Expected exactly one completed staging snapshot for review."},
      {"two ready folders",
       [&] {
         StageContent::sample().write(ready());
         StageContent::sample().write(stageRoot() / "ready_2");
       },
       "Expected exactly one completed staging snapshot for review."},
      {"asset byte changed",
       [&] {
         StageContent content = StageContent::sample();
         std::string& bytes = content.assets.begin()->second;
         // Flips one bit and leaves the length alone, so the damage shows in the digest and not in
         // the size.
         bytes[7] = char(bytes[7] ^ 1);
         content.write(ready());
       },
       "Photograph SHA256 mismatch"},
      {"ready folder named like a file", [&] { StageContent::sample().write(stageRoot() / "ready_1.json"); },
       "K2-X: review boundary denied"},
      {"manifest above 8 MiB",
       [&] {
         StageContent content = StageContent::sample();
         content.write(ready());
         // The text is the valid manifest followed by 8388608 spaces. The padding alone is 8 MiB,
         // so any manifest text puts the file over the limit, and the size is refused although the
         // content is sound.
         writeFile(ready() / "snapshot.json", content.manifestText() + std::string(8388608, ' '));
       },
       "Oversized stage manifest"},
      // A state error is not shown as such.
      {"denied stage identifier", [&] { StageContent::sample().write(stageRoot() / "ready_a..b"); }, kNotReviewed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, since a leftover ready folder would change the number
    // found.
    fs::remove_all(install() / "HalvenorData");
    c.prepare();
    auto before = treeOf(install());
    OfflineStageReview widget;
    review(widget);
    EXPECT_EQ(widget.message().toStdString(), c.message);
    EXPECT_FALSE(widget.lifecycle().display());
    EXPECT_TRUE(panels(widget).empty());
    EXPECT_EQ(treeOf(install()), before);
  }
}

TEST_F(OfflineStageReviewTest, FailingReviewRemovesTheEarlierPanel) {
  StageContent content = StageContent::sample();
  content.write(ready());
  OfflineStageReview widget;
  review(widget);
  ASSERT_EQ(panels(widget).size(), 1u);
  // The first review succeeded, so removing one asset makes the second fail for that reason alone,
  // and the panel already on screen is what has to go.
  fs::remove(ready() / "assets" / content.assets.begin()->first);
  review(widget);
  EXPECT_EQ(widget.message().toStdString(), "Referenced photograph missing");
  QApplication::processEvents();
  EXPECT_TRUE(panels(widget).empty());
}

TEST_F(OfflineStageReviewTest, LaterReviewMakesTheEarlierOneStale) {
  StageContent content = StageContent::sample();
  content.write(ready());
  OfflineStageReview widget;
  std::vector<std::string> messages;
  std::vector<bool> busy;
  QObject::connect(&widget, &OfflineStageReview::messageChanged,
                   [&](const QString& m) { messages.push_back(m.toStdString()); });
  QObject::connect(&widget, &OfflineStageReview::busyChanged, [&](bool b) { busy.push_back(b); });

  widget.reviewExistingStage();
  // The first review's work is done, its result not yet delivered.
  ASSERT_TRUE(ui::Background::waitForIdle(10000));
  fs::remove(ready() / "assets" / content.assets.begin()->first);
  widget.reviewExistingStage();
  ASSERT_TRUE(waitUntil([&] { return !widget.busy(); }));
  QApplication::processEvents();

  // The first review's success never reached the screen.
  EXPECT_EQ(messages, std::vector<std::string>{"Referenced photograph missing"});
  // Two overlapping reviews make one busy period: the stale result does not end it early, and the
  // second start does not announce it again.
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));
  EXPECT_TRUE(panels(widget).empty());
  // One step for each review started; a result from an older generation is recognised as stale.
  EXPECT_EQ(widget.lifecycle().generation(), 2);
}

TEST_F(OfflineStageReviewTest, ReviewWhoseWidgetClosedShowsNothing) {
  StageContent::sample().write(ready());
  auto widget = std::make_unique<OfflineStageReview>();
  int changes = 0;
  QObject::connect(widget.get(), &OfflineStageReview::messageChanged, [&] { ++changes; });
  widget->reviewExistingStage();
  // Destroys the widget right after the start, with the outcome still to come. The background work
  // may run to its end, but its delivery must not touch the widget that is gone.
  widget.reset();
  ASSERT_TRUE(ui::Background::waitForIdle(10000));
  QApplication::processEvents();
  EXPECT_EQ(changes, 0);
}

// Run on demand: HVL_SCREENSHOT_DIR=<dir> test_sync_ui --gtest_also_run_disabled_tests
// --gtest_filter='OfflineStageReviewTest.DISABLED_*'
TEST_F(OfflineStageReviewTest, DISABLED_SavesTheReadOnlyReviewPanel) {
  // The folder comes from the environment, and without it the test is skipped, so asking for
  // disabled tests in general does not fail or write pictures somewhere unexpected.
  const char* dir = std::getenv("HVL_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  ui::applyTheme(ui::ThemeMode::light, "Green");
  StageContent::sample().write(ready());
  OfflineStageReview widget;
  // The width is fixed first; the height is only a start, because the panel does not exist until
  // the review is done.
  widget.resize(720, 200);
  widget.show();
  review(widget);
  QApplication::processEvents();
  // Now that the panel is there, the height follows the size hint so that the picture holds all of
  // it. Events are handled once more before the grab, to let the new layout take effect.
  widget.resize(720, widget.sizeHint().height());
  QApplication::processEvents();
  // save() reports failure by its result, so a missing or read-only folder fails the test.
  ASSERT_TRUE(widget.grab().save(QString::fromUtf8(dir) + "/review-panel.png"));
}

}  // namespace
}  // namespace hvl::test
