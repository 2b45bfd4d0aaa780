#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;

namespace hvl::ui {

// Gives keyboard focus to the first control of `page` that Tab would reach,
// else to the page itself. Nothing when the page is hidden.
void focusFirstControl(QWidget* page);

// Keeps keyboard focus out of `bar` unless the user put it there: a click, a
// shortcut or Tab. Focus that lands there otherwise (a focused control hid or
// disabled itself, a page closed, a dialog gave the window back) goes to
// the first control of content() instead, so a keystroke meant for the page
// never presses one of the bar's buttons.
class FocusKeeper : public QObject {
 public:
  FocusKeeper(QWidget* bar, std::function<QWidget*()> content);
  ~FocusKeeper() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> _bar;
  std::function<QWidget*()> _content;
  // A Tab or Backtab key press is being delivered.
  bool _tabbing = false;
};

}  // namespace hvl::ui
