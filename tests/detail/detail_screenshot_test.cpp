/*
 * Saves two pictures for a person to look at: the detail page of a well-filled entry and the
 * photograph viewer open over it. The test stores an entry with traits, sources and photographs,
 * waits until the page has reloaded and its pictures are in, grabs it, and then grabs the viewer
 * from inside the viewer's own modal loop. It compares no pixels; it checks only that the steps on
 * the way succeed and both files are written.
 */
#include <QTimer>
#include <QToolButton>

#include "app/core/ui/detail_widgets.h"
#include "app/core/ui/gallery_viewer.h"
#include "app/core/ui/plant_detail.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/theme.h"
#include "tests/detail/detail_fixture.h"

namespace hvl::test {
namespace {

class DetailScreenshot : public DetailFixture {};

// Run on demand under a display: HVL_SCREENSHOT_DIR=<dir> QT_QPA_PLATFORM=xcb
// xvfb-run -a test_detail --gtest_also_run_disabled_tests --gtest_filter='DetailScreenshot.*'
TEST_F(DetailScreenshot, DISABLED_SavesTheDetailViewAndTheViewer) {
  // Without the directory there is nowhere to write, so even a requested run ends as skipped
  // rather than failed.
  const char* dir = std::getenv("HVL_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  ui::applyTheme(ui::ThemeMode::light, "Green");

  Plant plant = stored("Cercis canadensis", "Eastern redbud");
  plant.setField(3, "Fabaceae");
  plant.setField(5, "Tree");
  plant.setField(6, "Deciduous");
  plant.setField(7, "Eastern and central North America");
  plant.setField(8, "4-9");
  plant.setField(9, "20-30 ft.");
  plant.setField(12, "Full sun to partial shade");
  plant.setField(13, "Moist, well-drained");
  plant.setField(21, "Simple, heart-shaped, 3-5 in. across");
  plant.setField(22, "Alternate");
  plant.setField(36, "Rosy pink, pea-like, on bare branches in early spring");
  plant.traits.set("Growth habit", {"Tree"});
  plant.traits.set("Foliage habit", {"Deciduous"});
  plant.traits.set("Leaf arrangement", {"Alternate"});
  plant.fields.set("_photo_credit_whole", "Photo by A. Moreno, own work");
  plant.fields.set(
      "_research_sources",
      R"(["https://plants.example.edu/cercis-canadensis", "https://flora.example.org/taxon/fabaceae/cercis"])");
  // The setters above change only this copy; the save hands them to the storage before the page is
  // built on it.
  storage().save(plant, "edit");
  storage().addPhoto(plant, "whole", photographBytes(95, "JPG", QSize(800, 600)), "jpg", "A. Moreno");
  const Photo primary = storage().addPhoto(plant, "whole", photographBytes(330, "PNG", QSize(640, 480)), "png", "");
  storage().setPrimaryPhoto(plant.id, "whole", primary.id());
  storage().addPhoto(plant, "leaf", photographBytes(110, "PNG", QSize(480, 640)), "png", "Leaf study, B. Osei",
                     "https://commons.example.org/leaf");
  storage().addPhoto(plant, "flower", photographBytes(320, "JPG", QSize(640, 640)), "jpg", "");

  PlantDetail page(storage(), plant, {}, {});
  page.resize(1000, 900);
  page.show();
  bool reloaded = false;
  QObject::connect(&page, &PlantDetail::reloaded, [&] { reloaded = true; });
  ASSERT_TRUE(waitUntil([&] { return reloaded; }));
  sectionTitled(&page, "Identification traits")->setExpanded(true);
  ASSERT_TRUE(waitUntil([&] {
    for (auto* picture : page.findChildren<QLabel*>("photoCardPicture"))
      if (picture->pixmap().isNull()) return false;
    return true;
  }));
  // The condition is never true, so this spends the whole limit of 300 and gives the page time to
  // settle before the grab.
  waitUntil([] { return false; }, 300);
  ASSERT_TRUE(page.grab().save(QString::fromUtf8(dir) + "/detail_plant.png"));

  // The viewer at the primary photograph, opened over the page as a user opens it.
  std::vector<Photo> whole;
  for (const Photo& photo : page.photographs())
    if (photo.category() == "whole") whole.push_back(photo);
  ASSERT_EQ(whole.size(), 2u);
  bool saved = false;
  // The timer is set before showPhotoGallery because that call does not return until the viewer
  // closes. It fires inside the modal loop, where the viewer is the active modal widget; reject()
  // then ends the loop.
  QTimer::singleShot(0, [&] {
    auto* viewer = qobject_cast<PhotoGalleryViewer*>(QApplication::activeModalWidget());
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(waitUntil([&] { return !viewer->imagePending(); }));
    waitUntil([] { return false; }, 300);
    saved = viewer->grab().save(QString::fromUtf8(dir) + "/detail_viewer.png");
    viewer->reject();
  });
  showPhotoGallery(
      &page, "Whole plant", [this](const Photo& p) { return storage().photoFile(p); }, whole, page.primaryIds(),
      whole[1].id());
  EXPECT_TRUE(saved);
}

}  // namespace
}  // namespace hvl::test
