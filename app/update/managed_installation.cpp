/*
 * Takes a prepared update through to the exit of the application. install() copies what it needs
 * on the owner's thread, wraps the library, the coordinator and the outside handoff in callbacks,
 * and gives them to UpdateShutdown, which runs them in a fixed order and undoes what can still be
 * undone. The callbacks share one `reserved` flag that records whether this attempt holds the
 * library. Once closing has begun the attempt is terminal, and the same object accepts no other.
 */
#include "app/update/managed_installation.h"

#include <map>

#include "app/base/errors.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/update/application_update_coordinator.h"
#include "app/update/configured_handoff.h"

namespace hvl {

// Without a default case a compiler can warn about a state that has no name here; the return at
// the end covers a value outside the enumeration.
std::string_view shutdownStateName(ShutdownState state) {
  switch (state) {
    case ShutdownState::idle:
      return "idle";
    case ShutdownState::preparing:
      return "preparing";
    case ShutdownState::quiescing:
      return "quiescing";
    case ShutdownState::closingLibrary:
      return "closingLibrary";
    case ShutdownState::releasingUpdater:
      return "releasingUpdater";
    case ShutdownState::awaitingExit:
      return "awaitingExit";
    case ShutdownState::completed:
      return "completed";
    case ShutdownState::rejected:
      return "rejected";
    case ShutdownState::restartRequired:
      return "restartRequired";
  }
  return "idle";
}

// ---- the ordered shutdown ----------------------------------------------------

void UpdateShutdown::_publish(ShutdownState state) {
  // Stored before the listener runs, so the state holds even if the listener throws. In the main
  // sequence such a throw is treated like a failed step.
  _state = state;
  if (onState) onState(state);
}

// Asked again between steps because permission may lapse while one runs; an unset callback counts
// as a refusal.
void UpdateShutdown::_requireAuthorization() const {
  need(_steps.authorized && _steps.authorized(), "Update authorization is unavailable.");
}

// Each flag is set before its step, so a step that throws halfway still counts as begun. A failing
// step does not throw to the caller but ends as rejected, after which begin() may be called again,
// or as restartRequired, after which it may not.
ShutdownState UpdateShutdown::begin() {
  need(!_running && !_terminal, "Shutdown operation is unavailable.");
  _running = true;
  _failure = nullptr;
  bool handoffBegun = false, reservationBegun = false, closeBegun = false, releaseBegun = false;
  try {
    _requireAuthorization();
    _publish(ShutdownState::preparing);
    _steps.verifyEvidence();
    _requireAuthorization();

    handoffBegun = true;
    _steps.prepareHandoff();
    _requireAuthorization();
    _publish(ShutdownState::quiescing);

    reservationBegun = true;
    need(_steps.reserveLibrary(), "Library operations are still active.");

    _requireAuthorization();
    // Verified a second time because staging and the handoff have run since the first check.
    _steps.verifyEvidence();
    _requireAuthorization();

    _publish(ShutdownState::closingLibrary);
    // Set before the close, so that even a close that throws keeps this object from starting over.
    _terminal = true;
    closeBegun = true;
    faultPoint("install.before-close");
    _steps.closeLibrary();
    // A refusal from here on cannot end as rejected: closeBegun is set, which leads to
    // restartRequired.
    _requireAuthorization();

    _publish(ShutdownState::releasingUpdater);
    releaseBegun = true;
    _steps.releaseUpdater();

    _publish(ShutdownState::awaitingExit);
    _steps.exitApplication();

    _publish(ShutdownState::completed);
    _running = false;
    return ShutdownState::completed;
  } catch (...) {
    // Not passed on: the outcome decides what happens next. Kept, so a
    // rejection can say why.
    _failure = std::current_exception();
  }
  try {
    bool compensationFailed = false;
    // After a release has begun no cancel is sent, even if the release threw, since it may already
    // have taken effect.
    if (handoffBegun && !releaseBegun) {
      try {
        _steps.cancelHandoff();
      } catch (...) {
        compensationFailed = true;
      }
    }
    // A reservation that was refused gets here too, as the flag precedes the call; the callback
    // decides whether there is anything to give back.
    if (reservationBegun && !closeBegun) {
      try {
        _steps.releaseReservation();
      } catch (...) {
        compensationFailed = true;
      }
    }
    // A refused reservation followed by a working cancel gives rejected; with a cancel that throws
    // it gives restartRequired, because the handoff's state is then unknown.
    if (closeBegun || releaseBegun || compensationFailed) {
      _terminal = true;
      _publish(ShutdownState::restartRequired);
    } else {
      _publish(ShutdownState::rejected);
    }
  } catch (...) {
    // The compensations catch their own errors, so what arrives here was thrown by a listener
    // during the final publish.
    _running = false;
    throw;
  }
  _running = false;
  return _state;
}

std::shared_ptr<InstallHandoff> configuredInstallHandoff(const UpdateOwnership& root) {
  HandoffSetup setup = HandoffSetup::production();
  // A root other than the fixed one (a test's) brings its installer folder beside it.
  if (root.root() != setup.approvedRoot) {
    setup.approvedRoot = root.root();
    setup.installer = root.root().parent_path() / "Installer";
  }
  // The four callbacks share this one object, so cancel and released see what prepare did, and it
  // lives as long as any of them.
  auto configured = std::make_shared<ConfiguredHandoff>(root.root(), std::move(setup));
  auto handoff = std::make_shared<InstallHandoff>();
  handoff->prepare = [configured](const std::function<bool()>& authorized) { configured->prepare(authorized); };
  handoff->release = [configured](const std::function<bool()>& closed, const std::function<bool()>& authorized) {
    configured->release(closed, authorized);
  };
  handoff->cancel = [configured] { configured->cancel(); };
  handoff->released = [configured] { return configured->released(); };
  return handoff;
}

// ---- one installation attempt -------------------------------------------------

ManagedInstallation::ManagedInstallation(Setup setup) : _setup(std::move(setup)) {
  // Without a hook the calls run directly on the caller's thread, so the other methods can use
  // onOwner without testing it.
  if (!_setup.onOwner) _setup.onOwner = [](const std::function<void()>& call) { call(); };
}

// The hook must finish the call before it returns, because `answer` and `read` are captured by
// reference.
bool ManagedInstallation::_owned(const std::function<bool()>& read) const {
  bool answer = false;
  _setup.onOwner([&] { answer = read(); });
  return answer;
}

// Reads owner-thread state, so callers go through _owned(). The pointers and hooks are tested
// first because the later terms use them.
bool ManagedInstallation::_canInstallHere() const {
  const auto& c = _setup.coordinator;
  PlantStorage* storage = _setup.storage;
  return c && storage && _setup.verifier && _setup.root && _setup.makeHandoff && _setup.stageEvidence &&
         _setup.exitApplication && c->channel() == UpdateChannel::production && !_running && !_terminal && !c->busy() &&
         c->isAuthorized() && _setup.isInstallationIdle && _setup.isInstallationIdle() && storage->databaseOpen() &&
         !storage->isSuspended() && c->preparedInstallation();
}

void ManagedInstallation::_refuse(std::string reason) const {
  if (!_setup.coordinator) return;
  _setup.onOwner([&] { _setup.coordinator->refuseInstallation(std::move(reason)); });
}

bool ManagedInstallation::canInstall() const {
  return _owned([this] { return _canInstallHere(); });
}

ShutdownState ManagedInstallation::install() {
  std::shared_ptr<UpdateHandoff> prepared;
  ApplicationVersion installedVersion;
  TransitionFetch fetchTransition;
  // Check and copies share one owner call, so `prepared` is the very update the check saw.
  const bool allowed = _owned([&] {
    if (!_canInstallHere()) return false;
    prepared = _setup.coordinator->preparedInstallation();
    installedVersion = _setup.coordinator->installedVersion();
    // The coordinator's release is owner-thread state: the worker gets a copy.
    fetchTransition = _setup.coordinator->transitionEvidenceFetch();
    return true;
  });
  if (!allowed) {
    _refuse("Windows installation is unavailable.");
    return ShutdownState::rejected;
  }

  const UpdateOwnership root = *_setup.root;
  const ApplicationReleaseVerifier verifier = *_setup.verifier;
  PlantStorage& storage = *_setup.storage;
  std::shared_ptr<InstallHandoff> handoff = _setup.makeHandoff(root);
  // Set only after makeHandoff has returned, so a throw there does not leave the object marked as
  // running.
  _running = true;
  // Captured by reference in several steps, which holds because `shutdown` does not outlive this
  // call.
  bool reserved = false;

  auto coordinator = _setup.coordinator;
  // The coordinator must still hold the same object: a replacement, even with equal content, is
  // another pointer and ends the attempt.
  Predicate authorized = [this, coordinator, prepared] {
    return _owned([&] { return coordinator->isAuthorized() && coordinator->preparedInstallation() == prepared; });
  };
  Predicate idle = [this] { return _owned([this] { return _setup.isInstallationIdle(); }); };

  UpdateShutdown::Steps steps;
  steps.authorized = authorized;
  steps.verifyEvidence = [prepared, installedVersion, verifier] {
    prepared->verifyEvidence(installedVersion, verifier);
  };
  steps.prepareHandoff = [this, authorized, prepared, root, handoff, fetchTransition] {
    need(authorized(), "Installation authorization expired.");
    _setup.stageEvidence(*prepared, root, authorized, fetchTransition);
    handoff->prepare(authorized);
  };
  steps.reserveLibrary = [idle, authorized, &reserved, &storage] {
    // A false here reaches begin() as the same refusal as a failed reservation, and `reserved`
    // stays false.
    if (!idle() || !authorized()) return false;
    reserved = storage.reserveApplicationUpdate();
    return reserved;
  };
  steps.closeLibrary = [&reserved, &storage, authorized] {
    need(reserved && storage.isUpdateReserved() && authorized(), "Library reservation unavailable.");
    storage.closeForApplicationUpdate();
  };
  steps.releaseUpdater = [&reserved, &storage, authorized, handoff] {
    handoff->release(
        [&reserved, &storage] { return reserved && storage.isUpdateReserved() && !storage.databaseOpen(); },
        authorized);
  };
  steps.cancelHandoff = [handoff] { handoff->cancel(); };
  steps.releaseReservation = [&reserved, &storage] {
    // Does nothing after a refused reservation or once the database is closed.
    if (reserved && storage.databaseOpen()) {
      storage.cancelApplicationUpdateReservation();
      reserved = false;
    }
  };
  steps.exitApplication = _setup.exitApplication;

  UpdateShutdown shutdown(std::move(steps));
  shutdown.onState = onState;
  try {
    const ShutdownState state = shutdown.begin();
    // One sign is enough. A rejected run with nothing released and the database still open stays
    // repeatable.
    _terminal = _terminal || state == ShutdownState::completed || state == ShutdownState::restartRequired ||
                (handoff->released && handoff->released()) || !storage.databaseOpen();
    _running = false;
    // Only a rejection is reported to the coordinator, with the failure kept by begin() as its
    // reason.
    if (state == ShutdownState::rejected)
      _refuse(shutdown.failure() ? failureMessage(shutdown.failure()) : "Windows installation is unavailable.");
    return state;
  } catch (...) {
    _terminal = _terminal || shutdown.terminal() || !storage.databaseOpen();
    _running = false;
    throw;
  }
}

std::function<void(const UpdateHandoff&, const UpdateOwnership&, const ManagedInstallation::Predicate&,
                   const ManagedInstallation::TransitionFetch&)>
ManagedInstallation::coordinatorStaging(std::shared_ptr<ApplicationUpdateCoordinator>) {
  // The fetch comes first, so a failed download leaves the earlier files untouched. The sweep must
  // precede retrieval, which refuses existing names; its answer is not needed, because whatever it
  // left behind is caught by those same checks.
  return [](const UpdateHandoff& prepared, const UpdateOwnership& root, const Predicate& authorized,
            const TransitionFetch& fetchTransition) {
    // The fetch is a network read over copies, so it runs here rather than
    // holding up the owner's thread.
    const TransitionEvidence evidence = fetchTransition(authorized);
    // What an abandoned earlier attempt left would refuse this one.
    ManagedEvidence::sweepAbandonedAttempt(root, platform::absoluteNormal(root.root()).parent_path() / "Installer");
    std::map<std::string, std::string> files(evidence.begin(), evidence.end());
    ManagedEvidence::retrievePublisherEvidence(files, root, authorized);
    ManagedEvidence::stage(prepared, root, authorized);
  };
}

}  // namespace hvl
