/*
 * Builds a full Qt palette from one accent colour and installs it, with a Fusion-based style, for
 * the whole application. applyTheme turns the accent name into a seed, isDark settles light or
 * dark, and lightPalette or darkPalette derives the surfaces from that seed through tone.
 * FocusMarkStyle draws boxes, field frames and focus rings from the palette in the style option,
 * so a new palette needs no new style. The desktop's palette and the dark override live in
 * function statics; the desktop's must be read before applyTheme sets a palette, since
 * systemPrefersDark judges by it afterwards.
 */
#include "app/ui/theme.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTextEdit>

#include <algorithm>
#include <cmath>

namespace hvl::ui {

namespace {

// Holds the forced answer for systemPrefersDark, or none to ask the desktop. It hands out a
// reference so that setSystemDarkOverride can write through it.
std::optional<bool>& darkOverride() {
  static std::optional<bool> value;
  return value;
}

// The platform palette before applyTheme replaced it; captured on first use.
const QPalette& platformPalette() {
  static const QPalette palette = QGuiApplication::palette();
  return palette;
}

// Keeps the seed's hue, scales its saturation and replaces its lightness, so surfaces share a tint
// whatever the seed's own brightness. "Green" (60, 112, 70) has a hue near 131 degrees and
// saturation 0.30; tone(seed, 0.25, 0.965) turns that into saturation 0.08 at lightness 0.965, an
// almost white green. The seed's alpha is dropped, so the result is opaque.
QColor tone(const QColor& seed, double saturationScale, double lightness) {
  float h = 0, s = 0, l = 0, a = 1;
  seed.getHslF(&h, &s, &l, &a);
  if (h < 0) h = 0;  // achromatic seeds ("Black") have no hue
  return QColor::fromHslF(h, std::clamp(s * saturationScale, 0.0, 1.0), std::clamp(lightness, 0.0, 1.0));
}

// Qt paints windows without focus from the Inactive group; the same colour in both groups keeps a
// window from changing when it loses focus. Disabled is left alone, so callers set it separately.
void setBoth(QPalette& p, QPalette::ColorRole role, const QColor& colour) {
  p.setColor(QPalette::Active, role, colour);
  p.setColor(QPalette::Inactive, role, colour);
}

// Fusion marks a focused button only with a faint outline. A keyboard user
// must see at a glance which button Space or Enter will press, so a button
// that took focus from the keyboard gets a ring in the accent colour.
class FocusMarkStyle : public QProxyStyle {
 public:
  FocusMarkStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // The cases that return replace Fusion's drawing altogether; whatever leaves the switch by
    // break is still painted by Fusion below.
    switch (element) {
      case PE_IndicatorCheckBox:
        return drawCheckBox(*option, *painter);
      case PE_IndicatorRadioButton:
        return drawRadioButton(*option, *painter);
      case PE_FrameLineEdit:
        return drawFieldFrame(*option, *painter);
      case PE_Frame:
        // Widgets other than text fields ask for PE_Frame too, so the widget's type decides.
        // qobject_cast gives null for a null widget, which then keeps Fusion's frame.
        if (qobject_cast<const QTextEdit*>(widget) || qobject_cast<const QPlainTextEdit*>(widget))
          return drawFieldFrame(*option, *painter);
        break;
      default:
        break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    // Fusion paints the button first, because the ring has to lie on top of it.
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element == CE_PushButton) drawFocusMark(*option, *painter);
  }
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    // Fusion goes first here too, so that the ring and the field outline cover its own. A combo
    // box counts as a field only when it is editable and its edit part is among the parts being
    // drawn.
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (control == CC_ToolButton) drawFocusMark(*option, *painter);
    // Fusion outlines these in a shade of the window, lost on dark surfaces.
    if (control == CC_SpinBox ||
        (control == CC_ComboBox && option->subControls & SC_ComboBoxEditField &&
         qobject_cast<const QComboBox*>(widget) && static_cast<const QComboBox*>(widget)->isEditable()))
      drawFieldFrame(*option, *painter);
  }

