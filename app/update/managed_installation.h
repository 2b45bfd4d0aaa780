#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/application_release_verifier.h"
#include "app/update/managed_evidence.h"
#include "app/update/update_endpoints.h"
#include "app/update/update_handoff.h"

namespace hvl {

class ApplicationUpdateCoordinator;
class PlantStorage;

enum class ShutdownState {
  idle,
  preparing,
  quiescing,
  closingLibrary,
  releasingUpdater,
  awaitingExit,
  completed,
  rejected,
  restartRequired
};

// The value's name as the home screen's notice shows it.
std::string_view shutdownStateName(ShutdownState state);

// The ordered shutdown of one installation attempt. Steps run in order on the
// caller's thread; a failed step is turned into `rejected` (everything undone)
// or `restartRequired` (the library close or the release began, or undoing
// failed), never passed on.
class UpdateShutdown {
 public:
  struct Steps {
    std::function<bool()> authorized;
    std::function<void()> verifyEvidence;
    std::function<void()> prepareHandoff;
    std::function<bool()> reserveLibrary;
    std::function<void()> closeLibrary;
    std::function<void()> releaseUpdater;
    std::function<void()> cancelHandoff;
    std::function<void()> releaseReservation;
    std::function<void()> exitApplication;
  };

  explicit UpdateShutdown(Steps steps) : _steps(std::move(steps)) {}

  // Throws StateError "Shutdown operation is unavailable." when it runs or ran
  // into a terminal state; otherwise answers the final state.
  ShutdownState begin();

  ShutdownState state() const { return _state; }
  bool running() const { return _running; }
  bool terminal() const { return _terminal; }
  // The step failure that ended the last `begin`, or none.
  std::exception_ptr failure() const { return _failure; }
  // Called with every state published, after the field changed.
  std::function<void(ShutdownState)> onState;

 private:
  void _publish(ShutdownState state);
  void _requireAuthorization() const;

  Steps _steps;
  ShutdownState _state = ShutdownState::idle;
  bool _running = false;
  bool _terminal = false;
  std::exception_ptr _failure;
};

// What the shutdown asks of the handoff to the outside installer executable.
struct InstallHandoff {
  std::function<void(const std::function<bool()>& authorized)> prepare;
  std::function<void(const std::function<bool()>& libraryClosed, const std::function<bool()>& authorized)> release;
  std::function<void()> cancel;
  std::function<bool()> released;
};

// The handoff to the outside installer executable in `root`, with the
// installer folder beside it.
std::shared_ptr<InstallHandoff> configuredInstallHandoff(const UpdateOwnership& root);

// One installation attempt over the session's coordinator and the open
// library. `install` runs on a worker: every read of the coordinator and of
// the idle gate goes through `onOwner`, which runs the call on the
// coordinator's thread and waits for it, so each answer is one consistent
// snapshot.
class ManagedInstallation {
 public:
  using Predicate = std::function<bool()>;
  using TransitionFetch = std::function<TransitionEvidence(const Predicate& authorized)>;

  struct Setup {
    std::shared_ptr<ApplicationUpdateCoordinator> coordinator;
    PlantStorage* storage = nullptr;
    std::optional<ApplicationReleaseVerifier> verifier;
    std::optional<UpdateOwnership> root;
    Predicate isInstallationIdle;
    // Fetches and stages the transition evidence (the authorization is the
    // attempt's own); `fetchTransition` was taken from the coordinator on its
    // thread before the attempt left it.
    std::function<void(const UpdateHandoff& prepared, const UpdateOwnership& root, const Predicate& authorized,
                       const TransitionFetch& fetchTransition)>
        stageEvidence;
    std::function<void()> exitApplication;
    std::function<std::shared_ptr<InstallHandoff>(const UpdateOwnership& root)> makeHandoff;
    // Default: calls at once (tests and single-threaded use).
    std::function<void(const std::function<void()>& call)> onOwner;
  };

  explicit ManagedInstallation(Setup setup);

  bool canInstall() const;
  // Answers `rejected` at once when canInstall is false; a failure of the
  // shutdown's own bookkeeping is passed on with `running` cleared. A
  // rejection's reason is handed to the coordinator, so the panel can say it.
  ShutdownState install();

  bool running() const { return _running; }
  bool terminal() const { return _terminal; }
  // Listens to the shutdown's states (set before install).
  std::function<void(ShutdownState)> onState;

  // The production staging: the coordinator's transition evidence into
  // publisher-evidence, then the prepared evidence into the root.
  static std::function<void(const UpdateHandoff&, const UpdateOwnership&, const Predicate&, const TransitionFetch&)>
  coordinatorStaging(std::shared_ptr<ApplicationUpdateCoordinator> coordinator);

 private:
  bool _owned(const std::function<bool()>& read) const;
  void _refuse(std::string reason) const;
  bool _canInstallHere() const;

  Setup _setup;
  bool _running = false;
  bool _terminal = false;
};

}  // namespace hvl
