#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/update/application_update_preference.h"

namespace hvl {

class ApplicationUpdateCoordinator;

enum class StartupUpdateOutcome { disposed, offline, disabled, failed, unconfigured, busy, alreadyAttempted, checked };

// The once-per-session start-up check.
class ApplicationUpdateStartup {
 public:
  // Runs on the coordinator's thread; `done` follows the coordinator's check,
  // or runs at once when there is nothing to check.
  void check(const std::shared_ptr<ApplicationUpdateCoordinator>& coordinator, bool online,
             std::function<void(StartupUpdateOutcome)> done);

  std::atomic<bool> attempted{false};
  std::atomic<bool> disposed{false};
  std::atomic<bool> running{false};
};

// The update session of one home screen: it connects the coordinator once an
// online session exists, runs the start-up check at most once, and is disposed
// with its screen. The coordinator is the UI thread's; the preference may be
// read from a worker.
class ApplicationUpdateSession {
 public:
  using ConnectCoordinator = std::function<std::shared_ptr<ApplicationUpdateCoordinator>()>;
  using IsOnline = std::function<bool()>;

  ApplicationUpdateSession(ConnectCoordinator connectCoordinator, IsOnline isOnline,
                           ApplicationUpdatePreference preference);
  ~ApplicationUpdateSession();
  ApplicationUpdateSession(const ApplicationUpdateSession&) = delete;
  ApplicationUpdateSession& operator=(const ApplicationUpdateSession&) = delete;

  // The connected coordinator, or none (also for a second call while one connects).
  std::shared_ptr<ApplicationUpdateCoordinator> initialize();
  // The start-up check in two halves: the preference (any thread; an outcome
  // when it already decides), then the check itself on the UI thread.
  std::optional<StartupUpdateOutcome> startupPreflight();
  void runStartupCheck(std::function<void(StartupUpdateOutcome)> done);
  // Both halves at once, on the UI thread.
  void checkAtStartup(std::function<void(StartupUpdateOutcome)> done);
  // Runs once; later calls do nothing.
  void dispose();

  // What the settings tab hands to the update panel: none until one is connected.
  std::shared_ptr<ApplicationUpdateCoordinator> coordinator() const;
  bool disposed() const { return _disposed.load(); }
  bool connecting() const { return _connecting.load(); }
  const ApplicationUpdatePreference& preference() const { return _preference; }

 private:
  ApplicationUpdatePreference _preference;
  IsOnline _isOnline;
  ConnectCoordinator _connectCoordinator;
  ApplicationUpdateStartup _startup;
  mutable std::mutex _mutex;  // guards _coordinator
  std::shared_ptr<ApplicationUpdateCoordinator> _coordinator;
  std::atomic<bool> _disposed{false};
  std::atomic<bool> _connecting{false};
};

}  // namespace hvl
