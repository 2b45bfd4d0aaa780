#pragma once

#include <QPushButton>

namespace hvl::ui {

// A small rounded button: a label, or a filter that is on or off when checkable.
class Chip : public QPushButton {
  Q_OBJECT

 public:
  explicit Chip(const QString& text, QWidget* parent = nullptr, bool selectable = true);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
};

}  // namespace hvl::ui
