#include "app/entry.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMainWindow>

#include <cstdio>
#include <string>
#include <vector>

#include "app/net/http_client.h"
#include "app/shell/startup_road.h"
#include "app/ui/background.h"

namespace {

// What the work still running at the window's end gets to finish in.
constexpr int kExitWaitMs = 1500;

}  // namespace

extern "C" __attribute__((visibility("default"))) int hvl_app_main(void* window, int argc, const char* const* argv) {
  auto* main = static_cast<QMainWindow*>(window);
  // Closing ends the process within two seconds whatever runs. Requests end
  // first: their work records nothing and reads as interrupted next time.
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                   [] { hvl::net::HttpClient::abortAllForExit(); });
  // The window's end releases the application. Work still running on a
  // worker uses the library, which is closed when the process ends: it is
  // waited for here, once the screens are gone and can take no result. Work
  // that outlasts the wait (a long disk step) ends as a crash would end it,
  // which every step of the library survives.
  QObject::connect(main, &QObject::destroyed, [] {
    hvl::net::HttpClient::abortAllForExit();
    if (hvl::ui::Background::waitForIdle(kExitWaitMs)) return;
    std::fprintf(stderr, "Hortavel: work still running at exit was cut off.\n");
    std::fflush(nullptr);
    ::_exit(0);
  });
  std::vector<std::string> args(argv, argv + argc);
  hvl::runStartupRoad(*main, args);
  return 0;
}
