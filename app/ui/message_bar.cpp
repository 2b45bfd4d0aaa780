/*
 * Shows text messages one after another in a label along the bottom of a screen widget. post()
 * queues a message and starts the queue if it is idle; showNext() displays the front entry and
 * starts a single-shot timer, whose timeout hides the bar and calls showNext() again. The running
 * timer is the mark that a message is showing, so post(), currentText() and dismissCurrent() test
 * it rather than the label.
 */
#include "app/ui/message_bar.h"

#include <QEvent>

namespace hvl::ui {

namespace {
constexpr const char* kScreenProperty = "hvlScreen";
}

void markScreen(QWidget* widget) { widget->setProperty(kScreenProperty, true); }

QWidget* screenOf(QWidget* widget) {
  // The walk starts at the widget itself, so a marked widget is its own screen.
  for (QWidget* w = widget; w; w = w->parentWidget())
    if (w->property(kScreenProperty).toBool()) return w;
  return widget ? widget->window() : nullptr;
}

MessageBarQueue* MessageBarQueue::of(QWidget* screen) {
  // Direct children only, so that the queue of a screen nested inside this one is not taken for
  // its own.
  if (auto* existing =
          screen->findChild<MessageBarQueue*>(QStringLiteral("messageBarQueue"), Qt::FindDirectChildrenOnly))
    return existing;
  return new MessageBarQueue(screen);
}

MessageBarQueue::MessageBarQueue(QWidget* screen) : QObject(screen), _screen(screen), _bar(new QLabel(screen)) {
  setObjectName(QStringLiteral("messageBarQueue"));
  _bar->setObjectName(QStringLiteral("messageBar"));
  _bar->setWordWrap(true);
  _bar->setAutoFillBackground(true);
  _bar->setMargin(12);
  _bar->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  // Inverse surface, as message bars usually are.
  QPalette p = _bar->palette();
  p.setColor(QPalette::Window, screen->palette().color(QPalette::WindowText));
  p.setColor(QPalette::WindowText, screen->palette().color(QPalette::Window));
  _bar->setPalette(p);
  _bar->hide();
  _timer.setSingleShot(true);
  connect(&_timer, &QTimer::timeout, this, [this] {
    _bar->hide();
    showNext();
  });
  screen->installEventFilter(this);
}

void MessageBarQueue::post(const QString& text, std::chrono::milliseconds duration) {
  _pending.push_back({text, duration});
  if (!_timer.isActive()) showNext();
}

QString MessageBarQueue::currentText() const { return _timer.isActive() ? _bar->text() : QString(); }

void MessageBarQueue::dismissCurrent() {
  if (!_timer.isActive()) return;
  // Stopped before showNext(), which returns early on an empty queue and would otherwise leave the
  // timer running with nothing shown.
  _timer.stop();
  _bar->hide();
  showNext();
}

void MessageBarQueue::showNext() {
  if (_pending.empty()) return;
  Message next = std::move(_pending.front());
  _pending.pop_front();
  _bar->setText(next.text);
  _bar->setAccessibleName(next.text);
  place();
  _bar->show();
  _bar->raise();
  _timer.start(next.duration);
  emit messageShown(next.text);
}

void MessageBarQueue::place() {
  const int margin = 8;
  int width = std::max(0, _screen->width() - 2 * margin);
  int height = _bar->heightForWidth(width);
  if (height <= 0) height = _bar->sizeHint().height();
  // A 400 by 600 screen and a 40 high text give a bar 384 wide at (8, 552).
  _bar->setGeometry(margin, std::max(0, _screen->height() - height - margin), width, height);
}

bool MessageBarQueue::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _screen && event->type() == QEvent::Resize && !_bar->isHidden()) place();
  return QObject::eventFilter(watched, event);
}

}  // namespace hvl::ui
