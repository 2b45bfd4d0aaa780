#pragma once

// Helpers for widget tests (header only: the support library itself has no Qt).

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <functional>
#include <string>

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

}  // namespace hvl::test
