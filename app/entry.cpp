#include "app/entry.h"

#include <QMainWindow>

#include <string>
#include <vector>

#include "app/core/ui/startup_road.h"

extern "C" __attribute__((visibility("default"))) int hvl_app_main(void* window, int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  hvl::runStartupRoad(*static_cast<QMainWindow*>(window), args);
  return 0;
}
