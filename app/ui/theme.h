#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

#include <optional>
#include <vector>

class QApplication;

namespace hvl::ui {

enum class ThemeMode { system, light, dark };

struct Accent {
  QString name;  // what the settings keep
  QColor colour;
};

// The twelve named accents, in their fixed order ("Green" first, the default).
const std::vector<Accent>& accents();
// The colour of a named accent; none for a name outside the table (exact match).
std::optional<QColor> accentColour(const QString& name);
inline const QString& defaultAccent() {
  static const QString name = QStringLiteral("Green");
  return name;
}

// Palettes generated from one seed: tinted surfaces, the seed (or a lighter
// tone of it on dark) for highlights, links and the default button.
QPalette lightPalette(const QColor& seed);
QPalette darkPalette(const QColor& seed);

// The outline of checkboxes, radio buttons and text fields: visible on the
// window and on the field in both themes at every accent.
QColor controlBorder(const QPalette& palette, QPalette::ColorGroup group = QPalette::Active);

// Whether the desktop asked for a dark appearance. Read from the platform
// palette as it was before the theme first replaced it.
bool systemPrefersDark();
// Lets tests pretend the desktop is light or dark (none: ask the platform).
void setSystemDarkOverride(std::optional<bool> dark);

// Light or dark, after following the system for ThemeMode::system.
bool isDark(ThemeMode mode);
QPalette paletteFor(ThemeMode mode, const QColor& seed);

// Fusion style and the palette of mode and accent, for the whole application.
// An unknown accent name falls back to "Green".
void applyTheme(ThemeMode mode, const QString& accentName);

}  // namespace hvl::ui
