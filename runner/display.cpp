/*
 * Judges from environment variables alone whether Qt can open a platform and whether its window
 * would be seen, then shows a runner message in a box or on stderr accordingly.
 */
#include "runner/display.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace hvl::runner {

namespace {

bool hasEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to an empty text counts as absent.
  return value && *value;
}

// The first platform Qt would try, without its options ("xcb:opt;wayland").
std::string requestedPlatform() {
  const char* value = std::getenv("QT_QPA_PLATFORM");
  if (!value) return {};
  std::string first(value);
  // "xcb:opt;wayland" becomes "xcb:opt" here and "xcb" below; without a separator the text stays
  // whole.
  first = first.substr(0, first.find(';'));
  return first.substr(0, first.find(':'));
}

}  // namespace

bool platformAvailable() {
  std::string platform = requestedPlatform();
  if (platform.empty()) return hasEnvironment("DISPLAY") || hasEnvironment("WAYLAND_DISPLAY");
  if (platform == "xcb") return hasEnvironment("DISPLAY");
  // A prefix test, so "wayland-egl" is covered too.
  if (platform.rfind("wayland", 0) == 0) return hasEnvironment("WAYLAND_DISPLAY");
  return true;
}

bool displayAvailable() {
  std::string platform = requestedPlatform();
  if (platform == "offscreen" || platform == "minimal" || platform == "minimalegl") return false;
  return platformAvailable();
}

void showRunnerMessage(std::string_view text) {
  const QString message = QString::fromUtf8(text.data(), qsizetype(text.size()));
  if (!displayAvailable()) {
    std::fprintf(stderr, "Hortavel: %.*s\n", int(text.size()), text.data());
    std::fflush(stderr);
    return;
  }
  // QApplication keeps references to argc and argv, so they are declared before it and outlive it.
  // Qt allows one application object at a time, so don't call this while another exists.
  int argc = 1;
  char name[] = "halvenor";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Hortavel"), message, QMessageBox::Ok);
  box.exec();
}

}  // namespace hvl::runner
