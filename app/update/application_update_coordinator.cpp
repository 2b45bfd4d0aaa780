/*
 * Runs the application update from check through download to a prepared installer, one operation
 * at a time. Each operation sets _busy, hands slow work to _executor.run and changes state in the
 * completion callback, where listeners are told. Check, download and prepare also take a new
 * _generation, which dispose advances so that late completions are recognised as stale. A download
 * sits in _pendingPackage until checked, then moves to _downloadedPackage. Cancellation and
 * authorization are tested again after each slow step, because either can change while it runs.
 */
#include "app/update/application_update_coordinator.h"

#include <mutex>
#include <utility>

#include "app/platform/fs.h"

namespace hvl {

namespace {

constexpr const char* kExpired = "Online authorization expired.";

}  // namespace

// The switch has no default, so a compiler can warn when a new state lacks a line; the empty text
// is reached only by a value outside the enum.
std::string_view statusLine(ApplicationUpdateState state) {
  switch (state) {
    case ApplicationUpdateState::idle:
      return "Ready to check for application updates.";
    case ApplicationUpdateState::checking:
      return "Checking for application updates...";
    case ApplicationUpdateState::upToDate:
      return "Your application is up to date.";
    case ApplicationUpdateState::updateAvailable:
      return "An application update is available.";
    case ApplicationUpdateState::downloading:
      return "Downloading and verifying update...";
    case ApplicationUpdateState::downloaded:
      return "Update package downloaded and verified.";
    case ApplicationUpdateState::cancelled:
      return "Update operation cancelled.";
    case ApplicationUpdateState::unavailable:
      return "Application updates are currently unavailable.";
    case ApplicationUpdateState::failed:
      return "Application update failed.";
  }
  return "";
}

// Runs everything in place: run returns only after work and done have both finished, and post
// calls at once.
UpdateExecutor UpdateExecutor::immediate() {
  return {[](std::function<void()> work, std::function<void(std::exception_ptr)> done) {
            std::exception_ptr error;
            try {
              work();
            } catch (...) {
              error = std::current_exception();
            }
            // Called outside the try block, so an exception thrown by done goes to the caller and
            // is not mistaken for a failure of the work.
            done(error);
          },
          [](std::function<void()> call) { call(); }};
}

ApplicationUpdateCoordinator::ApplicationUpdateCoordinator(ApplicationVersion installedVersion, UpdateChannel channel,
                                                           Callbacks callbacks, Predicate isAuthorized,
                                                           UpdateExecutor executor)
    : _installedVersion(installedVersion),
      _channel(channel),
      _callbacks(std::move(callbacks)),
      _isAuthorized(std::move(isAuthorized)),
      _executor(std::move(executor)) {}

// Builds the real callbacks around one shared Wiring object. Each callback that needs it holds a
// shared pointer, so it lives until the last of them is gone.
std::shared_ptr<ApplicationUpdateCoordinator> ApplicationUpdateCoordinator::connected(
    ApplicationVersion installedVersion, UpdateChannel channel, std::filesystem::path stagingDirectory,
    Predicate isAuthorized, HttpsTransport transport, ApplicationReleaseVerifier verifier, UpdateExecutor executor) {
  // The endpoints hold the transport by reference: both live as long as the
  // callbacks that use them.
  struct Wiring {
    // Declaration order matters: members are built in this order, and endpoints refers to
    // transport as downloader does to endpoints. make_shared builds the object in its final place,
    // so those references stay valid.
    HttpsTransport transport;
    UpdateEndpoints endpoints{transport};
    ApplicationUpdateDownloader downloader{endpoints};
    ApplicationUpdateCleanup cleanup;
    ApplicationReleaseVerifier verifier;
    Wiring(HttpsTransport t, std::filesystem::path staging, ApplicationReleaseVerifier v)
        : transport(std::move(t)), cleanup(std::move(staging)), verifier(std::move(v)) {}
  };
  auto wiring = std::make_shared<Wiring>(std::move(transport), stagingDirectory, std::move(verifier));
  Callbacks callbacks;
  callbacks.fetchRelease = [wiring] { return wiring->endpoints.fetchApplicationRelease(wiring->verifier); };
  callbacks.downloadPackage = [wiring, installedVersion, stagingDirectory](const VerifiedApplicationRelease& release,
                                                                           const Predicate& cancelled,
                                                                           const ProgressSink& progress) {
    return wiring->downloader.download(cancelled, installedVersion, progress, release, stagingDirectory);
  };
  callbacks.fetchTransitionEvidence = [wiring, channel](const ApplicationVersion& from, const ApplicationVersion& to) {
    // The endpoint takes the target version before the installed one, the reverse of this
    // callback's own parameters.
    return wiring->endpoints.fetchWindowsTransitionEvidence(channel, to, from);
  };
  callbacks.discardPackage = [wiring](const VerifiedApplicationPackage& package) {
    wiring->cleanup.discard(package.file);
  };
  callbacks.sweepDownloads = [wiring](const std::vector<std::filesystem::path>& keep) {
    wiring->cleanup.sweepLeftovers(keep);
  };
  callbacks.prepareInstaller = [wiring, installedVersion, stagingDirectory](const VerifiedApplicationPackage& package,
                                                                            const Predicate& authorized) {
    return UpdateHandoff::prepare(installedVersion, package, stagingDirectory, authorized, wiring->verifier);
  };
  return std::make_shared<ApplicationUpdateCoordinator>(installedVersion, channel, std::move(callbacks),
                                                        std::move(isAuthorized), std::move(executor));
}

// Returns the id that removeListener takes, or -1 once disposed, when nothing is stored. Removing
// an id that is not in the map does nothing.
int ApplicationUpdateCoordinator::addListener(std::function<void()> listener) {
  if (_disposed) return -1;
  _listeners[_nextListener] = std::move(listener);
  return _nextListener++;
}

void ApplicationUpdateCoordinator::removeListener(int id) { _listeners.erase(id); }

void ApplicationUpdateCoordinator::_notify() {
  // A listener may remove itself (or another) while it runs.
  auto listeners = _listeners;
  // The loop runs over a copy, so the map may change meanwhile. The lookup skips a listener
  // removed earlier in the same round, and one added during the round waits for the next.
  for (auto& [id, listener] : listeners)
    if (_listeners.count(id)) listener();
}

// State and message change together before anyone is told, so a listener never sees the new state
// with the old message.
void ApplicationUpdateCoordinator::_publish(ApplicationUpdateState state, std::optional<std::string> message) {
  if (_disposed) return;
  _state = state;
  _message = std::move(message);
  _notify();
}

void ApplicationUpdateCoordinator::_finish(int64_t generation, const std::function<void()>& completed) {
  // _busy is cleared before listeners run, so they find canDownload and the like up to date; the
  // publish before it still went out with _busy set. Stale runs clear it too and still call
  // completed, but tell no listeners.
  _busy = false;
  if (_current(generation)) _notify();
  if (completed) completed();
}

// Leaves the state as it is and only records a reason beside it. The reason is dropped when the
// next operation starts.
void ApplicationUpdateCoordinator::refuseInstallation(std::string reason) {
  if (_disposed) return;
  _installationRefusal = std::move(reason);
  _notify();
}

bool ApplicationUpdateCoordinator::installationEnabled() const {
  return _channel == UpdateChannel::production && isAuthorized();
}

bool ApplicationUpdateCoordinator::canDownload() const {
  // Cancelled and failed are allowed so that a download can be retried with the same _release.
  // After a failed or cancelled check _release is empty, which rules those cases out. A package
  // still waiting for cleanup blocks a new download too.
  return !_disposed && !_downloadedPackage && !_pendingPackage && !_busy && isAuthorized() && _release &&
         (_state == ApplicationUpdateState::updateAvailable || _state == ApplicationUpdateState::cancelled ||
          _state == ApplicationUpdateState::failed);
}

bool ApplicationUpdateCoordinator::canDiscard() const {
  // A prepared installer has to be discarded first, through discardPreparedWindowsInstallation,
  // before its package can go.
  return !_disposed && !_busy && !_preparedInstallation && (_downloadedPackage || _pendingPackage);
}

bool ApplicationUpdateCoordinator::canPrepareWindowsInstallation() const {
  return !_disposed && !_busy && !_cancelRequested && _callbacks.prepareInstaller &&
         _state == ApplicationUpdateState::downloaded && _downloadedPackage && !_preparedInstallation && isAuthorized();
}

void ApplicationUpdateCoordinator::checkForUpdates(std::function<void()> completed) {
  // A held package blocks checking, as a check would replace the release and state that belong to
  // it. The caller's completed still runs, so it never waits in vain.
  if (_disposed || _busy || _downloadedPackage || _pendingPackage) {
    if (completed) completed();
    return;
  }
  // Cleared before the authorization test, so that a refused check leaves no older release to
  // download.
  _release.reset();
  _progress.reset();
  _installationRefusal.reset();
  if (!isAuthorized()) {
    _publish(ApplicationUpdateState::unavailable, "An authorized online session is required.");
    if (completed) completed();
    return;
  }
  // Set before publishing, so a listener that reacts by starting another operation is turned away.
  _busy = true;
  _cancelRequested = false;
  const int64_t generation = ++_generation;
  _publish(ApplicationUpdateState::checking);

  // The callbacks hold the coordinator, which keeps it alive until they have run even if its owner
  // lets go. This needs the object to be owned by a shared_ptr, as connected makes it.
  auto self = shared_from_this();
  // Carries the result from the work to the completion, which reads it only when there was no
  // error.
  auto fetched = std::make_shared<std::optional<VerifiedApplicationRelease>>();
  _executor.run(
      [self, fetched] { fetched->emplace(self->_callbacks.fetchRelease()); },
      [self, fetched, generation, completed](std::exception_ptr error) {
        if (!self->_current(generation)) return self->_finish(generation, completed);
        // A release for another channel is turned into an error and so takes the same path as a
        // failed fetch. The test is skipped after a cancel or a lost authorization, since those
        // have states of their own.
        if (!error && !self->_cancelRequested && self->isAuthorized() && (*fetched)->manifest.channel != self->_channel)
          error = std::make_exception_ptr(StateError("Release channel differs."));
        if (error) {
          self->_release.reset();
          // A cancel outranks the other reasons, as stopping the work may itself have caused the
          // error; then lost authorization is told apart from a real failure.
          if (self->_cancelRequested)
            self->_publish(ApplicationUpdateState::cancelled);
          else if (self->isAuthorized())
            self->_publish(ApplicationUpdateState::failed, "Unable to verify application update information.");
          else
            self->_publish(ApplicationUpdateState::unavailable, kExpired);
        } else if (self->_cancelRequested) {
          self->_publish(ApplicationUpdateState::cancelled);
        } else if (!self->isAuthorized()) {
          self->_publish(ApplicationUpdateState::unavailable, kExpired);
        } else if (!(*fetched)->manifest.version.isNewerThan(self->_installedVersion)) {
          self->_publish(ApplicationUpdateState::upToDate);
        } else if ((*fetched)->manifest.candidateFor(self->_installedVersion)) {
          // The only place that sets _release, so canDownload can become true only after a newer
          // release with a package for this installation.
          self->_release = std::move(**fetched);
          self->_publish(ApplicationUpdateState::updateAvailable);
        } else {
          // Newer than the installed version, but candidateFor found nothing for it.
          self->_publish(ApplicationUpdateState::unavailable, "This release is unavailable for your platform.");
        }
        self->_finish(generation, completed);
      });
}

// Deletes the pending package, if there is one, and then calls then whether or not that worked, so
// the operation always ends. On failure the package stays in _pendingPackage: canDiscard then
// offers another try and canDownload stays false.
void ApplicationUpdateCoordinator::_discardPending(int64_t generation, std::function<void()> then) {
  if (!_pendingPackage) return then();
  auto self = shared_from_this();
  auto package = _pendingPackage;
  _executor.run([self, package] { self->_callbacks.discardPackage(*package); },
                [self, generation, then](std::exception_ptr error) {
                  if (!error)
                    self->_pendingPackage.reset();
                  else if (self->_current(generation))
                    self->_publish(ApplicationUpdateState::failed, "Update package cleanup requires retry.");
                  then();
                });
}

// Works in two executor steps: the first fetches the package, the second compares it with the
// release and checks the file. _busy stays set across both and through any cleanup.
void ApplicationUpdateCoordinator::downloadUpdate(std::function<void()> completed) {
  if (!canDownload()) {
    if (completed) completed();
    return;
  }
  _busy = true;
  _cancelRequested = false;
  _progress.reset();
  _installationRefusal.reset();
  const int64_t generation = ++_generation;
  _publish(ApplicationUpdateState::downloading);

  auto self = shared_from_this();
  // A copy, so the work does not read _release while the coordinator may change it.
  const VerifiedApplicationRelease release = *_release;
  // Handed to the downloader so it can stop early. Disposal, a newer generation, a cancel or lost
  // authorization all count as cancelled.
  Predicate cancelled = [self, generation] {
    return self->_disposed || self->_generation != generation || self->_cancelRequested || !self->isAuthorized();
  };
  // The stream reports every chunk, far more often than a screen can redraw:
  // one report at a time waits for the owner, carrying the latest figures, so
  // the owner's thread is never flooded with redraws.
  struct ProgressMailbox {
    std::mutex mutex;
    ApplicationDownloadProgress latest;
    bool waiting = false;
  };
  auto mailbox = std::make_shared<ProgressMailbox>();
  ProgressSink progress = [self, generation, mailbox](const ApplicationDownloadProgress& p) {
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->latest = p;
      // If chunks 1, 2 and 3 arrive before the posted call runs, only the first posts; the others
      // just replace latest, and the listener sees chunk 3.
      if (mailbox->waiting) return;
      mailbox->waiting = true;
    }
    // Posted after the lock is released: the immediate executor runs the call right here, and it
    // takes the same mutex, so holding it would deadlock.
    self->_executor.post([self, generation, mailbox] {
      ApplicationDownloadProgress latest;
      {
        std::lock_guard lock(mailbox->mutex);
        // Copying the figures and clearing the flag under one lock loses nothing: a later chunk
        // finds waiting false and posts again.
        latest = mailbox->latest;
        mailbox->waiting = false;
      }
      // A report that arrives after a cancel or lost authorization is dropped, so progress does
      // not move on behind that state.
      if (!self->_current(generation) || self->_cancelRequested || !self->isAuthorized()) return;
      self->_progress = latest;
      self->_notify();
    });
  };
  auto finish = [self, generation, completed] { self->_finish(generation, completed); };
  // A failed step: the state says why, and no package is kept.
  auto fail = [self, generation, finish] {
    if (self->_current(generation)) {
      if (self->_cancelRequested)
        self->_publish(ApplicationUpdateState::cancelled);
      else if (self->isAuthorized())
        self->_publish(ApplicationUpdateState::failed, "Application download could not be verified.");
      else
        self->_publish(ApplicationUpdateState::unavailable, kExpired);
    }
    // When the download itself threw, nothing is pending and this goes straight to finish; when
    // the later check failed, the package is deleted first.
    self->_discardPending(generation, finish);
  };
  auto downloaded = std::make_shared<std::shared_ptr<VerifiedApplicationPackage>>();
  // Folders of earlier runs go first; a package held here is never touched.
  std::vector<std::filesystem::path> held;
  for (const auto& package : {_downloadedPackage, _pendingPackage})
    if (package) held.push_back(package->file);
  _executor.run(
      [self, release, cancelled, progress, downloaded, held] {
        if (self->_callbacks.sweepDownloads) {
          try {
            self->_callbacks.sweepDownloads(held);
          } catch (...) {
            // Leftovers only cost space; the download makes its own folder.
          }
        }
        *downloaded = std::make_shared<VerifiedApplicationPackage>(
            self->_callbacks.downloadPackage(release, cancelled, progress));
      },
      [self, generation, release, downloaded, finish, fail](std::exception_ptr error) {
        if (error) return fail();
        // Stored before any test, so that each early exit below can delete it through
        // _discardPending.
        self->_pendingPackage = *downloaded;
        if (!self->_current(generation)) return self->_discardPending(generation, finish);
        if (self->_cancelRequested || !self->isAuthorized()) {
          if (self->_cancelRequested)
            self->_publish(ApplicationUpdateState::cancelled);
          else
            self->_publish(ApplicationUpdateState::unavailable, kExpired);
          return self->_discardPending(generation, finish);
        }
        auto package = self->_pendingPackage;
        auto candidate = release.manifest.candidateFor(self->_installedVersion);
        // The package must carry the very manifest bytes that were offered, and its path, hash and
        // size must match the candidate for this installation. The candidate is tested before it
        // is dereferenced, so a release without one simply does not belong.
        bool belongs = package->release.manifestBytes == release.manifestBytes && candidate &&
                       package->package.platform == UpdatePlatform::windows &&
                       package->package.path == candidate->path && package->package.sha256 == candidate->sha256 &&
                       package->package.sizeBytes == candidate->sizeBytes;
        self->_executor.run(
            [package, belongs] {
              // Thrown inside the work, so a mismatch and a damaged file both end in fail.
              if (!belongs) throw StateError("Downloaded release differs.");
              package->verifyPersistedFile();
            },
            [self, generation, finish, fail](std::exception_ptr error) {
              if (error) return fail();
              // The same three questions as after the download, since the file check took time
              // too.
              if (!self->_current(generation)) return self->_discardPending(generation, finish);
              if (self->_cancelRequested) {
                self->_publish(ApplicationUpdateState::cancelled);
                return self->_discardPending(generation, finish);
              }
              if (!self->isAuthorized()) {
                self->_publish(ApplicationUpdateState::unavailable, kExpired);
                return self->_discardPending(generation, finish);
              }
              // The move leaves _pendingPackage empty, so the package sits in just one of the two
              // fields and later cleanup cannot delete it by mistake.
              self->_downloadedPackage = std::move(self->_pendingPackage);
              self->_publish(ApplicationUpdateState::downloaded);
              finish();
            });
      });
}

