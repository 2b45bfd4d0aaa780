#pragma once

// Helpers for widget tests (header only: the support library itself has no Qt).

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace hvl::test {

// Runs the event loop until `done` holds or the time is up.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

// A small real photograph: a gradient with a lighter disc, encoded as PNG or JPG.
inline std::string photographBytes(int hue, const char* format = "PNG", QSize size = QSize(320, 240)) {
  QImage image(size, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient gradient(0, 0, size.width(), size.height());
  gradient.setColorAt(0, QColor::fromHsv(hue % 360, 150, 170));
  gradient.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 200, 70));
  p.fillRect(image.rect(), gradient);
  p.setBrush(QColor(255, 255, 255, 100));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPoint(size.width() / 2, size.height() / 2), size.height() / 3, size.height() / 3);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes.toStdString();
}

// The start of a HEIC photograph (an ISO box "ftyp" with the brand "heic"),
// which this Qt has no plugin to decode.
inline std::string heicBytes() {
  return std::string(
             "\0\0\0\x18"
             "ftypheic\0\0\0\0mif1heic",
             24) +
         std::string(200, '\x5a');
}

// The widgets Tab stops on, one press at a time from `widget` until focus comes
// back to the first stop, in its activated window. Every stop must be visible:
// focus on a hidden widget is lost to the user. Bounded, so a walk that never
// comes back still ends.
inline std::vector<QWidget*> tabStops(QWidget& widget) {
  widget.window()->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(widget.window()));
  QApplication::processEvents();  // a rebuilt part is shown on the next pass
  widget.setFocus();
  QTest::keyClick(&widget, Qt::Key_Tab);
  std::vector<QWidget*> stops;
  QWidget* first = QApplication::focusWidget();
  for (QWidget* now = first; now && stops.size() < 100;) {
    EXPECT_TRUE(now->isVisible()) << now->objectName().toStdString();
    stops.push_back(now);
    QTest::keyClick(now, Qt::Key_Tab);
    now = QApplication::focusWidget();
    if (now == first) break;
  }
  return stops;
}

// The object names of widgets, in order.
inline std::vector<std::string> objectNames(const std::vector<QWidget*>& widgets) {
  std::vector<std::string> names;
  for (const QWidget* w : widgets) names.push_back(w->objectName().toStdString());
  return names;
}

}  // namespace hvl::test
