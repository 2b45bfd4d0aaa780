/*
 * Checks how verification batches of five reference slots are matched to library entries, put into
 * words and shown in the dialog, and which photo categories count as missing. The batch tests
 * share one small library and set of report statuses, built so that each slot of batch 1 falls
 * into a different state. The wording is tested first on plain slot views, then through the
 * dialog's labels. The reference list must be loaded before a batch is read, which the suite does
 * once.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/entry_types.h"
#include "app/research/nc_cpp_batches.h"
#include "app/research/ui/verification_batch_dialog.h"
#include "app/ui/theme.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

// The id is chosen by the caller so that tests can name the entry they expect and key the report
// statuses by it.
Plant entry(const std::string& id, const std::string& latin, const std::string& kind = "Plant") {
  Plant p = Plant::empty(id, "device");
  p.setField(2, latin);
  EntryTypes::setKind(p, kind);
  return p;
}

class VerificationBatchDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { NcCppBatches::load(HVL_ASSETS_DIR); }

  // Batch 1 against a library where slot 1 is linked without a report,
  // slot 2 has a failed report, slot 3 another report, slot 4 is not in the
  // library and slot 5 matches twice; an entry of the wrong kind for slot 4
  // must not link it.
  void SetUp() override {
    const NcCppBatch batch = NcCppBatches::batch(1);
    // Indexes count from 0 while slots count from 1, so name(3) belongs to slot 4.
    auto name = [&](int i) { return batch.batchSlots[i].entry->scientificName; };
    // The blanks around the second name must not prevent its match. Entries "e1" and "e2" share
    // one name, so slot 5 has no single entry to link.
    live = std::make_shared<std::vector<Plant>>(
        std::vector<Plant>{entry("a", name(0)), entry("b", "  " + name(1) + " "), entry("c", name(2)),
                           entry("d", name(3), "Weed"), entry("e1", name(4)), entry("e2", name(4))});
    // Keyed by entry id. Entry "a" has no status, which is what makes slot 1 plainly ready.
    reports = {{"b", "Research failed"}, {"c", "Unconfirmed"}};
  }

  std::shared_ptr<std::vector<Plant>> live;
  ReportStatuses reports;
};

// Only a whole number from 1 to 54 is taken. The cases sit on both sides of the range, with 0 and
// 55 just outside it, and "7x" shows that leading digits are not enough.
TEST_F(VerificationBatchDialogTest, PreselectionFallsBackToTheFirstBatch) {
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 1}, {"", 1},    {"abc", 1}, {"0", 1}, {"55", 1},
      {"-3", 1},         {"3.5", 1}, {"7x", 1},  {"7", 7}, {"54", 54}};
  for (const auto& [setting, expected] : cases)
    EXPECT_EQ(preselectedBatch(setting), expected) << setting.value_or("<absent>");
}

TEST_F(VerificationBatchDialogTest, StatusLinesAndSummaryFollowTheRecheckFlag) {
  const std::vector<SlotView> views = describeBatch(NcCppBatches::batch(1), *live, reports);
  ASSERT_EQ(views.size(), 5u);
  const std::vector<QString> off = {"Ready for verification", "Previous verification failed",
                                    "Individual report available", "No exact library match — slot retained",
                                    "Multiple library matches — review manually"};
  const std::vector<QString> on = {"Ready for verification", "Retry failed verification",
                                   "Report exists — recheck selected", "No exact library match — slot retained",
                                   "Multiple library matches — review manually"};
  // The recheck flag changes the wording of slots 2 and 3 only, the two that have a report; the
  // other lines are the same in both lists.
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(slotStatusLine(views[i], false), off[i]) << i;
    EXPECT_EQ(slotStatusLine(views[i], true), on[i]) << i;
  }
  EXPECT_EQ(views[1].entry->id, "b");
  // Without recheck only "a" is eligible, as "b" and "c" already have reports. With recheck all
  // three are, giving 3. Slot 4 is the one not in the library, and the double match in slot 5 is
  // counted in none of the three figures.
  EXPECT_EQ(batchSummary(views, false),
            "1 linked plant(s) eligible for this run • 1 not in library • 2 with an existing report.");
  EXPECT_EQ(batchSummary(views, true),
            "3 linked plant(s) eligible for this run • 1 not in library • 2 with an existing report.");
}

TEST_F(VerificationBatchDialogTest, TheLastBatchHasThreeUnusedPositions) {
  // With an empty library the two filled slots can only be unmatched, which gives the 2 in the
  // summary; with the three unused ones they make up the five.
  const std::vector<SlotView> views = describeBatch(NcCppBatches::batch(54), {}, {});
  int unused = 0;
  for (const SlotView& view : views)
    if (slotStatusLine(view, false) == "Unused position — no entry in reference list") ++unused;
  EXPECT_EQ(unused, 3);
  // Unused slots count nowhere in the summary.
  EXPECT_EQ(batchSummary(views, true),
            "0 linked plant(s) eligible for this run • 2 not in library • 0 with an existing report.");
}

TEST_F(VerificationBatchDialogTest, DialogRedrawsOnBatchAndRecheckChanges) {
  // The last argument is the batch shown first; batch 54 sits at index 53 of the choice box.
  VerificationBatchDialog dialog(live, reports, 54);
  auto* choice = dialog.findChild<QComboBox*>("batchChoice");
  auto* summary = dialog.findChild<QLabel*>("batchSummary");
  auto* heading = dialog.findChild<QLabel*>("batchHeading");
  ASSERT_TRUE(choice && summary && heading);
  EXPECT_EQ(dialog.windowTitle(), "NC CPP Library Verification Batches");
  EXPECT_EQ(choice->count(), 54);
  // Index 6 is batch 7. Its first number is (7 - 1) * 5 + 1 = 31 and its last is 35.
  EXPECT_EQ(choice->itemText(6), "Batch 007  •  #31–35");
  EXPECT_EQ(choice->currentIndex(), 53);
  // The heading counts positions, not entries, so it runs to 54 * 5 = 270 although the last three
  // positions are unused.
  EXPECT_EQ(heading->text(), "Batch 054  ·  NC CPP #266–270");

  dialog.choose(1);
  EXPECT_EQ(heading->text(), "Batch 001  ·  NC CPP #1–5");
  QStringList statuses;
  for (QLabel* status : dialog.findChildren<QLabel*>("slotStatus")) statuses << status->text();
  // Exactly five labels means that the rows of batch 54 were replaced and not added to.
  EXPECT_EQ(statuses.size(), 5);
  EXPECT_TRUE(statuses.contains("Individual report available"));
  EXPECT_TRUE(summary->text().startsWith("1 linked"));

  dialog.setRecheck(true);
  QApplication::processEvents();
  // The labels are looked up again because a redraw may replace them, and pointers from the
  // earlier search could then be stale.
  statuses.clear();
  for (QLabel* status : dialog.findChildren<QLabel*>("slotStatus")) statuses << status->text();
  EXPECT_TRUE(statuses.contains("Report exists — recheck selected"));
  EXPECT_TRUE(summary->text().startsWith("3 linked"));
  // The selection must carry both changes made since the dialog was built, the batch and the
  // recheck flag.
  const AuditBatchSelection chosen = dialog.selection();
  EXPECT_EQ(chosen.batch, 1);
  EXPECT_TRUE(chosen.recheck);

  // The pictures are an extra, taken after the checks, so an ordinary run without the variable
  // tests the same things.
  if (const char* dir = std::getenv("HVL_SCREENSHOT_DIR")) {
    ui::applyTheme(ui::ThemeMode::light, "Green");
    dialog.show();
    QApplication::processEvents();
    dialog.grab().save(QString::fromUtf8(dir) + "/verify-batch-dialog.png");
    dialog.choose(54);
    dialog.setRecheck(false);
    QApplication::processEvents();
    dialog.grab().save(QString::fromUtf8(dir) + "/verify-batch-dialog-54.png");
  }
}

// A photograph of 1024 bytes or less is a broken download and leaves its
// category missing; a missing file does too.
TEST_F(VerificationBatchDialogTest, TinyOrMissingPhotographsLeaveTheirCategoryMissing) {
  TempHome home;
  const std::filesystem::path dir = home.root() / "photos";
  std::filesystem::create_directories(dir);
  // Only the size matters, so the files hold filler, not images. Each stream closes at the end of
  // its statement, so the sizes on disk are final.
  auto write = [&](const std::string& name, size_t size) {
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
  };
  // 1024 and 1025 bytes lie on either side of the limit: "whole" is missing and "leaf" is present.
  write("whole.jpg", 1024);
  write("leaf.jpg", 1025);
  write("flower-small.jpg", 10);
  write("flower.jpg", 4000);
  // The flower category has one broken and one good file, and a single good one is enough. The
  // bark_stem record points to a file that was not written.
  const std::vector<Photo> stored = {Photo("1", "p", "whole", "whole.jpg", 1), Photo("2", "p", "leaf", "leaf.jpg", 1),
                                     Photo("3", "p", "bark_stem", "gone.jpg", 1),
                                     Photo("4", "p", "flower", "flower-small.jpg", 1),
                                     Photo("5", "p", "flower", "flower.jpg", 1)};
  const auto missing = missingPhotoCategories(stored, [&](const Photo& p) { return dir / p.file_name(); });
  // Fruit and propagation are missing because no record names them at all.
  EXPECT_EQ(missing, (std::vector<std::string>{"whole", "bark_stem", "fruit", "propagation"}));
}

}  // namespace
}  // namespace hvl::test
