/*
 * Builds a row of checkable buttons, one for each segment, held in an exclusive group. A button's
 * group id is its index in _segments, and that link carries everything: a toggled or checked id
 * leads to a key, and segment() goes from a key back to its button.
 */
#include "app/ui/segmented_control.h"

#include <QHBoxLayout>

namespace hvl::ui {

SegmentedControl::SegmentedControl(const std::vector<Segment>& segments, QWidget* parent)
    : QWidget(parent), _group(new QButtonGroup(this)), _segments(segments) {
  setObjectName(QStringLiteral("segmentedControl"));
  _group->setExclusive(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (size_t i = 0; i < _segments.size(); ++i) {
    auto* button = new QToolButton(this);
    button->setObjectName(QStringLiteral("segment_") + _segments[i].key);
    button->setText(_segments[i].label);
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setFocusPolicy(Qt::StrongFocus);
    _group->addButton(button, static_cast<int>(i));
    layout->addWidget(button);
  }
  // A switch toggles two buttons, the old one off and the new one on; reporting only the latter
  // gives one signal per change.
  connect(_group, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (on && id >= 0 && static_cast<size_t>(id) < _segments.size()) emit currentChanged(_segments[id].key);
  });
}

QString SegmentedControl::current() const {
  // The id is -1 until a segment is checked, and the constructor checks none.
  int id = _group->checkedId();
  return id >= 0 ? _segments[id].key : QString();
}

void SegmentedControl::setCurrent(const QString& key) {
  // Checking the segment that is already current toggles nothing, so no signal follows.
  if (auto* button = segment(key)) button->setChecked(true);
}

QToolButton* SegmentedControl::segment(const QString& key) const {
  for (size_t i = 0; i < _segments.size(); ++i)
    if (_segments[i].key == key) return static_cast<QToolButton*>(_group->button(static_cast<int>(i)));
  return nullptr;
}

}  // namespace hvl::ui