 private:
  // `rect` moved back onto whole device pixels: Fusion paints a field's frame
  // under a half-pixel shift, which would smear a one-pixel outline over two.
  static QRectF onPixels(const QPainter& painter, const QRect& rect) {
    // Only the fractional part of the painter's shift is undone: at dx = 10.5 the rectangle moves
    // by 10 - 10.5 = -0.5, and at a whole dx it does not move.
    const QTransform t = painter.worldTransform();
    return QRectF(rect).translated(std::floor(t.dx()) - t.dx(), std::floor(t.dy()) - t.dy());
  }

  static QPalette::ColorGroup group(const QStyleOption& option) {
    // Inactive is never asked for: an enabled control uses Active even in a window without focus,
    // which setBoth makes the same colour in the palettes built here.
    return option.state & State_Enabled ? QPalette::Active : QPalette::Disabled;
  }

  // The indicator's box: unchecked is an outlined field, checked (or partly)
  // is filled with the accent and carries the mark in its text colour.
  static void drawCheckBox(const QStyleOption& option, QPainter& painter) {
    const QPalette& p = option.palette;
    const QPalette::ColorGroup g = group(option);
    // A partly checked box counts as on for fill and border; only the mark further down tells it
    // from a checked one.
    const bool on = option.state & (State_On | State_NoChange);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset so the 1.5 px outline covers whole pixels: antialiasing would halve it.
    const QRectF box = onPixels(painter, option.rect).adjusted(1.5, 1.5, -1.5, -1.5);
    painter.setPen(QPen(on ? p.color(g, QPalette::Highlight) : controlBorder(p, g), 1.5));
    painter.setBrush(on ? p.color(g, QPalette::Highlight) : p.color(g, QPalette::Base));
    painter.drawRoundedRect(box, 2.5, 2.5);
    if (on) {
      // The stroke grows with the box but never goes below 1.5. A 14 px indicator leaves a box 11
      // wide and a stroke of 11 / 7, about 1.57; a 13 px one would give 1.43 and is raised to 1.5.
      painter.setPen(QPen(p.color(g, QPalette::HighlightedText), std::max(1.5, box.width() / 7), Qt::SolidLine,
                          Qt::RoundCap, Qt::RoundJoin));
      // The mark's points are fractions of the box measured from its corner, so it scales with the
      // indicator.
      const QPointF o = box.topLeft();
      const qreal w = box.width(), h = box.height();
      if (option.state & State_NoChange) {
        painter.drawLine(o + QPointF(w * 0.25, h * 0.5), o + QPointF(w * 0.75, h * 0.5));
      } else {
        painter.drawPolyline(QPolygonF(
            {o + QPointF(w * 0.22, h * 0.52), o + QPointF(w * 0.42, h * 0.72), o + QPointF(w * 0.78, h * 0.30)}));
      }
    }
    // The ring lies 1.5 px outside the indicator's rectangle, so that it does not touch the
    // outline. Both flags are needed: a box focused by a mouse click shows no ring.
    if (option.state & State_HasFocus && option.state & State_KeyboardFocusChange) {
      painter.setPen(QPen(p.color(g, QPalette::Highlight), 1));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(QRectF(option.rect).adjusted(-1.5, -1.5, 1.5, 1.5), 3.5, 3.5);
    }
    painter.restore();
  }

