#include <QDialog>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "app/base/errors.h"
#include "app/core/ui/gallery_viewer.h"
#include "app/ui/dialog_seam.h"
#include "tests/detail/detail_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

// Three photographs of one category with real files; the second's file is
// written only when asked, so the viewer can meet a missing one.
class GalleryViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    photos = {Photo("p1", "a", "leaf", "p1.png", 1, "Photo by Ana", ""),
              Photo("p2", "a", "leaf", "p2.jpg", 2, "  ", "https://example.org/leaf"),
              Photo("p3", "a", "leaf", "p3.png", 3, "", "")};
    writeFile(folder / "p1.png", photographBytes(90));
    writeFile(folder / "p3.png", photographBytes(200));
  }
  void TearDown() override {
    viewer.reset();
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
  }

  PhotoGalleryViewer& open(int index, bool writeSecond = true) {
    if (writeSecond) writeFile(folder / "p2.jpg", photographBytes(30, "JPG"));
    viewer = std::make_unique<PhotoGalleryViewer>(
        QStringLiteral("Leaves"), [this](const Photo& p) { return folder.path() / p.file_name(); }, photos,
        std::set<std::string>{"p1"}, index);
    viewer->show();
    settle();
    return *viewer;
  }
  void settle() {
    ASSERT_TRUE(waitUntil([&] { return !viewer->imagePending(); }));
  }
  QString text(const char* name) { return viewer->findChild<QLabel*>(QString::fromLatin1(name))->text(); }
  QToolButton* button(const char* name) { return viewer->findChild<QToolButton*>(QString::fromLatin1(name)); }
  bool visible(const char* name) {
    auto* widget = viewer->findChild<QWidget*>(QString::fromLatin1(name));
    return widget && widget->isVisible();
  }

  TempDir folder;
  std::vector<Photo> photos;
  std::unique_ptr<PhotoGalleryViewer> viewer;
};

TEST_F(GalleryViewer, NavigatesOneAtATimeWithinTheList) {
  PhotoGalleryViewer& v = open(0);
  EXPECT_EQ(text("viewerTitle"), "Leaves");
  EXPECT_EQ(text("viewerCounter"), "Photograph 1 of 3");
  EXPECT_EQ(text("viewerPosition"), "1 / 3");
  EXPECT_FALSE(button("previousPhotograph")->isEnabled());
  EXPECT_TRUE(button("nextPhotograph")->isEnabled());
  EXPECT_EQ(button("closePhotograph")->toolTip(), "Close photograph");
  ASSERT_NE(v.imageView(), nullptr);
  EXPECT_TRUE(v.imageView()->hasImage());
  EXPECT_EQ(v.imageView()->objectName(), "viewer-image-p1");

  button("nextPhotograph")->click();
  settle();
  EXPECT_EQ(text("viewerCounter"), "Photograph 2 of 3");
  EXPECT_TRUE(button("previousPhotograph")->isEnabled());
  EXPECT_EQ(v.imageView()->objectName(), "viewer-image-p2");
  button("nextPhotograph")->click();
  settle();
  EXPECT_EQ(text("viewerPosition"), "3 / 3");
  EXPECT_FALSE(button("nextPhotograph")->isEnabled());
  // A move past either end does nothing.
  v.showNext();
  EXPECT_EQ(v.index(), 2);
  button("previousPhotograph")->click();
  v.showPrevious();
  v.showPrevious();
  EXPECT_EQ(v.index(), 0);

  // The dialog's height follows the screen within its bounds.
  EXPECT_EQ(PhotoGalleryViewer::heightFor(100), 180);
  EXPECT_EQ(PhotoGalleryViewer::heightFor(600), 528);
  EXPECT_EQ(PhotoGalleryViewer::heightFor(2000), 750);
}

