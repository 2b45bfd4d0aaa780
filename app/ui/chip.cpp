/*
 * Draws a button through a style sheet built from the palette and the checked and enabled states.
 * The sheet holds fixed colour values, so it is rebuilt whenever one of those inputs changes.
 */
#include "app/ui/chip.h"

#include <QEvent>

namespace hvl::ui {

Chip::Chip(const QString& text, QWidget* parent, bool selectable) : QPushButton(text, parent) {
  setObjectName(QStringLiteral("chip"));
  setCheckable(selectable);
  // Inside a dialog, an auto-default button could be triggered by Enter.
  setAutoDefault(false);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  restyle();
  // Covers clicks and setChecked alike; a chip that is not selectable never toggles.
  connect(this, &QPushButton::toggled, this, [this] { restyle(); });
}

void Chip::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) restyle();
}

// Colours come from the palette so chips follow the theme's accent.
void Chip::restyle() {
  const QPalette& p = palette();
  QColor border = p.color(QPalette::Mid);
  QColor fill = isChecked() ? p.color(QPalette::Highlight) : p.color(QPalette::Base);
  QColor ink = isChecked() ? p.color(QPalette::HighlightedText) : p.color(QPalette::ButtonText);
  // Comes after the checked choice so that a disabled chip shows disabled ink even when it is
  // checked.
  if (!isEnabled()) ink = p.color(QPalette::Disabled, QPalette::ButtonText);
  QString sheet = QStringLiteral(
                      "QPushButton { border: 1px solid %1; border-radius: 8px; padding: 4px 12px;"
                      " background: %2; color: %3; }")
                      .arg(border.name(), fill.name(), ink.name());
  // Guard against re-entry: setting a style sheet sends another change event.
  if (styleSheet() != sheet) setStyleSheet(sheet);
}

}  // namespace hvl::ui