void ApplicationUpdateCoordinator::discardDownloadedPackage(std::function<void()> completed) {
  if (!canDiscard()) {
    if (completed) completed();
    return;
  }
  // Serves both a finished download and one left behind by a failed cleanup.
  auto package = _downloadedPackage ? _downloadedPackage : _pendingPackage;
  _busy = true;
  _installationRefusal.reset();
  _notify();
  auto self = shared_from_this();
  _executor.run([self, package] { self->_callbacks.discardPackage(*package); },
                [self, completed](std::exception_ptr error) {
                  if (!error) {
                    // The release goes with the package, so a new check is needed before the next
                    // download. On failure the fields are kept, which leaves canDiscard true for a
                    // retry.
                    self->_downloadedPackage.reset();
                    self->_pendingPackage.reset();
                    self->_release.reset();
                    self->_progress.reset();
                    self->_publish(ApplicationUpdateState::idle);
                  } else {
                    self->_publish(ApplicationUpdateState::failed,
                                   "Unable to discard the update package. Retry cleanup.");
                  }
                  // Cleared after the state was published, so listeners are told once more and can
                  // enable their actions again.
                  self->_busy = false;
                  if (!self->_disposed) self->_notify();
                  if (completed) completed();
                });
}

// Checks the downloaded file again and builds the handoff. completed is called without a test for
// emptiness, so callers must pass one; it gets either a handoff or an error, not both.
void ApplicationUpdateCoordinator::prepareWindowsInstallation(
    std::function<void(std::shared_ptr<UpdateHandoff>, std::exception_ptr)> completed) {
  if (!canPrepareWindowsInstallation()) {
    completed(nullptr, std::make_exception_ptr(StateError("Windows installer preparation unavailable.")));
    return;
  }
  auto package = _downloadedPackage;
  const int64_t generation = ++_generation;
  _busy = true;
  _cancelRequested = false;
  _installationRefusal.reset();
  _notify();
  auto self = shared_from_this();
  // The downloaded package cannot change while this runs (discard and
  // download both wait for busy to clear), so it needs no check of its own.
  Predicate authorized = [self, generation] {
    return !self->_disposed && self->_generation == generation && !self->_cancelRequested && self->isAuthorized();
  };
  auto prepared = std::make_shared<std::shared_ptr<UpdateHandoff>>();
  _executor.run(
      [self, package, authorized, prepared] {
        need(authorized(), "Installer authorization expired.");
        package->verifyPersistedFile();
        // Asked a second time because checking the file takes a while; the same predicate also
        // goes to prepareInstaller, so it can ask again as it works.
        need(authorized(), "Installer authorization expired.");
        *prepared = self->_callbacks.prepareInstaller(*package, authorized);
      },
      [self, package, authorized, prepared, completed](std::exception_ptr error) {
        // Kept in either case, so retained evidence can be discarded.
        if (*prepared) self->_preparedInstallation = *prepared;
        // Authorization lost or a cancel made during the work turns a success into an error. The
        // handoff stays in _preparedInstallation, but the caller is not given it.
        if (!error && (!authorized() || self->_downloadedPackage != package))
          error = std::make_exception_ptr(StateError("Installer authorization expired."));
        self->_busy = false;
        if (!self->_disposed) self->_notify();
        completed(error ? nullptr : *prepared, error);
      });
}