TEST_F(GalleryViewer, ZoomStepsStayCentredBetweenOneAndFive) {
  PhotoGalleryViewer& v = open(0);
  EXPECT_EQ(text("zoomScale"), "100%");
  EXPECT_FALSE(button("zoomOut")->isEnabled());
  EXPECT_TRUE(button("zoomIn")->isEnabled());

  // Presses of "Zoom in" and the scale each leaves.
  const std::vector<std::pair<int, QString>> steps = {{1, "125%"}, {5, "305%"}, {7, "477%"}, {8, "500%"}};
  int pressed = 0;
  for (const auto& [presses, expected] : steps) {
    while (pressed < presses) {
      button("zoomIn")->click();
      ++pressed;
    }
    EXPECT_EQ(text("zoomScale"), expected) << presses << " presses";
  }
  EXPECT_FALSE(button("zoomIn")->isEnabled());
  EXPECT_TRUE(button("zoomOut")->isEnabled());
  // Kept at 5: the transform is a pure centred scale over the area.
  const QSizeF area = v.areaSize();
  ASSERT_GT(area.width(), 0);
  const QTransform t = v.zoom().transform();
  EXPECT_DOUBLE_EQ(t.m11(), 5.0);
  EXPECT_DOUBLE_EQ(t.m22(), 5.0);
  EXPECT_DOUBLE_EQ(t.dx(), area.width() * (1 - 5.0) / 2);
  EXPECT_DOUBLE_EQ(t.dy(), area.height() * (1 - 5.0) / 2);
  EXPECT_DOUBLE_EQ(v.imageView()->zoom(), 5.0);

  button("zoomReset")->click();
  EXPECT_EQ(text("zoomScale"), "100%");
  EXPECT_TRUE(v.zoom().transform().isIdentity());
  button("zoomIn")->click();
  button("zoomOut")->click();
  EXPECT_EQ(text("zoomScale"), "100%");
  EXPECT_FALSE(button("zoomOut")->isEnabled());

  // Moving on shows the next photograph at 100% in a fresh view.
  button("zoomIn")->click();
  button("zoomIn")->click();
  button("nextPhotograph")->click();
  settle();
  EXPECT_EQ(text("zoomScale"), "100%");
  EXPECT_DOUBLE_EQ(v.imageView()->zoom(), 1.0);
}

TEST_F(GalleryViewer, PointerZoomMovesTheSameTransform) {
  PhotoGalleryViewer& v = open(0);
  QWidget* viewport = v.imageView()->viewport();
  const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
  QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(viewport, &wheel);
  EXPECT_EQ(text("zoomScale"), "125%");
  EXPECT_TRUE(button("zoomOut")->isEnabled());
  // A button step from there goes on from the pointer's scale.
  button("zoomIn")->click();
  EXPECT_EQ(text("zoomScale"), "156%");
}

// The viewer names what it cannot decode and shows a WebP like any other.
TEST_F(GalleryViewer, AWebpShowsAndAnUndecodableFileNamesItsType) {
  writeFile(folder / "p1.png", heicBytes());
  writeFile(folder / "p3.png", photographBytes(200, "WEBP"));
  PhotoGalleryViewer& v = open(0);
  EXPECT_TRUE(visible("photoUnavailable"));
  EXPECT_EQ(text("photoUnavailableText"), "HEIC image — cannot be shown here");
  EXPECT_EQ(v.imageView(), nullptr);
  button("nextPhotograph")->click();
  settle();
  button("nextPhotograph")->click();
  settle();
  EXPECT_FALSE(visible("photoUnavailable"));
  ASSERT_NE(v.imageView(), nullptr);
  EXPECT_TRUE(v.imageView()->hasImage());
}

TEST_F(GalleryViewer, MissingFileShowsUnavailableAndTheRestWorks) {
  PhotoGalleryViewer& v = open(1, /*writeSecond=*/false);
  EXPECT_TRUE(visible("photoUnavailable"));
  EXPECT_EQ(text("photoUnavailableText"), "Photograph unavailable");
  EXPECT_EQ(v.imageView(), nullptr);
  button("zoomIn")->click();
  EXPECT_EQ(text("zoomScale"), "125%");
  button("nextPhotograph")->click();
  settle();
  EXPECT_FALSE(visible("photoUnavailable"));
  ASSERT_NE(v.imageView(), nullptr);
  EXPECT_TRUE(v.imageView()->hasImage());
  EXPECT_EQ(text("zoomScale"), "100%");
}

TEST_F(GalleryViewer, AttributionAndPrimaryMarker) {
  PhotoGalleryViewer& v = open(0);
  // A credit: shown, no "not recorded" line; this one is primary.
  EXPECT_EQ(text("photoCredit"), "Photo by Ana");
  EXPECT_FALSE(visible("attributionMissing"));
  EXPECT_TRUE(visible("primaryPhotograph"));
  // A blank credit with a source: the source and the missing-credit line.
  v.showNext();
  settle();
  EXPECT_EQ(v.findChild<QLabel*>("photoCredit"), nullptr);
  EXPECT_EQ(text("photoSource"), "https://example.org/leaf");
  EXPECT_EQ(text("attributionMissing"), "Photograph attribution not recorded");
  EXPECT_FALSE(visible("primaryPhotograph"));
  // Neither: only the missing-credit line.
  v.showNext();
  settle();
  EXPECT_EQ(v.findChild<QLabel*>("photoSource"), nullptr);
  EXPECT_TRUE(visible("attributionMissing"));
}

