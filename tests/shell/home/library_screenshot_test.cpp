/*
 * Saves pictures of the library tab in its wide and narrow layouts, and of the app bar before and
 * after unlocking. The library is filled before sign-in with generated entries and painted
 * photographs, so the screen has everything to load when it is built. Each grab waits for
 * thumbnails or a short pause first, because it captures only what has been drawn by then.
 */
#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "app/core/ui/library_tab.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/theme.h"
#include "tests/shell/home/home_fixture.h"

namespace hvl::test {
namespace {

// Adds nothing to the fixture; the name is what the test filter selects.
class LibraryScreenshot : public HomeFixture {};

// Run on demand under a display: HVL_SCREENSHOT_DIR=<dir> QT_QPA_PLATFORM=xcb
// xvfb-run -a test_home --gtest_also_run_disabled_tests --gtest_filter='LibraryScreenshot.*'
TEST_F(LibraryScreenshot, DISABLED_SavesTheLibraryTabInBothLayouts) {
  const char* dir = std::getenv("HVL_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  ui::applyTheme(ThemeMode::light, "Green");

  EntryGenerator generator(4);
  std::vector<Plant> plants;
  for (int i = 0; i < 30; ++i) plants.push_back(generator.next(library.storage().deviceId()));
  plants.push_back(generator.next(library.storage().deviceId(), "Disease"));
  plants.push_back(generator.next(library.storage().deviceId(), "Insect"));
  plants.push_back(generator.next(library.storage().deviceId(), "Weed"));
  insertBulk(library.storage(), plants, {});
  // A photograph for every third entry: a green gradient with a lighter disc.
  for (size_t i = 0; i < plants.size(); i += 3) {
    // With 33 entries the loop takes indices 0, 3, ... 30, which makes 11 photographs, the last
    // for the Disease entry. The new image is uninitialised, so the gradient has to cover all of
    // it.
    QImage image(640, 480, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, 640, 480);
    // A hue has to stay below 360. At i = 30 the two are 290 and 270, so the remainder matters
    // only for a longer list.
    gradient.setColorAt(0, QColor::fromHsv(int(80 + i * 7) % 360, 160, 120));
    gradient.setColorAt(1, QColor::fromHsv(int(120 + i * 5) % 360, 200, 60));
    p.fillRect(image.rect(), gradient);
    p.setBrush(QColor(255, 255, 255, 90));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPoint(320, 240), 150, 150);
    // Painting must be finished before the image is encoded.
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The size is passed because PNG data contains zero bytes; the view points into png, which
    // outlives the call.
    library.storage().addPhoto(plants[i], "whole", std::string_view(png.constData(), png.size()), "png", "");
  }

  signIn();
  Home& h = makeHome();
  h.resize(1180, 860);
  h.show();
  ASSERT_TRUE(waitUntil([&] { return listsEntries(h, plants.size()); }));
  auto* tab = h.findChild<LibraryTab*>();
  ASSERT_TRUE(waitUntil([&] { return tab->thumbnails()->pending() == 0; }));
  waitUntil([] { return false; }, 300);
  ASSERT_TRUE(h.grab().save(QString::fromUtf8(dir) + "/library_wide.png"));

  h.resize(560, 860);
  waitUntil([] { return false; }, 200);
  auto found = h.findChildren<ui::CollapsibleSection*>();
  if (!found.isEmpty()) found.front()->setExpanded(true);
  // Searched again because opening a section can create further ones inside it.
  found = h.findChildren<ui::CollapsibleSection*>();
  if (found.size() > 1) found[1]->setExpanded(true);
  // Newly opened rows can ask for thumbnails of their own.
  ASSERT_TRUE(waitUntil([&] { return tab->thumbnails()->pending() == 0; }));
  waitUntil([] { return false; }, 300);
  ASSERT_TRUE(h.grab().save(QString::fromUtf8(dir) + "/library_narrow.png"));
}

// The app bar with Edit Mode locked, then open, one above the other.
TEST_F(LibraryScreenshot, DISABLED_SavesTheAppBarLockedAndOpen) {
  const char* dir = std::getenv("HVL_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "HVL_SCREENSHOT_DIR is not set";
  ui::applyTheme(ThemeMode::light, "Green");
  signIn();
  Home& h = makeHome();
  h.resize(900, 600);
  h.show();
  waitUntil([] { return false; }, 200);
  QWidget* bar = h.findChild<QWidget*>("appBar");
  // Taken before the unlock, since the same widget is grabbed again afterwards.
  const QPixmap locked = bar->grab();
  HomeProbe(h).gates().unlock(1000);
  waitUntil([] { return false; }, 100);
  const QPixmap open = bar->grab();
  // Two bars with a gap of 8: for a bar 50 high the image is 108 high and the second bar starts at
  // 58.
  QImage both(locked.width(), locked.height() * 2 + 8, QImage::Format_RGB32);
  both.fill(Qt::white);
  QPainter p(&both);
  p.drawPixmap(0, 0, locked);
  p.drawPixmap(0, locked.height() + 8, open);
  p.end();
  ASSERT_TRUE(both.scaled(both.size() * 2).save(QString::fromUtf8(dir) + "/app_bar_lock.png"));
}

}  // namespace
}  // namespace hvl::test
