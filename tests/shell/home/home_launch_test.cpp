/*
 * Opens the pages that the home screen lays over its tabs: a library row leads to a detail page,
 * and a manual entry leads through the Edit Mode gate to an editor. The tests seed the storage and
 * show the screen with showWith(), act through widgets or the probe, then wait for currentPage()
 * to change. Prompt answers are queued before the action that asks for them.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include "app/core/ui/add_view_launch.h"
#include "app/core/ui/plant_detail.h"
#include "app/core/ui/plant_editor.h"
#include "app/ui/dialog_seam.h"
#include "tests/shell/home/home_fixture.h"

namespace hvl::test {
namespace {

// The home screen hosts the detail and editor pages over its main content.
class HomeLaunch : public HomeFixture {
 protected:
  // The wait uses EXPECT because ASSERT cannot be used in a function that returns a value.
  Home& showWith(const std::vector<Plant>& plants) {
    insertBulk(library.storage(), plants, {});
    signIn();
    Home& h = makeHome();
    h.show();
    EXPECT_TRUE(waitUntil([&] { return listsEntries(h, plants.size()); }));
    return h;
  }
};

TEST_F(HomeLaunch, AChosenEntryOpensItsDetailPageAndBackReturns) {
  Plant plant = Plant::empty("id-acer", library.storage().deviceId());
  plant.setField(2, "Acer rubrum");
  plant.setField(4, "Red maple");
  Home& h = showWith({plant});
  QApplication::processEvents();
  QWidget* row = h.findChild<QWidget*>("libraryRow");
  ASSERT_NE(row, nullptr);
  row->setFocus();
  QTest::keyClick(row, Qt::Key_Return);
  auto* detail = qobject_cast<PlantDetail*>(h.currentPage());
  ASSERT_NE(detail, nullptr);
  // The label is polled because the page may open before its entry has been read.
  ASSERT_TRUE(waitUntil([&] {
    auto* latin = detail->findChild<QLabel*>("detailLatin");
    return latin && latin->text() == "Acer rubrum";
  }));
  auto* back = detail->findChild<QAbstractButton*>("detailBack");
  ASSERT_NE(back, nullptr);
  back->click();
  ASSERT_TRUE(waitUntil([&] { return h.currentPage() == nullptr; }));
}

TEST_F(HomeLaunch, ManualEntryGoesThroughTheGateAndTheKindChoiceToTheEditor) {
  Home& h = showWith({});
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("edit-password"));
  ui::DialogSeam::answerNext(
      ui::DialogAnswer::act([](QDialog& dialog) { dialog.findChild<QPushButton*>("entryKindWeed")->click(); }));
  HomeProbe(h).launch()._editor();
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<PlantEditor*>(h.currentPage()) != nullptr; }));
  EXPECT_TRUE(HomeProbe(h).gates().editUnlocked());
  // Exactly two dialogs, in the order of the queued answers: the password, then the kind.
  EXPECT_EQ(ui::DialogSeam::opened().size(), 2u);
}

TEST_F(HomeLaunch, ARefusedGateOpensNothing) {
  Home& h = showWith({});
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::text("wrong"));
  bool finished = false;
  // The page is null before and after a refusal, so only this callback tells that the launch is
  // over.
  HomeProbe(h).launch()._editor(std::nullopt, [&] { finished = true; });
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  EXPECT_EQ(h.currentPage(), nullptr);
  EXPECT_FALSE(HomeProbe(h).gates().editUnlocked());
}

}  // namespace
}  // namespace hvl::test
