#pragma once

#include <QLayout>
#include <QList>

namespace hvl {

// Lays its items out left to right and wraps to a new row when the width runs
// out (the trait chips).
class EditorFlowLayout : public QLayout {
 public:
  explicit EditorFlowLayout(QWidget* parent = nullptr, int spacing = 6);
  ~EditorFlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return int(_items.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override { return minimumSize(); }
  void setGeometry(const QRect& rect) override;

 private:
  int arrange(const QRect& rect, bool apply) const;
  QList<QLayoutItem*> _items;
  int _gap;
};

}  // namespace hvl
