#include "app/ui/background.h"

#include <unistd.h>

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>

namespace hvl::ui {

namespace {

QThreadPool& pool() {
  static QThreadPool* workers = [] {
    auto* p = new QThreadPool;  // lives for the process; waited on at shutdown by waitForIdle
    p->setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
    return p;
  }();
  return *workers;
}

}  // namespace

void Background::start(std::function<void()> task) { pool().start(std::move(task)); }

void Background::post(QPointer<QObject> owner, std::function<void()> call) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // The check of `owner` happens on the UI thread, where the owner is destroyed,
  // so it cannot go away between the check and the call.
  QMetaObject::invokeMethod(
      app,
      [owner, call = std::move(call)]() {
        if (owner) call();
      },
      Qt::QueuedConnection);
}

bool Background::waitForIdle(int timeoutMs) { return pool().waitForDone(timeoutMs); }

int Background::activeCount() { return pool().activeThreadCount(); }

void Background::endProcessAfter(QObject* window, int graceMs, std::function<void()> abort) {
  QObject::connect(window, &QObject::destroyed, [graceMs, abort = std::move(abort)] {
    if (abort) abort();
    if (waitForIdle(graceMs)) return;
    std::fprintf(stderr, "Hortavel: work still running at exit was cut off.\n");
    std::fflush(nullptr);
    ::_exit(0);
  });
}

}  // namespace hvl::ui
