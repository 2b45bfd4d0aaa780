#pragma once

#include <QButtonGroup>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <vector>

namespace hvl::ui {

// A row of mutually exclusive choices. Each segment has a key (what the code
// reads) and a label; its button is named "segment_" + key.
class SegmentedControl : public QWidget {
  Q_OBJECT

 public:
  struct Segment {
    QString key;
    QString label;
  };

  explicit SegmentedControl(const std::vector<Segment>& segments, QWidget* parent = nullptr);

  QString current() const;
  // Selects a segment by key; an unknown key changes nothing. Emits currentChanged.
  void setCurrent(const QString& key);
  QToolButton* segment(const QString& key) const;

 signals:
  void currentChanged(const QString& key);

 private:
  QButtonGroup* _group;
  std::vector<Segment> _segments;
};

}  // namespace hvl::ui
