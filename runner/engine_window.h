#pragma once

#include <QMainWindow>

namespace hvl::runner {

// The one top-level window the application draws into. It stays hidden until
// the application's first frame, and closing it ends the event loop even while
// other windows are open.
class EngineWindow : public QMainWindow {
 public:
  EngineWindow();
  void setQuitWhenClosed(bool quit) { _quitWhenClosed = quit; }
  bool wasClosed() const { return _closed; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool _quitWhenClosed = false;
  bool _closed = false;
};

}  // namespace hvl::runner
