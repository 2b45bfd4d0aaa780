/*
 * Builds a full-window notice in two steps: the caller makes the title bar, then passes it with
 * its own column to the page layout, which stacks the bar above a scroll area.
 */
#include "app/ui/centered_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QScrollArea>
#include <QVBoxLayout>

namespace hvl::ui {

QWidget* noticeAppBar(QWidget* screen, const QString& title, bool filled) {
  auto* appBar = new QFrame(screen);
  appBar->setObjectName(QStringLiteral("appBar"));
  appBar->setFrameShape(QFrame::StyledPanel);
  if (filled) {
    appBar->setAutoFillBackground(true);
    QPalette barPalette = screen->palette();
    // Only the Window role is replaced, since that is the one the automatic background fill paints
    // with.
    barPalette.setColor(QPalette::Window, screen->palette().color(QPalette::Base));
    appBar->setPalette(barPalette);
  }
  auto* barLayout = new QHBoxLayout(appBar);
  barLayout->setContentsMargins(16, 12, 16, 12);
  auto* barTitle = new QLabel(title, appBar);
  barTitle->setObjectName(QStringLiteral("appBarTitle"));
  QFont barFont = barTitle->font();
  // Scales from the label's own font, so a 10 point font becomes 13.5.
  barFont.setPointSizeF(barFont.pointSizeF() * 1.35);
  barTitle->setFont(barFont);
  barLayout->addWidget(barTitle);
  barLayout->addStretch(1);
  return appBar;
}

void layoutCenteredPage(QWidget* screen, QWidget* appBar, QWidget* column, const QString& name) {
  auto* page = new QWidget;
  page->setObjectName(name + QStringLiteral("Page"));
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(24, 24, 24, 24);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  // The column gets 100 of 102 shares until it reaches its maximum width, and the side stretches
  // take the rest: 1020 free pixels split into 10, 1000 and 10.
  row->addWidget(column, 100);
  row->addStretch(1);
  pageLayout->addStretch(1);
  pageLayout->addLayout(row);
  pageLayout->addStretch(1);

  auto* scroll = new QScrollArea(screen);
  scroll->setObjectName(name + QStringLiteral("Scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the page grow to the viewport, which gives the stretches above and below the row space to
  // centre it.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(page);

  // The screen must not have a layout yet, because Qt does not replace an existing one.
  auto* layout = new QVBoxLayout(screen);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(appBar);
  layout->addWidget(scroll, 1);
}

}  // namespace hvl::ui
