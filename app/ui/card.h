#pragma once

#include <QFrame>
#include <QVBoxLayout>

namespace hvl::ui {

// A raised panel with rounded corners that groups related content.
class Card : public QFrame {
  Q_OBJECT

 public:
  explicit Card(QWidget* parent = nullptr);
  QVBoxLayout* contentLayout() const { return _layout; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* _layout;
};

}  // namespace hvl::ui
