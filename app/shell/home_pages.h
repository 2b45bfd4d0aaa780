#pragma once

#include "app/core/ui/home_shell.h"

class QWidget;

namespace hvl {

// The pages of the Identify, Quiz and Settings tabs and the workflows, made
// in one place (home_pages.cpp) from the shell. A new tab is a class with
// its own small hooks struct, filled there from `shell`.
struct HomePages {
  QWidget* identify = nullptr;
  QWidget* quiz = nullptr;
  QWidget* settings = nullptr;
  HomeWorkflows workflows;
};
HomePages makeHomePages(const HomeShell& shell, QWidget* parent);

}  // namespace hvl