  // Follows drawCheckBox, but a chosen button keeps the field colour inside and shows the accent
  // as border and dot.
  static void drawRadioButton(const QStyleOption& option, QPainter& painter) {
    const QPalette& p = option.palette;
    const QPalette::ColorGroup g = group(option);
    const bool on = option.state & State_On;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = onPixels(painter, option.rect).adjusted(1.5, 1.5, -1.5, -1.5);
    painter.setPen(QPen(on ? p.color(g, QPalette::Highlight) : controlBorder(p, g), 1.5));
    painter.setBrush(p.color(g, QPalette::Base));
    painter.drawEllipse(circle);
    if (on) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(p.color(g, QPalette::Highlight));
      // A quarter off each side leaves a dot half as wide as the circle: 11 wide gives an inset of
      // 2.75 and a dot of 5.5.
      const qreal inset = circle.width() * 0.25;
      painter.drawEllipse(circle.adjusted(inset, inset, -inset, -inset));
    }
    if (option.state & State_HasFocus && option.state & State_KeyboardFocusChange) {
      painter.setPen(QPen(p.color(g, QPalette::Highlight), 1));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(QRectF(option.rect).adjusted(-1.5, -1.5, 1.5, 1.5));
    }
    painter.restore();
  }

  // A text field's outline; the accent, thicker, while it has focus.
  static void drawFieldFrame(const QStyleOption& option, QPainter& painter) {
    const QPalette& p = option.palette;
    const QPalette::ColorGroup g = group(option);
    const bool focused = option.state & State_HasFocus;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    // The rectangle is inset by half the pen, so the stroke's outer edge stays on the field's edge
    // at either width. One pixel is drawn 0.5 in and two pixels 1 in, so gaining focus thickens
    // the frame inwards only.
    const qreal width = focused ? 2 : 1;
    painter.setPen(QPen(focused ? p.color(g, QPalette::Highlight) : controlBorder(p, g), width));
    painter.drawRoundedRect(onPixels(painter, option.rect).adjusted(width / 2, width / 2, -width / 2, -width / 2), 2,
                            2);
    painter.restore();
  }

  static void drawFocusMark(const QStyleOption& option, QPainter& painter) {
    // Runs for each push button and tool button drawn, so it returns early unless the button has
    // focus and the focus came from the keyboard.
    if (!(option.state & State_HasFocus) || !(option.state & State_KeyboardFocusChange)) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(option.palette.color(QPalette::Highlight), 2));
    painter.setBrush(Qt::NoBrush);
    // Inset by half of the 2 px pen, the ring stays within the button's rectangle and is not
    // clipped.
    painter.drawRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), 3, 3);
    painter.restore();
  }
};

}  // namespace

// The table is built on the first call and shared after that, so references to it stay valid.
// Names serve as lookup keys; after a rename, a saved old name is no longer found and applyTheme
// falls back to the default.
const std::vector<Accent>& accents() {
  static const std::vector<Accent> table = {
      {QStringLiteral("Green"), QColor::fromRgba(0xFF3C7046)},
      {QStringLiteral("Blue"), QColor::fromRgba(0xFF3265A7)},
      {QStringLiteral("Red"), QColor::fromRgba(0xFFBD3542)},
      {QStringLiteral("Black"), QColor::fromRgba(0xFF3B3B3B)},
      {QStringLiteral("Teal"), QColor::fromRgba(0xFF007F83)},
      {QStringLiteral("Purple"), QColor::fromRgba(0xFF7952A1)},
      {QStringLiteral("Orange"), QColor::fromRgba(0xFFB65B13)},
      {QStringLiteral("Amber"), QColor::fromRgba(0xFF9F7200)},
      {QStringLiteral("Pink"), QColor::fromRgba(0xFFB94480)},
      {QStringLiteral("Indigo"), QColor::fromRgba(0xFF454EB3)},
      {QStringLiteral("Cyan"), QColor::fromRgba(0xFF087DA1)},
      {QStringLiteral("Brown"), QColor::fromRgba(0xFF79543B)},
  };
  return table;
}

// Compares names exactly, including case, so "green" finds nothing. The colour is returned as a
// copy.
std::optional<QColor> accentColour(const QString& name) {
  for (const auto& accent : accents())
    if (accent.name == name) return accent.colour;
  return std::nullopt;
}

