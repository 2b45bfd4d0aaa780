/*
 * Tests the accents, the palettes derived from them and their application to the whole program,
 * then measures what widgets really draw. Windows are grabbed as images, and contrast and
 * strongest turn their pixels into ratios that are held against minimum values. applyTheme and
 * setSystemDarkOverride change state shared by the whole process, so the tests that draw set their
 * theme first, and several put the light default back at the end.
 */
#include "app/ui/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/icons.h"

namespace hvl::ui {
namespace {

// Relative luminance contrast, as for text legibility.
double contrast(const QColor& a, const QColor& b) {
  // The sRGB channels are made linear first, with a straight line near black and a power curve
  // above it, and then weighted by how bright the eye finds them, green most.
  auto lum = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  double x = lum(a), y = lum(b);
  // Ordered by max and min, so the arguments may come either way round. The ratio runs from 1 for
  // equal colours to 1.05 / 0.05 = 21 for black and white, and the 0.05 keeps the divisor above
  // zero.
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST(Theme, OffersTheTwelveNamedAccentsInOrder) {
  // rgba() includes the alpha channel, hence the leading FF of each value.
  const std::pair<const char*, QRgb> expected[] = {
      {"Green", 0xFF3C7046}, {"Blue", 0xFF3265A7},   {"Red", 0xFFBD3542},    {"Black", 0xFF3B3B3B},
      {"Teal", 0xFF007F83},  {"Purple", 0xFF7952A1}, {"Orange", 0xFFB65B13}, {"Amber", 0xFF9F7200},
      {"Pink", 0xFFB94480},  {"Indigo", 0xFF454EB3}, {"Cyan", 0xFF087DA1},   {"Brown", 0xFF79543B},
  };
  // Stops the test before the loop could index past the end of a shorter list.
  ASSERT_EQ(accents().size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(accents()[i].name, expected[i].first);
    EXPECT_EQ(accents()[i].colour.rgba(), expected[i].second) << expected[i].first;
    EXPECT_EQ(accentColour(expected[i].first)->rgba(), expected[i].second);
  }
  EXPECT_EQ(defaultAccent(), "Green");
  EXPECT_FALSE(accentColour("green").has_value());  // names are exact
  EXPECT_FALSE(accentColour("Magenta").has_value());
}

TEST(Theme, LightAndDarkPalettesCarryTheAccentAndStayLegible) {
  for (const auto& accent : accents()) {
    SCOPED_TRACE(accent.name.toStdString());
    QPalette light = lightPalette(accent.colour);
    QPalette dark = darkPalette(accent.colour);
    // The light palette takes the accent unchanged, while the dark one must lighten it to stand
    // out from its window, as the comparison with the seed's lightness below checks.
    EXPECT_EQ(light.color(QPalette::Highlight), accent.colour);
    EXPECT_GT(light.color(QPalette::Window).lightnessF(), 0.9);
    EXPECT_LT(dark.color(QPalette::Window).lightnessF(), 0.2);
    EXPECT_GT(dark.color(QPalette::Highlight).lightnessF(), accent.colour.lightnessF());
    for (const auto* p : {&light, &dark}) {
      // Running text has the strictest floor, button labels a lower one, and text on the highlight
      // the lowest. Both palettes are held to the same values.
      EXPECT_GE(contrast(p->color(QPalette::WindowText), p->color(QPalette::Window)), 7.0);
      EXPECT_GE(contrast(p->color(QPalette::Text), p->color(QPalette::Base)), 7.0);
      EXPECT_GE(contrast(p->color(QPalette::ButtonText), p->color(QPalette::Button)), 4.5);
      EXPECT_GE(contrast(p->color(QPalette::HighlightedText), p->color(QPalette::Highlight)), 3.0);
    }
    // A grey has no hue to compare: Black, 3B3B3B, has three equal channels and thus a saturation
    // of 0, so it is passed over.
    if (accent.colour.hslSaturationF() > 0.2) {  // the hue of the seed tints the dark accent
      // Hues run from 0 to 1 here, so 0.02 allows about 7 degrees on the colour wheel.
      EXPECT_NEAR(dark.color(QPalette::Highlight).hslHueF(), accent.colour.hslHueF(), 0.02);
      EXPECT_NEAR(light.color(QPalette::Window).hslHueF(), accent.colour.hslHueF(), 0.02);
    }
  }
  EXPECT_NE(lightPalette(*accentColour("Green")).color(QPalette::Window),
            lightPalette(*accentColour("Red")).color(QPalette::Window));
}

TEST(Theme, FollowsTheSystemUnlessAModeIsChosen) {
  // Replaces what the desktop reports, so the result does not depend on the machine. Only
  // ThemeMode::system looks at it; the two fixed modes give the same answer either way.
  setSystemDarkOverride(true);
  EXPECT_TRUE(isDark(ThemeMode::system));
  EXPECT_FALSE(isDark(ThemeMode::light));
  EXPECT_TRUE(isDark(ThemeMode::dark));
  setSystemDarkOverride(false);
  EXPECT_FALSE(isDark(ThemeMode::system));
  EXPECT_TRUE(isDark(ThemeMode::dark));
  QColor blue = *accentColour("Blue");
  EXPECT_EQ(paletteFor(ThemeMode::system, blue).color(QPalette::Window), lightPalette(blue).color(QPalette::Window));
  EXPECT_EQ(paletteFor(ThemeMode::dark, blue).color(QPalette::Window), darkPalette(blue).color(QPalette::Window));
  // Hands the decision back to the desktop, since the override would otherwise last into later
  // tests.
  setSystemDarkOverride(std::nullopt);
}

TEST(Theme, AppliesFusionAndThePaletteToTheApplication) {
  applyTheme(ThemeMode::dark, "Purple");
  // Fusion, under the proxy that draws the focus mark.
  auto* style = qobject_cast<QProxyStyle*>(QApplication::style());
  // The cast gives null if the application's style is no proxy, and the next line dereferences it.
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(style->baseStyle()->name().toLower(), "fusion");
  EXPECT_EQ(QApplication::palette().color(QPalette::Window),
            darkPalette(*accentColour("Purple")).color(QPalette::Window));
  applyTheme(ThemeMode::light, "Magenta");  // unknown accents fall back to Green
  // Works as a test of the fallback because the light palette carries the accent itself as its
  // highlight.
  EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), *accentColour("Green"));
}

// A button that took focus from the keyboard wears a ring in the accent
// colour, which its unfocused neighbour does not.
TEST(Theme, AFocusedButtonShowsAFocusMark) {
  applyTheme(ThemeMode::light, "Blue");
  const QColor accent = *accentColour("Blue");
  QWidget window;
  auto* layout = new QHBoxLayout(&window);
  auto* first = new QPushButton("First", &window);
  auto* second = new QPushButton("Second", &window);
  auto* tool = new QToolButton(&window);
  tool->setText("Tool");
  tool->setFocusPolicy(Qt::StrongFocus);
  // An auto-raised button draws no frame at rest, so its mark has to show without one.
  tool->setAutoRaise(true);
  for (QWidget* w : {static_cast<QWidget*>(first), static_cast<QWidget*>(second), static_cast<QWidget*>(tool)})
    layout->addWidget(w);
  window.show();
  window.activateWindow();
  // Focus moves between widgets only in an active window, and the Tab presses below rely on that.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // Only the starting point: the widgets under test get their focus from the Tab key, as a
  // keyboard user's would.
  first->setFocus();
  auto accentPixels = [&](QWidget* w) {
    const QImage image = w->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Adds up the differences of the three channels; anything under 60 counts as the accent,
        // so slightly blended pixels of the ring are included.
        if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                std::abs(c.blue() - accent.blue()) <
            60)
          ++count;
      }
    return count;
  };
  QTest::keyClick(first, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), second);
  // The pixels of an outline one pixel wide. A button of 80x24 gives 208, so the focused one needs
  // more than 104 accent pixels and the unfocused one must stay below 26.
  const int ring = 2 * (second->width() + second->height());
  EXPECT_GT(accentPixels(second), ring / 2);
  EXPECT_LT(accentPixels(first), ring / 8);
  QTest::keyClick(second, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), tool);
  // Width plus height is half the outline, the same share as asked of the push button.
  EXPECT_GT(accentPixels(tool), (tool->width() + tool->height()));
  // The mark must also leave the button once the focus has moved on.
  EXPECT_LT(accentPixels(second), ring / 8);
}

