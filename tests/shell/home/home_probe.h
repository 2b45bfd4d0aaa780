#pragma once

#include <QTimer>

#include "app/core/ui/add_view_launch.h"
#include "app/shell/home.h"
#include "app/shell/home_gates.h"

namespace hvl {

// Test access to the home screen's state that no widget shows: the gates'
// flags, the shared flags, the lists and the workflows' entry points.
class HomeProbe {
 public:
  explicit HomeProbe(Home& home) : _home(home) {}

  SessionGates& gates() { return *_home._gates; }
  const HomeShell& shell() { return _home._shell; }
  EntryLaunch& launch() { return *_home._launch; }
  HomeWorkflows& workflows() { return _home._workflows; }
  const std::vector<Plant>& plants() { return *_home._plants; }
  const std::map<std::string, Photo>& thumbnails() { return _home._thumbnails; }
  const HomeFlags& flags() { return _home._flags; }
  void setSessionCheckInProgress(bool running) { _home._gates->_sessionCheckInProgress = running; }
  // Sets flags as a workflow does, through the shell.
  void changeFlags(const std::function<void(HomeFlags&)>& change) { _home.changeFlags(change); }
  void applicationStateChanged(Qt::ApplicationState state) { _home.onApplicationStateChanged(state); }
  std::shared_ptr<ApplicationUpdateSession> updates() { return _home._applicationUpdates; }
  void installWindowsApplication(std::function<void(ApplicationUpdateSession&)> installation,
                                 std::function<void()> done = {}) {
    _home._installWindowsApplication(std::move(installation), std::move(done));
  }
  bool installationIdle() const { return _home._windowsInstallationIdle(); }
  // The running window's timer, found by its name.
  QTimer* editTimer() { return _home.findChild<QTimer*>(QStringLiteral("editTimer")); }

 private:
  Home& _home;
};

}  // namespace hvl
