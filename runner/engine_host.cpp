#include "runner/engine_host.h"

#include <dlfcn.h>

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QTimer>
#include <cstdio>

#include "app/entry.h"
#include "runner/display.h"
#include "runner/engine_window.h"

namespace hvl::runner {

namespace {

void diagnostic(const std::string& line) {
  std::fprintf(stderr, "Hortavel: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

int runEngineHost(const std::string& executable, const std::vector<std::string>& arguments) {
  const std::string folder = executable.substr(0, executable.find_last_of('/'));
  // Qt aborts the process when it cannot open its platform; answer 1 instead.
  if (!platformAvailable()) {
    diagnostic("no display is available for the window.");
    return 1;
  }

  // Qt sees only the program name: the arguments belong to the application and
  // must not change the engine (-platform, -style, -reverse, ...).
  std::string programName = executable;
  int qtArgc = 1;
  char* qtArgv[] = {programName.data(), nullptr};
  QApplication application(qtArgc, qtArgv);
  QApplication::setApplicationName(QStringLiteral("Hortavel"));
  // Only the runner's window ends the loop, as a closed dialog must not.
  QApplication::setQuitOnLastWindowClosed(false);

  const std::string library = folder + "/data/app.so";
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    diagnostic("cannot load " + library + ": " + ::dlerror());
    return 1;
  }
  // Never unloaded: the application's widgets and statics outlive the loop.
  auto entry = reinterpret_cast<HvlAppMain>(::dlsym(handle, "hvl_app_main"));
  if (!entry) {
    diagnostic(library + " has no hvl_app_main.");
    return 1;
  }

  EngineWindow window;
  const QString icon = QString::fromStdString(folder + "/data/assets/branding/app_icon.png");
  if (QFileInfo(icon).isFile()) window.setWindowIcon(QIcon(icon));
  window.setQuitWhenClosed(true);

  std::vector<const char*> argv;
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  int code = 1;
  try {
    code = entry(&window, int(arguments.size()), argv.data());
  } catch (...) {
    diagnostic("the application failed to start.");
    return 1;
  }
  if (code != 0) return code;
  if (window.wasClosed()) return 0;

  // Shown once the loop has drawn the application's first content.
  QTimer::singleShot(0, &window, [&window] {
    if (!window.wasClosed()) window.show();
  });
  return application.exec();
}

}  // namespace hvl::runner
