#pragma once

#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

namespace hvl::ui {

// A titled section whose content folds away under its header.
class CollapsibleSection : public QWidget {
  Q_OBJECT

 public:
  explicit CollapsibleSection(const QString& title, QWidget* parent = nullptr, bool expanded = false);

  // The layout the section's content goes into.
  QVBoxLayout* contentLayout() const { return _contentLayout; }
  QWidget* content() const { return _content; }
  QToolButton* header() const { return _header; }

  bool isExpanded() const { return _header->isChecked(); }
  void setExpanded(bool expanded);
  void setTitle(const QString& title);

 signals:
  void expandedChanged(bool expanded);

 private:
  QToolButton* _header;
  QWidget* _content;
  QVBoxLayout* _contentLayout;
};

}  // namespace hvl::ui
