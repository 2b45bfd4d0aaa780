#pragma once

#include <QString>
#include <QWidget>

namespace hvl {

// The installed version, as the update panel and the About block show it.
QString installedVersionText();

// The update panel as it stands while no update coordinator is connected
// (none is in this build): what is installed, that updates are not
// configured, and a disabled check button.
QWidget* unconfiguredUpdatePanel(QWidget* parent);

}  // namespace hvl
