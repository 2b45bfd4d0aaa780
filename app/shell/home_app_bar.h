#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QProgressBar;
class QToolButton;

namespace hvl {

// What the app bar shows; the home screen fills it at every redraw.
struct AppBarState {
  bool backShown = false;  // the add view is shown on the Library tab
  bool auditRunning = false;
  int auditPercent = 0;
  bool researchRunning = false;
  int researchPercent = 0;
  bool researchDraftReady = false;
  bool busy = false;
  std::string username;  // empty when there is none
  bool editUnlocked = false;
};

// What the app bar's buttons do.
struct AppBarActions {
  std::function<void()> back;
  std::function<void()> reviewDraft;
  std::function<void()> logout;
  std::function<void()> lock;  // locks when Edit Mode is open, else the gate
};

// The home screen's app bar: back button, logo and title, the indicators of
// what runs, and the session controls.
class HomeAppBar : public QWidget {
  Q_OBJECT

 public:
  HomeAppBar(AppBarActions actions, QWidget* parent = nullptr);

  void display(const AppBarState& state);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // A theme change re-tints the icons.
  void changeEvent(QEvent* event) override;

 private:
  void elideTitle();
  void tintIcons();

  AppBarActions _actions;
  QToolButton* _backButton = nullptr;
  QLabel* _titleLabel = nullptr;
  QLabel* _auditIndicator = nullptr;
  QLabel* _researchIndicator = nullptr;
  QToolButton* _draftButton = nullptr;
  QProgressBar* _busyIndicator = nullptr;
  QToolButton* _logoutButton = nullptr;
  QToolButton* _lockButton = nullptr;
  bool _editUnlocked = false;
};

}  // namespace hvl
