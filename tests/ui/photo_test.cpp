/*
 * Follows a photograph from its file to a label. decodePhoto gives an image fitted to a bound or,
 * failing that, says whether the file is there and which type its content has. showPhoto puts the
 * image or a placeholder on a label and notes the outcome in the label's "broken" and
 * "placeholderType" properties, which the tests read. loadPhoto does both from a path and reports
 * through a callback. The placeholder depends on the palette and is redrawn on a theme switch.
 */
#include "app/ui/photo.h"

#include <gtest/gtest.h>

#include <QImageReader>
#include <QLabel>

#include "app/ui/theme.h"
#include "tests/support/qt_helpers.h"
#include "tests/support/temp_home.h"

namespace hvl::ui {
namespace {

using test::TempDir;
using test::writeFile;

QString path(const std::filesystem::path& file) { return QString::fromStdString(file.string()); }

TEST(Photo, WebpDecodesWithTheInstalledPlugins) {
  // The picker and every photo view count on it; the setup script installs it.
  EXPECT_TRUE(QImageReader::supportedImageFormats().contains("webp"));
}

TEST(Photo, EachFileShowsAsAnImageOrAPlaceholderThatNamesItsType) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
    bool shown;
    bool present;
    QString type;
    QString text;
  };
  // The type comes from the content, not the name. e.jpg begins like a JPEG and goes on with
  // filler, and f.webp is a WebP cut off after 40 bytes: both are recognised but cannot be
  // decoded. "g" matches no type, so its text names none.
  const Case cases[] = {
      {"a.webp", test::photographBytes(120, "WEBP"), true, true, {}, {}},
      {"b.png", test::photographBytes(40, "PNG"), true, true, {}, {}},
      {"c.heic", test::heicBytes(), false, true, "HEIC", "HEIC image — cannot be shown here"},
      // A HEIC saved under another name is still named by its content.
      {"d.jpg", test::heicBytes(), false, true, "HEIC", "HEIC image — cannot be shown here"},
      {"e.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(64, 'x'), false, true, "JPEG",
       "JPEG image — cannot be shown here"},
      {"f.webp", test::photographBytes(200, "WEBP").substr(0, 40), false, true, "WebP",
       "WebP image — cannot be shown here"},
      {"g", "plain words, not a picture", false, true, {}, "This image cannot be shown here"},
      {"h.png", {}, false, false, {}, "Photograph unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For h.png nothing is written, which makes it the case of an absent file.
    if (!c.bytes.empty()) writeFile(dir / c.name, c.bytes);
    const DecodedPhoto photo = decodePhoto(path(dir / c.name), QSize(100, 80), PhotoFit::cover);
    EXPECT_EQ(!photo.image.isNull(), c.shown);
    EXPECT_EQ(photo.present, c.present);
    EXPECT_EQ(photo.type, c.type);
    if (c.shown) {
      EXPECT_EQ(photo.image.size(), QSize(100, 80));  // cropped to fill the bound
      // The checks below concern placeholders only.
      continue;
    }
    EXPECT_EQ(photoPlaceholderText(photo), c.text);

    QLabel label;
    showPhoto(&label, photo, QSize(76, 72));
    EXPECT_TRUE(label.property("broken").toBool());
    EXPECT_EQ(label.toolTip(), c.text);
    EXPECT_EQ(label.property("placeholderType").toString(), c.type);
    // Needed before the size check: an empty pixmap would also differ from the box and so pass for
    // the absent file.
    ASSERT_FALSE(label.pixmap().isNull());
    // A placeholder fills the box; the broken-image icon (a missing file) is smaller.
    EXPECT_EQ(label.pixmap().size() == QSize(76, 72), c.present);
  }
}

TEST(Photo, ContainFitNeverCropsOrEnlarges) {
  TempDir dir;
  writeFile(dir / "wide.webp", test::photographBytes(10, "WEBP", QSize(400, 100)));
  writeFile(dir / "small.png", test::photographBytes(10, "PNG", QSize(40, 30)));
  // The tighter side decides the scale: 200/400 = 0.5 against 200/100 = 2, so 400x100 becomes
  // 200x50.
  EXPECT_EQ(decodePhoto(path(dir / "wide.webp"), QSize(200, 200), PhotoFit::contain).image.size(), QSize(200, 50));
  // Scaling up to the bound would make this 200x150, but a smaller picture keeps its size.
  EXPECT_EQ(decodePhoto(path(dir / "small.png"), QSize(200, 200), PhotoFit::contain).image.size(), QSize(40, 30));
}

TEST(Photo, LoadPhotoDecodesOffTheUiThreadAndSettlesTheLabel) {
  TempDir dir;
  writeFile(dir / "leaf.webp", test::photographBytes(90, "WEBP"));
  writeFile(dir / "leaf.heic", test::heicBytes());
  QLabel good, bad;
  // Only the count is used, since the two loads may finish in either order.
  std::vector<bool> settled;
  loadPhoto(&good, path(dir / "leaf.webp"), QSize(60, 60), PhotoFit::cover,
            [&](bool shown) { settled.push_back(shown); });
  loadPhoto(&bad, path(dir / "leaf.heic"), QSize(60, 60), PhotoFit::cover,
            [&](bool shown) { settled.push_back(shown); });
  ASSERT_TRUE(test::waitUntil([&] { return settled.size() == 2; }));
  // A property that was never set also reads as false, so this holds whether loadPhoto clears it
  // or leaves it alone.
  EXPECT_FALSE(good.property("broken").toBool());
  EXPECT_EQ(good.pixmap().size(), QSize(60, 60));
  EXPECT_TRUE(bad.property("broken").toBool());
  EXPECT_EQ(bad.property("placeholderType").toString(), "HEIC");
}

TEST(Photo, APlaceholderIsRedrawnInTheNewThemesColours) {
  TempDir dir;
  writeFile(dir / "leaf.heic", test::heicBytes());
  const DecodedPhoto photo = decodePhoto(path(dir / "leaf.heic"), QSize(76, 72), PhotoFit::cover);
  // Set before the label is drawn, so that the first picture is certain to be in the light
  // colours.
  applyTheme(ThemeMode::light, "Green");
  QLabel label;
  showPhoto(&label, photo, QSize(76, 72));
  const QImage light = label.pixmap().toImage();
  applyTheme(ThemeMode::dark, "Green");
  // showPhoto is not called again, so a changed pixmap can only come from the label's reaction to
  // the new theme.
  QApplication::processEvents();
  EXPECT_NE(label.pixmap().toImage(), light);
  // A mere difference is not enough: the picture must equal one drawn afresh from the label's
  // present palette.
  EXPECT_EQ(label.pixmap().toImage(), photoPlaceholder("HEIC", QSize(76, 72), label.palette()).toImage());
  // The theme belongs to the whole application and would carry over into later tests.
  applyTheme(ThemeMode::light, defaultAccent());
}

TEST(Photo, PickerOffersOnlyTypesThisQtCanShow) {
  // Endings come out in lower case and in the order given, and one that no plugin reads is
  // dropped.
  EXPECT_EQ(pickableImageFilter({"jpg", "PNG", "webp", "heic-that-no-plugin-reads"}), "Images (*.jpg *.png *.webp)");
  const QString heic = pickableImageFilter({"heic"});
  // Whether HEIC can be read depends on the installed plugins, so the test asks for agreement with
  // Qt rather than a fixed answer.
  EXPECT_EQ(heic.contains("*.heic"), QImageReader::supportedImageFormats().contains("heic"));
}

}  // namespace
}  // namespace hvl::ui
