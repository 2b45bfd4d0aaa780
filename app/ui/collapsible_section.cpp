/*
 * Folds a content widget away under a header button. The header's checked state is the only record
 * of being expanded: clicks and setExpanded both change it, and its toggled signal updates the
 * arrow, the visibility and the listeners.
 */
#include "app/ui/collapsible_section.h"

namespace hvl::ui {

CollapsibleSection::CollapsibleSection(const QString& title, QWidget* parent, bool expanded)
    : QWidget(parent),
      _header(new QToolButton(this)),
      _content(new QWidget(this)),
      _contentLayout(new QVBoxLayout(_content)) {
  setObjectName(QStringLiteral("collapsibleSection"));
  _header->setObjectName(QStringLiteral("sectionHeader"));
  _header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Must precede setChecked below, which has no effect on a button that is not checkable.
  _header->setCheckable(true);
  _header->setAutoRaise(true);
  _header->setText(title);
  _content->setObjectName(QStringLiteral("sectionContent"));
  _contentLayout->setContentsMargins(16, 4, 0, 8);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(_header);
  layout->addWidget(_content);
  _header->setChecked(expanded);
  // The toggled handler is connected only afterwards, so the first state is applied by hand and
  // emits no expandedChanged.
  _header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  _content->setVisible(expanded);
  connect(_header, &QToolButton::toggled, this, [this](bool on) {
    _header->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    _content->setVisible(on);
    emit expandedChanged(on);
  });
}

// Setting the state it already has emits nothing, so listeners hear only real changes.
void CollapsibleSection::setExpanded(bool expanded) { _header->setChecked(expanded); }

void CollapsibleSection::setTitle(const QString& title) { _header->setText(title); }

}  // namespace hvl::ui
