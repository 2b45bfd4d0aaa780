/*
 * Builds the fixed update panel for the case without a coordinator and turns the version constant
 * into display text. No signal is connected and no line is updated later, so the panel stays as it
 * was built.
 */
#include "app/update/ui/update_panel_slot.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/settings_widgets.h"
#include "edition_constants.h"

namespace hvl {

QString installedVersionText() {
  // Pointer and length are passed together, so the constant needs no terminating zero.
  return QString::fromUtf8(edition::applicationVersion.data(), qsizetype(edition::applicationVersion.size()));
}

QWidget* unconfiguredUpdatePanel(QWidget* parent) {
  // A parent owns the panel and deletes it with itself; with a null parent that falls to the
  // caller.
  auto* panel = new QWidget(parent);
  panel->setObjectName(QStringLiteral("updatePanel"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(settings::heading(QStringLiteral("Update Application"), panel, "updatePanelTitle"));
  column->addWidget(
      settings::bodyText(QStringLiteral("Update the HVL application independently of your plant library."), panel));
  column->addWidget(
      settings::bodyText(QStringLiteral("Installed version: ") + installedVersionText(), panel, "installedVersion"));
  column->addWidget(settings::bodyText(QStringLiteral("Release channel: Not configured"), panel, "releaseChannel"));
  column->addWidget(
      settings::bodyText(QStringLiteral("Application updates are not configured for this build."), panel));
  auto* check = new settings::StyledButton(settings::StyledButton::Look::outlined, QStringLiteral("Check for Updates"),
                                           "checkForUpdatesButton", panel);
  check->setGlyph(settings::Glyph::refresh);
  // No handler is connected to this button, so enabling it alone would not start a check.
  check->setEnabled(false);
  column->addWidget(check, 0, Qt::AlignLeft);
  return panel;
}

}  // namespace hvl