// The strongest contrast against `against` among the pixels of `image` in `area`.
double strongest(const QImage& image, const QRect& area, const QColor& against) {
  // 1.0 is the contrast of a colour with itself, so an area wholly outside the image yields 1.0
  // and fails a check for 3.0 instead of passing unnoticed.
  double best = 1.0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.rect().contains(x, y)) best = std::max(best, contrast(image.pixelColor(x, y), against));
  return best;
}

// Checkboxes, radio buttons and text fields keep a visible outline and a
// visible checked state on both themes at every accent: Fusion's own outline
// is a shade of the window, which vanishes on the dark one.
TEST(Theme, ControlsShowTheirBorderAndStateInBothThemesAtEveryAccent) {
  // Two modes with twelve accents make 24 rounds, and SCOPED_TRACE names the one that fails.
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    for (const auto& accent : accents()) {
      SCOPED_TRACE((mode == ThemeMode::dark ? "dark " : "light ") + accent.name.toStdString());
      applyTheme(mode, accent.name);
      QWidget window;
      auto* layout = new QVBoxLayout(&window);
      auto* off = new QCheckBox("Latin names", &window);
      auto* on = new QCheckBox("Common names", &window);
      on->setChecked(true);
      auto* radioOff = new QRadioButton("Use shared version", &window);
      auto* radioOn = new QRadioButton("Keep this device", &window);
      radioOn->setChecked(true);
      // Radio buttons under one parent exclude each other; this takes radioOff out of that group,
      // so its state does not hang on radioOn.
      radioOff->setAutoExclusive(false);
      auto* field = new QLineEdit(&window);
      auto* focus = new QLabel("x", &window);  // keeps focus away from the field
      for (QWidget* w : std::initializer_list<QWidget*>{off, on, radioOff, radioOn, field, focus}) layout->addWidget(w);
      window.resize(300, 220);
      window.show();
      // Lets the layout and the first painting happen, as the geometry read below is not settled
      // before.
      QApplication::processEvents();
      // All checks of a round read this one picture. The widget rectangles index it directly,
      // which takes a device pixel ratio of 1.
      const QImage image = window.grab().toImage();
      const QColor windowColour = window.palette().color(QPalette::Window);

      // The style gives the indicator's rectangle in the button's coordinates, so it is moved into
      // those of the window, which the grabbed image uses.
      auto indicator = [&](QAbstractButton* button, QStyle::SubElement element) {
        QStyleOptionButton option;
        option.initFrom(button);
        const QRect r = button->style()->subElementRect(element, &option, button);
        return r.translated(button->mapTo(&window, QPoint(0, 0)));
      };
      for (auto [button, element] : {std::pair<QAbstractButton*, QStyle::SubElement>{off, QStyle::SE_CheckBoxIndicator},
                                     {radioOff, QStyle::SE_RadioButtonIndicator}}) {
        const QRect box = indicator(button, element);
        // A row one pixel high through the middle crosses the left and right outline; a single
        // strong pixel on it is enough.
        const QRect middleRow(box.left(), box.center().y(), box.width(), 1);
        EXPECT_GE(strongest(image, middleRow, windowColour), 3.0) << button->text().toStdString();
      }
      // Checked and unchecked differ clearly away from the check mark.
      const QRect offBox = indicator(off, QStyle::SE_CheckBoxIndicator);
      const QRect onBox = indicator(on, QStyle::SE_CheckBoxIndicator);
      // The same offset serves both boxes, so like is compared with like: for an indicator of
      // 16x16 it is (8, 5), the middle of the upper part.
      const QPoint clear(offBox.width() / 2, offBox.height() / 4 + 1);
      EXPECT_GE(contrast(image.pixelColor(offBox.topLeft() + clear), image.pixelColor(onBox.topLeft() + clear)), 3.0);
      const QRect radioOffBox = indicator(radioOff, QStyle::SE_RadioButtonIndicator);
      const QRect radioOnBox = indicator(radioOn, QStyle::SE_RadioButtonIndicator);
      // The centre is where a checked radio button must look different from an unchecked one.
      EXPECT_GE(contrast(image.pixelColor(radioOffBox.center()), image.pixelColor(radioOnBox.center())), 3.0);

      const QRect fieldRect = field->geometry();
      // Taken halfway along the side, away from the corners, and two pixels deep, so an outline
      // set in by one pixel is still found.
      const QRect leftEdge(fieldRect.left(), fieldRect.center().y(), 2, 1);
      const QRect topEdge(fieldRect.center().x(), fieldRect.top(), 1, 2);
      EXPECT_GE(strongest(image, leftEdge, windowColour), 3.0);
      EXPECT_GE(strongest(image, topEdge, windowColour), 3.0);
    }
  }
  // Undoes the last round, which left the dark theme on.
  applyTheme(ThemeMode::light, defaultAccent());
}