void ApplicationUpdateCoordinator::discardPreparedWindowsInstallation(
    std::function<void()> cleanup, const std::shared_ptr<UpdateHandoff>& handoff,
    std::function<void(std::exception_ptr)> completed) {
  // Only the very handoff held here is accepted, compared by pointer; an older one is refused.
  if (_disposed || _busy || !handoff || handoff != _preparedInstallation) {
    completed(std::make_exception_ptr(StateError("Prepared installer cleanup unavailable.")));
    return;
  }
  _busy = true;
  _installationRefusal.reset();
  _notify();
  auto self = shared_from_this();
  _executor.run(
      [cleanup, handoff] {
        cleanup();
        // Success is judged by the folder being gone, not by cleanup returning without an
        // exception.
        need(platform::isAbsent(handoff->folder), "Prepared installer evidence remains.");
      },
      [self, completed](std::exception_ptr error) {
        if (!error) {
          self->_preparedInstallation.reset();
          // A cancel from the preparation would otherwise keep canPrepareWindowsInstallation
          // false, although the downloaded package is still there.
          self->_cancelRequested = false;
        }
        self->_busy = false;
        if (!self->_disposed) self->_notify();
        completed(error);
      });
}

TransitionEvidence ApplicationUpdateCoordinator::fetchWindowsTransitionEvidence() const {
  return transitionEvidenceFetch()([this] { return isAuthorized(); });
}