// Surfaces sit close to white and text close to black, each with a little of the seed's hue:
// window 0.965, fields 0.995 and text 0.11 in lightness. A role not set here keeps what a default
// QPalette holds.
QPalette lightPalette(const QColor& seed) {
  QPalette p;
  const QColor window = tone(seed, 0.25, 0.965);
  const QColor base = tone(seed, 0.15, 0.995);
  const QColor text = tone(seed, 0.30, 0.11);
  const QColor button = tone(seed, 0.35, 0.92);
  const QColor muted = tone(seed, 0.15, 0.45);
  setBoth(p, QPalette::Window, window);
  setBoth(p, QPalette::WindowText, text);
  setBoth(p, QPalette::Base, base);
  setBoth(p, QPalette::AlternateBase, tone(seed, 0.30, 0.94));
  setBoth(p, QPalette::ToolTipBase, tone(seed, 0.30, 0.20));
  setBoth(p, QPalette::ToolTipText, tone(seed, 0.10, 0.96));
  setBoth(p, QPalette::PlaceholderText, muted);
  setBoth(p, QPalette::Text, text);
  setBoth(p, QPalette::Button, button);
  setBoth(p, QPalette::ButtonText, text);
  setBoth(p, QPalette::BrightText, QColor(Qt::white));
  // The seed is used unchanged with white text on it, so an accent added to the table has to be
  // dark enough to carry white.
  setBoth(p, QPalette::Highlight, seed);
  setBoth(p, QPalette::HighlightedText, QColor(Qt::white));
  setBoth(p, QPalette::Link, seed);
  setBoth(p, QPalette::LinkVisited, tone(seed, 1.0, 0.30));
  // At lightness 1.0 the result is pure white, whatever the hue and saturation.
  setBoth(p, QPalette::Light, tone(seed, 0.20, 1.0));
  setBoth(p, QPalette::Midlight, tone(seed, 0.30, 0.88));
  setBoth(p, QPalette::Mid, tone(seed, 0.25, 0.70));
  setBoth(p, QPalette::Dark, tone(seed, 0.25, 0.50));
  setBoth(p, QPalette::Shadow, tone(seed, 0.20, 0.20));
  // Disabled colours come last and one by one, since setBoth does not reach that group. Text at
  // 0.60 is much closer to the window than the normal 0.11, which makes it look faded.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, tone(seed, 0.10, 0.60));
  p.setColor(QPalette::Disabled, QPalette::Window, window);
  // A disabled field takes the window's colour, so it no longer stands out as a place to type.
  p.setColor(QPalette::Disabled, QPalette::Base, window);
  p.setColor(QPalette::Disabled, QPalette::Button, tone(seed, 0.20, 0.93));
  p.setColor(QPalette::Disabled, QPalette::Highlight, tone(seed, 0.20, 0.75));
  p.setColor(QPalette::Disabled, QPalette::HighlightedText, QColor(Qt::white));
  return p;
}

// Mirrors lightPalette role by role; a role added to one needs its counterpart in the other, or it
// keeps the default QPalette value in that theme.
QPalette darkPalette(const QColor& seed) {
  QPalette p;
  // On dark surfaces the seed itself is too dim; a light tone of it carries the accent.
  const QColor accent = tone(seed, 0.85, 0.72);
  const QColor window = tone(seed, 0.20, 0.105);
  // Fields are darker than the window here (0.075 against 0.105), whereas in the light palette
  // they are lighter than it.
  const QColor base = tone(seed, 0.20, 0.075);
  const QColor text = tone(seed, 0.15, 0.91);
  const QColor button = tone(seed, 0.25, 0.18);
  setBoth(p, QPalette::Window, window);
  setBoth(p, QPalette::WindowText, text);
  setBoth(p, QPalette::Base, base);
  setBoth(p, QPalette::AlternateBase, tone(seed, 0.20, 0.14));
  // Tooltips are inverted, light with dark text, so they stand out from the dark surfaces; the
  // light palette inverts them the other way.
  setBoth(p, QPalette::ToolTipBase, tone(seed, 0.20, 0.88));
  setBoth(p, QPalette::ToolTipText, tone(seed, 0.20, 0.12));
  setBoth(p, QPalette::PlaceholderText, tone(seed, 0.10, 0.60));
  setBoth(p, QPalette::Text, text);
  setBoth(p, QPalette::Button, button);
  setBoth(p, QPalette::ButtonText, text);
  setBoth(p, QPalette::BrightText, QColor(Qt::white));
  setBoth(p, QPalette::Highlight, accent);
  // The accent is light here (0.72), so its text has to be dark rather than white.
  setBoth(p, QPalette::HighlightedText, tone(seed, 0.60, 0.10));
  setBoth(p, QPalette::Link, accent);
  setBoth(p, QPalette::LinkVisited, tone(seed, 0.60, 0.62));
  setBoth(p, QPalette::Light, tone(seed, 0.20, 0.30));
  setBoth(p, QPalette::Midlight, tone(seed, 0.20, 0.23));
  setBoth(p, QPalette::Mid, tone(seed, 0.20, 0.15));
  setBoth(p, QPalette::Dark, tone(seed, 0.20, 0.06));
  setBoth(p, QPalette::Shadow, QColor(Qt::black));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, tone(seed, 0.10, 0.45));
  p.setColor(QPalette::Disabled, QPalette::Window, window);
  p.setColor(QPalette::Disabled, QPalette::Base, window);
  p.setColor(QPalette::Disabled, QPalette::Button, tone(seed, 0.15, 0.14));
  p.setColor(QPalette::Disabled, QPalette::Highlight, tone(seed, 0.30, 0.35));
  p.setColor(QPalette::Disabled, QPalette::HighlightedText, tone(seed, 0.10, 0.70));
  return p;
}