// An icon drawn from the palette follows a theme switch instead of keeping
// the colour of the theme it was first drawn in.
TEST(Theme, ThemedIconsAreRedrawnWhenTheThemeChanges) {
  applyTheme(ThemeMode::light, "Green");
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* button = new QPushButton("Start quiz", &window);
  setThemedIcon(button, Icon::quiz);
  auto* label = new QLabel(&window);
  setThemedPixmap(label, Icon::warning, QPalette::WindowText, 24);
  auto* field = new QLineEdit(&window);
  QAction* search = addThemedAction(field, Icon::search, QPalette::WindowText, QLineEdit::LeadingPosition);
  layout->addWidget(button);
  layout->addWidget(label);
  layout->addWidget(field);
  window.show();
  // The darkest or lightest drawn pixel: the icon's ink.
  auto ink = [](const QImage& image, bool dark) {
    // Starts at the opposite extreme, so an image without opaque pixels gives 1.0 for the dark
    // search and 0.0 for the light one and fails the checks below 0.2 and above 0.8.
    double extreme = dark ? 1.0 : 0.0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Soft edges are partly transparent and say little about the ink, so only nearly opaque
        // pixels count.
        if (c.alpha() < 250) continue;
        extreme = dark ? std::min(extreme, double(c.lightnessF())) : std::max(extreme, double(c.lightnessF()));
      }
    return extreme;
  };
  // Asks the button for its icon at each call, since a theme switch may give it a new one.
  auto iconImage = [&] { return button->icon().pixmap(24).toImage(); };
  EXPECT_LT(ink(iconImage(), true), 0.2);
  EXPECT_LT(ink(label->pixmap().toImage(), true), 0.2);
  EXPECT_LT(ink(search->icon().pixmap(24).toImage(), true), 0.2);

  applyTheme(ThemeMode::dark, "Green");
  // Lets pending events through before the icons are read, so a redraw that waits for one has
  // happened.
  QApplication::processEvents();
  EXPECT_GT(ink(iconImage(), false), 0.8);
  EXPECT_GT(ink(label->pixmap().toImage(), false), 0.8);
  EXPECT_GT(ink(search->icon().pixmap(24).toImage(), false), 0.8);
  EXPECT_GT(ink(iconImage(), true), 0.8);  // nothing of the light theme's ink is left

  // A second call replaces the icon: the next switch draws the new one only.
  setThemedIcon(button, Icon::gear);
  applyTheme(ThemeMode::light, "Green");
  QApplication::processEvents();
  // Compared with a gear drawn afresh in the present button text colour. Had the quiz icon stayed
  // registered for the button, the switch could have drawn it again over the gear.
  EXPECT_EQ(iconImage(), icon(Icon::gear, button->palette().color(QPalette::ButtonText)).pixmap(24).toImage());
  applyTheme(ThemeMode::light, defaultAccent());
}

}  // namespace
}  // namespace hvl::ui
