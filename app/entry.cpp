#include "app/entry.h"

#include <QLabel>
#include <QMainWindow>

extern "C" __attribute__((visibility("default"))) int hvl_app_main(void* window, int argc, const char* const* argv) {
  (void)argc;
  (void)argv;
  auto* main = static_cast<QMainWindow*>(window);
  auto* root = new QLabel(QStringLiteral("Hortavel"), main);
  root->setObjectName(QStringLiteral("rootView"));
  root->setAlignment(Qt::AlignCenter);
  main->setCentralWidget(root);
  return 0;
}