// Returns a function that holds copies of what it needs and no pointer to the coordinator, so
// later state changes do not affect it. When no transition is available, the returned function
// throws on being called; this method itself does not.
std::function<TransitionEvidence(const ApplicationUpdateCoordinator::Predicate&)>
ApplicationUpdateCoordinator::transitionEvidenceFetch() const {
  if (!(_channel == UpdateChannel::production && _release && _callbacks.fetchTransitionEvidence && isAuthorized()))
    return
        [](const Predicate&) -> TransitionEvidence { throw StateError("Verified Windows transition is unavailable."); };
  return [fetch = _callbacks.fetchTransitionEvidence, from = _installedVersion,
          to = _release->manifest.version](const Predicate& authorized) {
    TransitionEvidence evidence = fetch(from, to);
    // Tested after the fetch, so evidence that arrives once authorization has lapsed is not
    // returned. An empty predicate counts as not authorized.
    need(authorized && authorized(), kExpired);
    return evidence;
  };
}

// Only raises a flag. The running work notices it through its predicate, and the completion
// publishes the cancelled state, so _busy stays set until then.
void ApplicationUpdateCoordinator::cancel() {
  if (_disposed || !_busy) return;
  _cancelRequested = true;
  _notify();
}

// Does not wait for running work. The new generation makes it stale: its completion still clears
// _busy, deletes a pending package and calls completed, but publishes nothing.
void ApplicationUpdateCoordinator::dispose() {
  _disposed = true;
  _cancelRequested = true;
  ++_generation;
  _listeners.clear();
}

}  // namespace hvl
