#pragma once

#include <QWidget>

class QKeyEvent;

namespace hvl {

// "Install Application Update?": true only for Install; answered by its
// buttons only.
bool confirmWindowsInstallation(QWidget* parent);

// Shown over the home screen while an installation runs: a busy indicator
// above the one line, and no way back.
class InstallProgressPage : public QWidget {
  Q_OBJECT

 public:
  explicit InstallProgressPage(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace hvl
