#include <QLabel>

#include "app/core/ui/home_shell.h"

namespace hvl {

namespace {

// Stands in for a tab whose page is not built yet.
QWidget* placeholder(const char* objectName, const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromLatin1(objectName));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

// Each tab page: a class of its subsystem's ui folder, made here with its own
// hooks struct filled from `shell` (e.g. `new SettingsTab(settingsHooks(shell), parent)`).
// The page keeps the object names "identifyTab", "quizTab" and "settingsTab".
HomePages makeHomePages(const HomeShell& shell, QWidget* parent) {
  (void)shell;
  HomePages pages;
  pages.identify = placeholder("identifyTab", "Identify", parent);
  pages.quiz = placeholder("quizTab", "Quiz", parent);
  pages.settings = placeholder("settingsTab", "Settings", parent);
  return pages;
}

}  // namespace hvl
