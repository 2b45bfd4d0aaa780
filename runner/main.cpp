#include <dlfcn.h>

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <cstdio>
#include <string>
#include <vector>

#include "app/entry.h"

namespace {

std::string installationFolder(const char* argv0) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, size_t(n)) : std::string(argv0);
  return exe.substr(0, exe.find_last_of('/'));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Hortavel"));
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Hortavel"));
  window.setGeometry(10, 10, 1280, 720);

  const std::string library = installationFolder(argv[0]) + "/data/app.so";
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "Hortavel: cannot load %s: %s\n", library.c_str(), ::dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<HvlAppMain>(::dlsym(handle, "hvl_app_main"));
  if (!entry) {
    std::fprintf(stderr, "Hortavel: %s has no entry\n", library.c_str());
    return 1;
  }
  std::vector<const char*> args(argv + 1, argv + argc);
  args.push_back(nullptr);
  int code = entry(&window, argc - 1, args.data());
  if (code != 0) return code;
  window.show();
  return application.exec();
}
