#pragma once

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <deque>

namespace hvl::ui {

// Marks a widget as a screen: notices and message bars attach to the nearest
// marked ancestor (else the top-level window).
void markScreen(QWidget* widget);
QWidget* screenOf(QWidget* widget);

// Messages shown one at a time in a bar along the bottom of a screen, each for
// its duration, queued after one another. The queue is a child of its screen,
// so its timer and pending messages die with the screen: nothing is shown once
// the screen is gone.
class MessageBarQueue : public QObject {
  Q_OBJECT

 public:
  // The queue of a screen, made on first use (object name "messageBarQueue").
  static MessageBarQueue* of(QWidget* screen);

  void post(const QString& text, std::chrono::milliseconds duration);

  bool isShowing() const { return _timer.isActive(); }
  QString currentText() const;
  std::chrono::milliseconds currentDuration() const { return std::chrono::milliseconds(_timer.interval()); }
  int pendingCount() const { return static_cast<int>(_pending.size()); }
  QLabel* bar() const { return _bar; }

  // Ends the current message at once (the next one, if any, follows).
  void dismissCurrent();

 signals:
  void messageShown(const QString& text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit MessageBarQueue(QWidget* screen);
  void showNext();
  void place();

  struct Message {
    QString text;
    std::chrono::milliseconds duration;
  };
  QWidget* _screen;
  QLabel* _bar;
  QTimer _timer;
  std::deque<Message> _pending;
};

}  // namespace hvl::ui