TEST_F(GalleryViewer, ShowPhotoGalleryOpensAtTheSelectedPhotograph) {
  writeFile(folder / "p2.jpg", photographBytes(30, "JPG"));
  auto resolver = [this](const Photo& p) { return folder.path() / p.file_name(); };
  ui::DialogSeam seam;

  // An empty list opens nothing.
  showPhotoGallery(nullptr, "Leaves", resolver, {}, {}, "p1");
  EXPECT_TRUE(ui::DialogSeam::opened().empty());

  // An unknown id fails before any dialog opens.
  try {
    showPhotoGallery(nullptr, "Leaves", resolver, photos, {}, "nope");
    FAIL() << "no failure for an unknown photograph";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.display(), "Invalid argument(s): Selected photograph is not in the gallery.");
  }
  EXPECT_TRUE(ui::DialogSeam::opened().empty());

  int shownIndex = -1;
  QString counter;
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& dialog) {
    auto& opened = static_cast<PhotoGalleryViewer&>(dialog);
    shownIndex = opened.index();
    counter = opened.findChild<QLabel*>("viewerCounter")->text();
    opened.findChild<QToolButton*>("closePhotograph")->click();
  }));
  showPhotoGallery(nullptr, "Leaves", resolver, photos, {"p1"}, "p2");
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened().front().title, "Leaves");
  EXPECT_EQ(shownIndex, 1);
  EXPECT_EQ(counter, "Photograph 2 of 3");
}

// Opened over a screen in its real modal loop, the viewer keeps its own size
// (900 wide, 0.88 of the screen's height within 180..750) rather than shrinking
// to its contents; a dialog without a size of its own still opens at its hint.
TEST_F(GalleryViewer, OpensAtItsOwnSizeOverAScreen) {
  writeFile(folder / "p2.jpg", photographBytes(30, "JPG"));
  QWidget screen;
  screen.resize(1000, 800);
  screen.show();
  QSize opened;
  QSize expected;
  QTimer::singleShot(0, [&] {
    auto* shown = qobject_cast<PhotoGalleryViewer*>(QApplication::activeModalWidget());
    ASSERT_NE(shown, nullptr);
    opened = shown->size();
    expected = QSize(PhotoGalleryViewer::viewerWidth, PhotoGalleryViewer::heightFor(shown->screen()->size().height()));
    shown->reject();
  });
  const ui::DialogOutcome outcome = showPhotoGallery(
      &screen, "Leaves", [this](const Photo& p) { return folder.path() / p.file_name(); }, photos, {}, "p1");
  EXPECT_TRUE(outcome.openerAlive);
  EXPECT_EQ(opened, expected);

  QDialog plain(&screen);
  auto* layout = new QVBoxLayout(&plain);
  layout->addWidget(new QLabel("A short question", &plain));
  QTimer::singleShot(0, [&] {
    opened = plain.size();
    plain.reject();
  });
  ui::openDialog(plain);
  EXPECT_EQ(opened, plain.sizeHint());
}

// Tab stops only on the viewer's buttons: neither the attribution area nor
// the image view is a stop that shows no focus.
TEST_F(GalleryViewer, TabStopsOnlyOnButtons) {
  PhotoGalleryViewer& v = open(1);
  EXPECT_EQ(objectNames(tabStops(v)), (std::vector<std::string>{"closePhotograph", "previousPhotograph",
                                                                "nextPhotograph", "zoomIn", "zoomReset"}));
}

TEST(GalleryViewerHeight, FollowsTheScreenWithinItsBounds) {
  struct Case {
    int screen;
    int height;
  };
  for (const Case& c : {Case{100, 180}, Case{600, 528}, Case{852, 749}, Case{1080, 750}})
    EXPECT_EQ(PhotoGalleryViewer::heightFor(c.screen), c.height) << c.screen;
}

}  // namespace
}  // namespace hvl::test
