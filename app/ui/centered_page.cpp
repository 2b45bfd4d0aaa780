#include "app/ui/centered_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace hvl::ui {

void layoutCenteredPage(QWidget* screen, QWidget* appBar, QWidget* column, const QString& name) {
  auto* page = new QWidget;
  page->setObjectName(name + QStringLiteral("Page"));
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(24, 24, 24, 24);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(column, 100);
  row->addStretch(1);
  pageLayout->addStretch(1);
  pageLayout->addLayout(row);
  pageLayout->addStretch(1);

  auto* scroll = new QScrollArea(screen);
  scroll->setObjectName(name + QStringLiteral("Scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(page);

  auto* layout = new QVBoxLayout(screen);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(appBar);
  layout->addWidget(scroll, 1);
}

}  // namespace hvl::ui
