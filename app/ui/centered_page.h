#pragma once

#include <QString>
#include <QWidget>

namespace hvl::ui {

// Lays `screen` out as a full-window notice: `appBar` on top, then `column`
// centred horizontally and vertically in a scroll area, so a long message
// scrolls instead of pushing the buttons away. The page and scroll area are
// named `name` + "Page" and `name` + "Scroll".
// The plain title bar of such a screen (`appBar`, its title `appBarTitle`);
// `filled` paints it in the palette's base colour.
QWidget* noticeAppBar(QWidget* screen, const QString& title, bool filled);

void layoutCenteredPage(QWidget* screen, QWidget* appBar, QWidget* column, const QString& name);

}  // namespace hvl::ui
