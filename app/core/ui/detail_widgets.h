#pragma once

#include "app/ui/card.h"

namespace hvl {

// A card that acts like a button: a click, Enter or Space emits clicked()
// while it is enabled.
class TapCard : public ui::Card {
  Q_OBJECT

 public:
  explicit TapCard(QWidget* parent = nullptr);
  // What a click does, for tests and keyboard use.
  void click();
  // A flat card draws no panel, only a tint under the pointer: a list row.
  void setFlat(bool flat);

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _pressed = false;
  bool _flat = false;
};

}  // namespace hvl
