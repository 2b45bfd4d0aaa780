#include "app/entry.h"

#include <QCoreApplication>
#include <QMainWindow>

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
  // waited for, once the screens are gone and can take no result. Work that
  // outlasts the wait ends as a crash would end it, which every step of the
  // library survives.
  hvl::ui::Background::endProcessAfter(main, kExitWaitMs, [] { hvl::net::HttpClient::abortAllForExit(); });
  std::vector<std::string> args(argv, argv + argc);
  hvl::runStartupRoad(*main, args);
  return 0;
}
