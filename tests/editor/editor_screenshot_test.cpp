/*
 * Draws editor pages filled with sample data and saves them as five PNG files for a person to look
 * at; no picture is compared with another. One edit page is taken through four states, each built
 * on the one before, so the order of the steps matters. A second page then shows a weed whose save
 * was refused. The test fails only when a thumbnail does not load or a file cannot be written.
 */
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include "app/ui/theme.h"
#include "tests/editor/editor_fixture.h"

namespace hvl::test {
namespace {

class EditorScreenshot : public EditorFixture {};

// Run on demand under a display: HVL_SCREENSHOT_DIR=<dir> QT_QPA_PLATFORM=xcb
// xvfb-run -a test_editor --gtest_also_run_disabled_tests --gtest_filter='EditorScreenshot.*'
TEST_F(EditorScreenshot, DISABLED_SavesTheEditorOfAnEntryWithPhotographs) {
  // The variable names the output folder, which has to exist already because saving a picture does
  // not create it.
  const char* dir = std::getenv("HVL_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  ui::applyTheme(ui::ThemeMode::light, "Green");

  Plant entry = newEntry();
  entry.setField(2, "Cercis canadensis");
  entry.setField(3, "Fabaceae");
  entry.setField(4, "Eastern redbud");
  entry.setField(5, "Tree");
  entry.traits.set("Leaf shape", {"Cordate"});
  entry.traits.set("Flower color", {"Pink", "Purple"});
  storage().save(entry, "create");
  entry = *storage().byId(entry.id);
  storedPhoto(entry, "whole", "Photo by Jane Doe", "https://plants.example/cercis", 90);
  const Photo second = storedPhoto(entry, "whole", "", "", 30);
  storedPhoto(entry, "whole", "NC State Extension", "", 150);
  // The middle photograph is made primary, so the mark is seen away from its default place on the
  // first.
  storage().setPrimaryPhoto(entry.id, "whole", second.id());
  storedPhoto(entry, "flower", "Ana Ruiz, CC BY-SA 4.0", "", 300);
  const ResearchPhoto pending = researchPhoto("leaf", "Cercis_canadensis_leaf", 110);

  PlantEditor& page = open(
      entry, true, {pending}, [] { return true; }, [] { return false; });
  page.resize(900, 1100);
  page.findChild<ui::CollapsibleSection*>("editorSection-General")->setExpanded(false);
  page.categorySection("whole")->setExpanded(true);
  page.categorySection("flower")->setExpanded(true);
  // The card is looked up again on each try, since the cards are drawn anew when thumbnails
  // arrive.
  ASSERT_TRUE(waitUntil([&] {
    auto* thumb = page.findChild<QWidget*>("editor-pending-0")->findChild<QLabel*>("pendingThumbnail");
    return !thumb->property("broken").toBool();
  }));
  // The condition stays false, so the wait runs to its limit and gives layout and painting time to
  // finish. Its result is meant to be ignored.
  waitUntil([] { return false; }, 300);
  auto* scroll = page.findChild<QScrollArea*>("editorScroll");
  auto* heading = page.findChild<QWidget*>("editorPhotosHeading");
  // Scrolls until the heading sits 16 pixels below the top edge: a heading at y 600 gives a scroll
  // value of 584.
  scroll->verticalScrollBar()->setValue(heading->mapTo(scroll->widget(), QPoint(0, 0)).y() - 16);
  waitUntil([] { return false; }, 200);
  ASSERT_TRUE(page.grab().save(QString::fromUtf8(dir) + "/editor_photographs.png"));

  scroll->verticalScrollBar()->setValue(0);
  page.findChild<ui::CollapsibleSection*>("editorSection-General")->setExpanded(true);
  waitUntil([] { return false; }, 200);
  ASSERT_TRUE(page.grab().save(QString::fromUtf8(dir) + "/editor_form.png"));

  page.findChild<ui::CollapsibleSection*>("editorSection-General")->setExpanded(false);
  page.findChild<ui::CollapsibleSection*>("editorTraits-Leaf shape")->setExpanded(true);
  page.findChild<ui::CollapsibleSection*>("editorTraits-Flower color")->setExpanded(true);
  waitUntil([] { return false; }, 200);
  ASSERT_TRUE(page.grab().save(QString::fromUtf8(dir) + "/editor_traits.png"));
  page.resize(480, 1100);
  waitUntil([] { return false; }, 200);
  ASSERT_TRUE(page.grab().save(QString::fromUtf8(dir) + "/editor_narrow.png"));

  // A new weed whose name was left blank.
  PlantEditor& weed = open(newEntry("Weed"), false, {}, [] { return true; });
  weed.resize(900, 1100);
  weed.otherField(EntryTypes::otherKey("Plant family"))->setText("Poaceae");
  // The blank name makes this save fail, which puts the message under the name field into the
  // picture.
  weed.save();
  waitUntil([] { return false; }, 200);
  ASSERT_TRUE(weed.grab().save(QString::fromUtf8(dir) + "/editor_weed.png"));
}

}  // namespace
}  // namespace hvl::test
