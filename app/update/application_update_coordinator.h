#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/application_update_download.h"
#include "app/update/update_handoff.h"

namespace hvl {

enum class ApplicationUpdateState {
  idle,
  checking,
  upToDate,
  updateAvailable,
  downloading,
  downloaded,
  cancelled,
  unavailable,
  failed
};

// The settings panel's status line of a state.
std::string_view statusLine(ApplicationUpdateState state);

// Where the coordinator's waits happen: `run` does the work away from the
// owner's thread and then calls `done` on it; `post` runs a call on the
// owner's thread. The inline form does both at once on the caller's thread.
struct UpdateExecutor {
  std::function<void(std::function<void()> work, std::function<void(std::exception_ptr)> done)> run;
  std::function<void(std::function<void()> call)> post;

  static UpdateExecutor immediate();
};

// The state machine of one session's application update: check, download,
// keep and prepare a verified package, or discard it. Owner-thread state; the
// network and disk work runs through the executor, and only the cancel test
// reads the flags from a worker, so those are atomic. Results of an operation
// that `dispose` (or a newer operation) overtook are dropped.
class ApplicationUpdateCoordinator : public std::enable_shared_from_this<ApplicationUpdateCoordinator> {
 public:
  using Predicate = std::function<bool()>;
  using ProgressSink = std::function<void(const ApplicationDownloadProgress&)>;

  struct Callbacks {
    std::function<VerifiedApplicationRelease()> fetchRelease;
    std::function<VerifiedApplicationPackage(const VerifiedApplicationRelease&, const Predicate& cancelled,
                                             const ProgressSink& progress)>
        downloadPackage;
    std::function<TransitionEvidence(const ApplicationVersion& from, const ApplicationVersion& to)>
        fetchTransitionEvidence;
    std::function<void(const VerifiedApplicationPackage&)> discardPackage;
    // Clears leftover download folders before a download, sparing the
    // packages' files given; optional.
    std::function<void(const std::vector<std::filesystem::path>& keep)> sweepDownloads;
    // None until installations can be prepared.
    std::function<std::shared_ptr<UpdateHandoff>(const VerifiedApplicationPackage&, const Predicate&)> prepareInstaller;
  };

  ApplicationUpdateCoordinator(ApplicationVersion installedVersion, UpdateChannel channel, Callbacks callbacks,
                               Predicate isAuthorized, UpdateExecutor executor);

  // Wires the callbacks to the update endpoints, the downloader and the
  // clean-up over the staging directory.
  static std::shared_ptr<ApplicationUpdateCoordinator> connected(
      ApplicationVersion installedVersion, UpdateChannel channel, std::filesystem::path stagingDirectory,
      Predicate isAuthorized, HttpsTransport transport, ApplicationReleaseVerifier verifier, UpdateExecutor executor);

  // Listeners run on the owner's thread after every change screens show.
  int addListener(std::function<void()> listener);
  void removeListener(int id);

  const ApplicationVersion& installedVersion() const { return _installedVersion; }
  UpdatePlatform platform() const { return UpdatePlatform::windows; }
  UpdateChannel channel() const { return _channel; }
  ApplicationUpdateState state() const { return _state; }
  const std::optional<std::string>& message() const { return _message; }
  const std::optional<VerifiedApplicationRelease>& release() const { return _release; }
  const std::optional<ApplicationDownloadProgress>& progress() const { return _progress; }
  const std::shared_ptr<VerifiedApplicationPackage>& downloadedPackage() const { return _downloadedPackage; }
  const std::shared_ptr<VerifiedApplicationPackage>& pendingPackage() const { return _pendingPackage; }
  const std::shared_ptr<UpdateHandoff>& preparedInstallation() const { return _preparedInstallation; }
  // Why the last installation attempt was refused; cleared by every operation
  // that changes what an attempt would use (a check, a download, a discard, a
  // preparation).
  const std::optional<std::string>& installationRefusal() const { return _installationRefusal; }
  void refuseInstallation(std::string reason);
  bool busy() const { return _busy; }
  bool disposed() const { return _disposed; }
  bool cancelRequested() const { return _cancelRequested; }
  bool isAuthorized() const { return _isAuthorized && _isAuthorized(); }
  int64_t generation() const { return _generation; }

  bool installationEnabled() const;
  bool canDownload() const;
  bool canDiscard() const;
  bool canPrepareWindowsInstallation() const;

  // Never throw; `completed` runs on the owner's thread when the operation ends
  // (also when it did nothing).
  void checkForUpdates(std::function<void()> completed = {});
  void downloadUpdate(std::function<void()> completed = {});
  void discardDownloadedPackage(std::function<void()> completed = {});
  // Fail through `completed`'s exception.
  void prepareWindowsInstallation(std::function<void(std::shared_ptr<UpdateHandoff>, std::exception_ptr)> completed);
  void discardPreparedWindowsInstallation(std::function<void()> cleanup, const std::shared_ptr<UpdateHandoff>& handoff,
                                          std::function<void(std::exception_ptr)> completed);
  // Runs on the caller's thread; changes no field.
  TransitionEvidence fetchWindowsTransitionEvidence() const;
  // The same fetch split in two: this half runs on the owner's thread and
  // copies the release, versions and callback; the returned call then does
  // the network read on any thread and asks `authorized` after it.
  std::function<TransitionEvidence(const Predicate& authorized)> transitionEvidenceFetch() const;
  void cancel();
  void dispose();

 private:
  void _publish(ApplicationUpdateState state, std::optional<std::string> message = std::nullopt);
  void _notify();
  bool _current(int64_t generation) const { return !_disposed && _generation == generation; }
  void _finish(int64_t generation, const std::function<void()>& completed);
  void _discardPending(int64_t generation, std::function<void()> then);

  ApplicationVersion _installedVersion;
  UpdateChannel _channel;
  Callbacks _callbacks;
  Predicate _isAuthorized;
  UpdateExecutor _executor;

  ApplicationUpdateState _state = ApplicationUpdateState::idle;
  std::optional<std::string> _message;
  std::optional<VerifiedApplicationRelease> _release;
  std::optional<ApplicationDownloadProgress> _progress;
  std::shared_ptr<VerifiedApplicationPackage> _downloadedPackage;
  std::shared_ptr<VerifiedApplicationPackage> _pendingPackage;
  std::shared_ptr<UpdateHandoff> _preparedInstallation;
  std::optional<std::string> _installationRefusal;
  bool _busy = false;
  // Read by the cancel test on a worker.
  std::atomic<bool> _disposed{false};
  std::atomic<bool> _cancelRequested{false};
  std::atomic<int64_t> _generation{0};

  std::map<int, std::function<void()>> _listeners;
  int _nextListener = 0;
};

}  // namespace hvl
