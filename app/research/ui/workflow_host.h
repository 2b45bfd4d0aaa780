#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>

#include "app/core/ui/home_shell.h"

namespace hvl {

// What the research and verification workflows both ask of the screen that
// hosts them: whether it is still shown, its notices, and the library annex.
struct WorkflowHost {
  HomeShell shell;
  QPointer<QWidget> widget;

  bool shown() const;
  // Shown only while the screen is.
  void notice(const QString& text) const;
  // StateError when the annex is redirected.
  std::filesystem::path annex() const;
};

}  // namespace hvl
