// Stand-in for the application library in the runner's tests. Driven by
//   HVL_RUNNER_FIXTURE_OUT   file that receives one line per observation
//   HVL_RUNNER_FIXTURE_MODE  close (default): close the window once shown,
//                            with a second top-level window still open;
//                            hold: keep running until <OUT>.stop exists;
//                            refuse: return 7 from the entry.
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/entry.h"

namespace {

std::string outPath() {
  const char* out = std::getenv("HVL_RUNNER_FIXTURE_OUT");
  return out ? out : "";
}

void record(const std::string& line) {
  std::string path = outPath();
  if (path.empty()) return;
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class ShowWatcher : public QObject {
 public:
  ShowWatcher(QMainWindow* window, std::string mode) : QObject(window), _window(window), _mode(std::move(mode)) {}

  bool eventFilter(QObject* object, QEvent* event) override {
    if (object == _window && event->type() == QEvent::Show && !_seen) {
      _seen = true;
      record("shown title=" + _window->windowTitle().toStdString() + " x=" + std::to_string(_window->x()) +
             " y=" + std::to_string(_window->y()) + " w=" + std::to_string(_window->width()) +
             " h=" + std::to_string(_window->height()));
      record("scale " + std::to_string(int(_window->devicePixelRatioF() * 100)));
      if (_mode == "hold") {
        record("ready");
        auto* poll = new QTimer(_window);
        QObject::connect(poll, &QTimer::timeout, _window, [window = _window] {
          if (QFile::exists(QString::fromStdString(outPath() + ".stop"))) window->close();
        });
        poll->start(10);
      } else {
        // A second window must not keep the process alive once the main one closes.
        auto* extra = new QLabel(QStringLiteral("extra"));
        extra->show();
        QTimer::singleShot(0, _window, [window = _window] { window->close(); });
      }
    }
    return false;
  }

 private:
  QMainWindow* _window;
  std::string _mode;
  bool _seen = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int hvl_app_main(void* window, int argc, const char* const* argv) {
  auto* main = static_cast<QMainWindow*>(window);
  const char* modeValue = std::getenv("HVL_RUNNER_FIXTURE_MODE");
  std::string mode = modeValue ? modeValue : "close";
  record("argc " + std::to_string(argc));
  for (int i = 0; i < argc; ++i) record("arg " + hex(argv[i]));
  record(std::string("terminated ") + (argv[argc] == nullptr ? "1" : "0"));
  record(std::string("visible_at_entry ") + (main->isVisible() ? "1" : "0"));
  if (mode == "refuse") return 7;
  main->setCentralWidget(new QLabel(QStringLiteral("fixture"), main));
  main->installEventFilter(new ShowWatcher(main, mode));
  return 0;
}
