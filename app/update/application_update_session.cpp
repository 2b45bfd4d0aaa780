/*
 * Decides whether the start-up update check may run, and holds the coordinator it runs on.
 * initialize() connects and stores the coordinator, startupPreflight() reads the preference, and
 * runStartupCheck() passes whatever coordinator is stored to ApplicationUpdateStartup::check(), so
 * without an earlier successful initialize() the outcome is unconfigured. Atomic flags carry the
 * session's state, and the mutex covers just the coordinator pointer. Disposal and the online
 * state are tested again after slow steps, because either can change meanwhile.
 */
#include "app/update/application_update_session.h"

#include <utility>

#include "app/update/application_update_coordinator.h"

namespace hvl {

void ApplicationUpdateStartup::check(const std::shared_ptr<ApplicationUpdateCoordinator>& coordinator, bool online,
                                     std::function<void(StartupUpdateOutcome)> done) {
  if (disposed) return done(StartupUpdateOutcome::disposed);
  if (!online) return done(StartupUpdateOutcome::offline);
  if (!coordinator) return done(StartupUpdateOutcome::unconfigured);
  if (!coordinator->isAuthorized()) return done(StartupUpdateOutcome::offline);
  if (running || coordinator->busy()) return done(StartupUpdateOutcome::busy);
  if (attempted) return done(StartupUpdateOutcome::alreadyAttempted);
  // Set before the call, so a check that fails still uses up the attempt. The returns above leave
  // it unset, so a start that was offline can be tried again later.
  attempted = true;
  running = true;
  try {
    coordinator->checkForUpdates([this, coordinator, done] {
      running = false;
      // The session may have ended or lost its authorization while the check ran; that outranks
      // the coordinator's own result.
      if (disposed) return done(StartupUpdateOutcome::disposed);
      if (!coordinator->isAuthorized()) return done(StartupUpdateOutcome::offline);
      done(coordinator->state() == ApplicationUpdateState::failed ? StartupUpdateOutcome::failed
                                                                  : StartupUpdateOutcome::checked);
    });
  } catch (...) {
    running = false;
    done(disposed ? StartupUpdateOutcome::disposed : StartupUpdateOutcome::failed);
  }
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
  // A second caller gets nullptr at once instead of waiting or making a second coordinator. Each
  // exit below must clear the flag, or no later call could connect.
  if (!_connecting.compare_exchange_strong(expected, true)) return nullptr;
  try {
    std::shared_ptr<ApplicationUpdateCoordinator> made = _connectCoordinator ? _connectCoordinator() : nullptr;
    if (!made) {
      _connecting = false;
      return nullptr;
    }
    // One made too late (the screen went, the session ended) is not kept.
    if (_disposed || !_isOnline() || !made->isAuthorized()) {
      // It was never stored, so the session's own dispose() would not reach it.
      made->dispose();
      _connecting = false;
      return nullptr;
    }
    {
      std::lock_guard lock(_mutex);
      _coordinator = made;
    }
    _connecting = false;
    return made;
  } catch (...) {
    _connecting = false;
    return nullptr;
  }
}

std::optional<StartupUpdateOutcome> ApplicationUpdateSession::startupPreflight() {
  if (_disposed) return StartupUpdateOutcome::disposed;
  if (!_isOnline()) return StartupUpdateOutcome::offline;
  bool enabled = false;
  try {
    enabled = _preference.load();
  } catch (...) {
    return _disposed ? StartupUpdateOutcome::disposed : StartupUpdateOutcome::failed;
  }
  // Reading the preference can take time, so both conditions are tested again before its value
  // counts.
  if (_disposed) return StartupUpdateOutcome::disposed;
  if (!_isOnline()) return StartupUpdateOutcome::offline;
  if (!enabled) return StartupUpdateOutcome::disabled;
  return std::nullopt;
}

void ApplicationUpdateSession::runStartupCheck(std::function<void(StartupUpdateOutcome)> done) {
  _startup.check(coordinator(), _isOnline(), std::move(done));
}

void ApplicationUpdateSession::checkAtStartup(std::function<void(StartupUpdateOutcome)> done) {
  if (auto decided = startupPreflight()) return done(*decided);
  runStartupCheck(std::move(done));
}

void ApplicationUpdateSession::dispose() {
  if (_disposed.exchange(true)) return;
  _startup.disposed = true;
  std::shared_ptr<ApplicationUpdateCoordinator> old;
  {
    // The pointer is moved out under the lock but disposed after it, so a dispose that calls back
    // into coordinator() cannot deadlock on this mutex.
    std::lock_guard lock(_mutex);
    old = std::move(_coordinator);
  }
  if (old) old->dispose();
}

std::shared_ptr<ApplicationUpdateCoordinator> ApplicationUpdateSession::coordinator() const {
  std::lock_guard lock(_mutex);
  return _coordinator;
}

}  // namespace hvl
