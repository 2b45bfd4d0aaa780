#include "app/ui/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QToolButton>

namespace hvl::ui {
namespace {

// Relative luminance contrast, as for text legibility.
double contrast(const QColor& a, const QColor& b) {
  auto lum = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  double x = lum(a), y = lum(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST(Theme, OffersTheTwelveNamedAccentsInOrder) {
  const std::pair<const char*, QRgb> expected[] = {
      {"Green", 0xFF3C7046}, {"Blue", 0xFF3265A7},   {"Red", 0xFFBD3542},    {"Black", 0xFF3B3B3B},
      {"Teal", 0xFF007F83},  {"Purple", 0xFF7952A1}, {"Orange", 0xFFB65B13}, {"Amber", 0xFF9F7200},
      {"Pink", 0xFFB94480},  {"Indigo", 0xFF454EB3}, {"Cyan", 0xFF087DA1},   {"Brown", 0xFF79543B},
  };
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
    EXPECT_EQ(light.color(QPalette::Highlight), accent.colour);
    EXPECT_GT(light.color(QPalette::Window).lightnessF(), 0.9);
    EXPECT_LT(dark.color(QPalette::Window).lightnessF(), 0.2);
    EXPECT_GT(dark.color(QPalette::Highlight).lightnessF(), accent.colour.lightnessF());
    for (const auto* p : {&light, &dark}) {
      EXPECT_GE(contrast(p->color(QPalette::WindowText), p->color(QPalette::Window)), 7.0);
      EXPECT_GE(contrast(p->color(QPalette::Text), p->color(QPalette::Base)), 7.0);
      EXPECT_GE(contrast(p->color(QPalette::ButtonText), p->color(QPalette::Button)), 4.5);
      EXPECT_GE(contrast(p->color(QPalette::HighlightedText), p->color(QPalette::Highlight)), 3.0);
    }
    if (accent.colour.hslSaturationF() > 0.2) {  // the hue of the seed tints the dark accent
      EXPECT_NEAR(dark.color(QPalette::Highlight).hslHueF(), accent.colour.hslHueF(), 0.02);
      EXPECT_NEAR(light.color(QPalette::Window).hslHueF(), accent.colour.hslHueF(), 0.02);
    }
  }
  EXPECT_NE(lightPalette(*accentColour("Green")).color(QPalette::Window),
            lightPalette(*accentColour("Red")).color(QPalette::Window));
}

TEST(Theme, FollowsTheSystemUnlessAModeIsChosen) {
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
  setSystemDarkOverride(std::nullopt);
}

TEST(Theme, AppliesFusionAndThePaletteToTheApplication) {
  applyTheme(ThemeMode::dark, "Purple");
  // Fusion, under the proxy that draws the focus mark.
  auto* style = qobject_cast<QProxyStyle*>(QApplication::style());
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(style->baseStyle()->name().toLower(), "fusion");
  EXPECT_EQ(QApplication::palette().color(QPalette::Window),
            darkPalette(*accentColour("Purple")).color(QPalette::Window));
  applyTheme(ThemeMode::light, "Magenta");  // unknown accents fall back to Green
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
  tool->setAutoRaise(true);
  for (QWidget* w : {static_cast<QWidget*>(first), static_cast<QWidget*>(second), static_cast<QWidget*>(tool)})
    layout->addWidget(w);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  first->setFocus();
  auto accentPixels = [&](QWidget* w) {
    const QImage image = w->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                std::abs(c.blue() - accent.blue()) <
            60)
          ++count;
      }
    return count;
  };
  QTest::keyClick(first, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), second);
  const int ring = 2 * (second->width() + second->height());
  EXPECT_GT(accentPixels(second), ring / 2);
  EXPECT_LT(accentPixels(first), ring / 8);
  QTest::keyClick(second, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), tool);
  EXPECT_GT(accentPixels(tool), (tool->width() + tool->height()));
  EXPECT_LT(accentPixels(second), ring / 8);
}

}  // namespace
}  // namespace hvl::ui
