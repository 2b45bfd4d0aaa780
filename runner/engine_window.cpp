#include "runner/engine_window.h"

#include <QCloseEvent>
#include <QCoreApplication>

namespace hvl::runner {

EngineWindow::EngineWindow() {
  setObjectName(QStringLiteral("hvlRunnerWindow"));
  setWindowTitle(QStringLiteral("Hortavel"));
  // Logical pixels: Qt scales them by the screen's device pixel ratio.
  move(10, 10);
  resize(1280, 720);
}

void EngineWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (!event->isAccepted()) return;
  _closed = true;
  if (_quitWhenClosed) QCoreApplication::quit();
}

}  // namespace hvl::runner
