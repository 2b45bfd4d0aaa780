#include "app/entry.h"

#include <QMainWindow>

#include <string>
#include <vector>

#include "app/shell/startup_road.h"
#include "app/ui/background.h"

extern "C" __attribute__((visibility("default"))) int hvl_app_main(void* window, int argc, const char* const* argv) {
  auto* main = static_cast<QMainWindow*>(window);
  // The window's end releases the application. Work still running on a
  // worker uses the library, which is closed when the process ends: it is
  // waited for here, once the screens are gone and can take no result.
  QObject::connect(main, &QObject::destroyed, [] { hvl::ui::Background::waitForIdle(-1); });
  std::vector<std::string> args(argv, argv + argc);
  hvl::runStartupRoad(*main, args);
  return 0;
}
