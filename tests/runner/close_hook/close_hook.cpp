// Preloaded into the real runner by the shutdown test (LD_PRELOAD): closes the
// runner's window the way a user does, once the application is idle on its
// first screen, and writes the steady-clock time of the close to
// $HVL_CLOSE_HOOK_OUT as "closed <nanoseconds>".
//
// Idle means: the window is shown, a screen is in it and no busy bar has been
// seen for 300 ms.
#include <QApplication>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long long steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QWidget* runnerWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == QStringLiteral("hvlRunnerWindow")) return widget;
  return nullptr;
}

void installCloser() {
  const char* out = std::getenv("HVL_CLOSE_HOOK_OUT");
  if (!out || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  const std::string path = out;
  auto* poll = new QTimer(QCoreApplication::instance());
  auto idleSince = std::make_shared<long long>(0);
  QObject::connect(poll, &QTimer::timeout, [poll, path, idleSince] {
    QWidget* window = runnerWindow();
    bool idle = window && window->isVisible() && window->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly) &&
                window->findChildren<QProgressBar*>().isEmpty();
    if (!idle) {
      *idleSince = 0;
      return;
    }
    if (*idleSince == 0) *idleSince = steadyNanos();
    if (steadyNanos() - *idleSince < 300'000'000LL) return;
    poll->stop();
    const long long closedAt = steadyNanos();
    window->close();
    if (FILE* file = std::fopen(path.c_str(), "w")) {
      std::fprintf(file, "closed %lld\n", closedAt);
      std::fclose(file);
    }
  });
  poll->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installCloser)
