#pragma once

#include <QString>
#include <QWidget>

namespace hvl::ui {

// Lays `screen` out as a full-window notice: `appBar` on top, then `column`
// centred horizontally and vertically in a scroll area, so a long message
// scrolls instead of pushing the buttons away. The page and scroll area are
// named `name` + "Page" and `name` + "Scroll".
void layoutCenteredPage(QWidget* screen, QWidget* appBar, QWidget* column, const QString& name);

}  // namespace hvl::ui