// Mixes each channel as base + (text - base) * t. With base 0.98 and text 0.12, t = 0.5 gives
// 0.55.
QColor controlBorder(const QPalette& palette, QPalette::ColorGroup group) {
  // Halfway between the text and the field's surface keeps about 3:1 against
  // both the field and the window in either theme, whatever the accent.
  const QColor text = palette.color(group, QPalette::Text);
  const QColor base = palette.color(group, QPalette::Base);
  // A disabled control stays nearer the field's colour, which makes its outline fainter.
  const double t = group == QPalette::Disabled ? 0.35 : 0.5;
  return QColor::fromRgbF(float(base.redF() + (text.redF() - base.redF()) * t),
                          float(base.greenF() + (text.greenF() - base.greenF()) * t),
                          float(base.blueF() + (text.blueF() - base.blueF()) * t));
}

// An override wins outright. Otherwise the desktop counts as dark when its window colour is darker
// than its text colour; equal lightness counts as light.
bool systemPrefersDark() {
  if (darkOverride()) return *darkOverride();
  const QPalette& platform = platformPalette();
  return platform.color(QPalette::Window).lightnessF() < platform.color(QPalette::WindowText).lightnessF();
}

// Changes only the answer that later calls get. What is on screen keeps its palette until
// applyTheme runs again.
void setSystemDarkOverride(std::optional<bool> dark) { darkOverride() = dark; }

// Only ThemeMode::system leaves the switch and asks the desktop; an explicit choice ignores both
// the desktop and the override.
bool isDark(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return false;
    case ThemeMode::dark:
      return true;
    case ThemeMode::system:
      break;
  }
  return systemPrefersDark();
}

QPalette paletteFor(ThemeMode mode, const QColor& seed) {
  return isDark(mode) ? darkPalette(seed) : lightPalette(seed);
}

void applyTheme(ThemeMode mode, const QString& accentName) {
  platformPalette();  // remember the desktop's palette before replacing it
  // The argument of value_or is worked out even when the name is found, so this relies on the
  // table holding defaultAccent(). Renaming "Green" in only one of the two places would
  // dereference an empty optional.
  QColor seed = accentColour(accentName).value_or(*accentColour(defaultAccent()));
  // The style is installed once and QApplication takes ownership of it; later calls recognise it
  // by type and change only the palette. It goes in before the palette, because changing the style
  // can reset the palette.
  if (!dynamic_cast<FocusMarkStyle*>(QApplication::style())) QApplication::setStyle(new FocusMarkStyle);
  QApplication::setPalette(paletteFor(mode, seed));
}

}  // namespace hvl::ui
