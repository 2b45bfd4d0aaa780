#include "app/update/application_update_session.h"

#include <utility>

namespace hvl {

StartupUpdateOutcome ApplicationUpdateStartup::check(const std::shared_ptr<ApplicationUpdateCoordinator>& coordinator,
                                                     bool online) {
  if (disposed) return StartupUpdateOutcome::disposed;
  if (!online) return StartupUpdateOutcome::offline;
  if (!coordinator) return StartupUpdateOutcome::unconfigured;
  // No coordinator can be connected in this build (see initialize), so a held
  // one is never checked here.
  if (running) return StartupUpdateOutcome::busy;
  if (attempted) return StartupUpdateOutcome::alreadyAttempted;
  attempted = true;
  return StartupUpdateOutcome::unconfigured;
}

ApplicationUpdateSession::ApplicationUpdateSession(ConnectCoordinator connectCoordinator, IsOnline isOnline,
                                                   ApplicationUpdatePreference preference)
    : _preference(std::move(preference)),
      _isOnline(std::move(isOnline)),
      _connectCoordinator(std::move(connectCoordinator)) {}

ApplicationUpdateSession::~ApplicationUpdateSession() { dispose(); }

std::shared_ptr<ApplicationUpdateCoordinator> ApplicationUpdateSession::initialize() {
  if (_disposed || !_isOnline()) return nullptr;
  if (auto held = coordinator()) return held;
  bool expected = false;
  if (!_connecting.compare_exchange_strong(expected, true)) return nullptr;
  try {
    std::shared_ptr<ApplicationUpdateCoordinator> made = _connectCoordinator ? _connectCoordinator() : nullptr;
    if (made && !_disposed && _isOnline()) {
      // The update coordinator is not part of this build yet: nothing it
      // could be asked about its authorization, so it is not kept.
      made.reset();
    }
    _connecting = false;
    return nullptr;
  } catch (...) {
    _connecting = false;
    return nullptr;
  }
}

StartupUpdateOutcome ApplicationUpdateSession::checkAtStartup() {
  if (_disposed) return StartupUpdateOutcome::disposed;
  if (!_isOnline()) return StartupUpdateOutcome::offline;
  bool enabled = false;
  try {
    enabled = _preference.load();
  } catch (...) {
    return _disposed ? StartupUpdateOutcome::disposed : StartupUpdateOutcome::failed;
  }
  if (_disposed) return StartupUpdateOutcome::disposed;
  if (!_isOnline()) return StartupUpdateOutcome::offline;
  if (!enabled) return StartupUpdateOutcome::disabled;
  return _startup.check(coordinator(), _isOnline());
}

void ApplicationUpdateSession::dispose() {
  if (_disposed.exchange(true)) return;
  _startup.disposed = true;
  std::shared_ptr<ApplicationUpdateCoordinator> old;
  {
    std::lock_guard lock(_mutex);
    old = std::move(_coordinator);
  }
  old.reset();
}

std::shared_ptr<ApplicationUpdateCoordinator> ApplicationUpdateSession::coordinator() const {
  std::lock_guard lock(_mutex);
  return _coordinator;
}

}  // namespace hvl
