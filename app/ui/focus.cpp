/*
 * Decides where keyboard focus goes inside a window. FocusKeeper filters the events of the whole
 * application, notes Tab presses, and when focus enters its bar without the user's choice, hands
 * it to focusFirstControl for the content page.
 */
#include "app/ui/focus.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QWidget>

namespace hvl::ui {

void focusFirstControl(QWidget* page) {
  if (!page || !page->isVisible()) return;
  // The focus chain is the window's reading order.
  for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain()) {
    // The chain is a ring through the whole window, so it also passes widgets outside the page.
    if (!page->isAncestorOf(w)) continue;
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) {
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  page->setFocus(Qt::OtherFocusReason);
}

FocusKeeper::FocusKeeper(QWidget* bar, std::function<QWidget*()> content)
    : QObject(bar), _bar(bar), _content(std::move(content)) {
  qApp->installEventFilter(this);
}

FocusKeeper::~FocusKeeper() { qApp->removeEventFilter(this); }

bool FocusKeeper::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress: {
      const int key = static_cast<QKeyEvent*>(event)->key();
      // Qt moves focus inside the delivery of the key press itself.
      if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && !_tabbing) {
        _tabbing = true;
        QMetaObject::invokeMethod(
            this, [this] { _tabbing = false; }, Qt::QueuedConnection);
      }
      break;
    }
    case QEvent::FocusIn: {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (!_bar || !widget || !_bar->isAncestorOf(widget)) break;
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      // Qt also reports a Tab reason when a focused widget hides, so that reason counts only
      // during a real key press.
      const bool chosen = reason == Qt::MouseFocusReason || reason == Qt::ShortcutFocusReason ||
                          ((reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && _tabbing);
      if (chosen) break;
      QWidget* content = _content ? _content() : nullptr;
      if (!content || !content->isVisible()) break;
      // This re-enters the filter for the new widget, which passes because it lies outside the
      // bar.
      focusFirstControl(content);
      return QApplication::focusWidget() != widget;  // the bar never sees focus it did not keep
    }
    default:
      break;
  }
  return false;
}

}  // namespace hvl::ui
