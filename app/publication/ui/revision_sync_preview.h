#pragma once

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/sync/review_lifecycle.h"
#include "app/sync/revision_sync_records.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace hvl {

class AccountService;
class ProtectedStringStore;
class RevisionSyncReadOnly;
class NasLibrary;

// The TEST NAS card of the settings tab's "Update Library" section: preview,
// sample photograph check, staging, apply, publication, the offline review of
// a staged snapshot and the isolated library viewer. Every action runs its
// long steps off the UI thread, shows progress and outcome as text in the
// card and never lets a failure escape.
//
// The widget is its own state: the fields below are the panel's state and
// survive every redraw. Callbacks of work that finishes after the panel went
// away are dropped (the panel is the owner of every background job).
class RevisionSyncPreview : public QWidget {
  Q_OBJECT

 public:
  // The home screen's refresh; `done` runs when it finished.
  using Refresh = std::function<void(std::function<void()> done)>;
  // The home screen's Edit Mode gate; `done` gets whether it granted.
  using Authorize = std::function<void(std::function<void(bool)> done)>;

  RevisionSyncPreview(AccountService& session, NasLibrary& nas, Refresh refresh, std::function<bool()> editUnlocked,
                      Authorize authorize, QWidget* parent = nullptr);
  ~RevisionSyncPreview() override;

  // The operations behind the buttons; each re-checks its own guard first
  // and returns silently when it fails.
  void preview();
  void verifyOnePhoto();
  void stageTestSnapshot();
  void applyTestNasSnapshot();
  void reviewExistingStage();
  // The "Publish local changes to NAS" action (revision_sync_preview_publish.cpp).
  void publishTestNasPlants();

  // Any of previewing, verifying a photograph or working.
  bool busy() const { return _previewing || _verifyingPhoto || _working; }
  // The session holds a token and is not offline.
  bool onlineSession() const;

  // Where the saved connection is read; none (the default): the platform's
  // protected store.
  void setConnectionStore(const ProtectedStringStore* store) { _connectionStore = store; }

 signals:
  // Every state change, after the redraw (tests wait on it).
  void stateChanged();

 private:
  friend class RevisionSyncPreviewProbe;
  // What workers may read of the panel: whether it still exists and whether
  // the user asked staging to stop. The UI thread writes both.
  struct Mirror {
    std::atomic<bool> shown{true};
    std::atomic<bool> cancel{false};
  };

  // Applies a state change and redraws, only while the panel is shown.
  void setState(const std::function<void()>& change);
  void redraw();
  void build();
  // Commits a change of the staged review only for its current generation.
  void _k3iSetState(int64_t generation, const std::function<void()>& change);
  void showReviewDisplay(const std::optional<ReviewDisplay>& display);
  // True only for an online session with exactly this token and server.
  std::function<bool()> stillAuthorized(std::string token, bool observeCancel) const;
  // The NAS object's staged candidate, read only while no NAS work runs.
  bool nasHasStagedCandidate() const;
  bool applyEnabled() const;
  bool publishEnabled() const;
  void runApply(bool approval, std::string stagedToken);
  void openViewer();

  AccountService& _session;
  NasLibrary& _nas;
  Refresh _refresh;
  std::function<bool()> _editUnlocked;
  Authorize _authorize;

  ReviewLifecycle _reviewLifecycle;
  std::optional<ReviewScreenGuard> _k3iGuard;
  bool _previewing = false;
  bool _verifyingPhoto = false;
  bool _working = false;
  bool _cancelRequested = false;
  std::optional<std::string> _operationMessage;
  std::optional<std::string> _previewError;
  std::optional<std::string> _photoMessage;
  std::optional<std::string> _reviewMessage;
  bool _reviewing = false;
  std::optional<SyncStatus> _status;
  std::optional<SyncPlantRecord> _sampleRecord;
  std::vector<SyncChange> _changes;
  std::vector<SyncPhotoMeta> _photos;
  // Shared with the jobs that use it, so a job outlives a panel that closed it.
  std::shared_ptr<RevisionSyncReadOnly> _reader;
  std::optional<std::string> _stagedToken;

  const ProtectedStringStore* _connectionStore = nullptr;
  std::shared_ptr<Mirror> _mirror = std::make_shared<Mirror>();

  QVBoxLayout* _reviewSlot = nullptr;
  QPointer<QWidget> _reviewPanel;
  QPushButton* _previewButton = nullptr;
  QLabel* _previewErrorText = nullptr;
  QWidget* _statusGroup = nullptr;
  QLabel* _serverLine = nullptr;
  QLabel* _serverDetail = nullptr;
  QWidget* _sampleGroup = nullptr;
  QLabel* _sampleLine = nullptr;
  QLabel* _sampleDetail = nullptr;
  QPushButton* _verifyButton = nullptr;
  QProgressBar* _photoProgress = nullptr;
  QLabel* _photoText = nullptr;
  QPushButton* _stageButton = nullptr;
  QPushButton* _applyButton = nullptr;
  QPushButton* _publishButton = nullptr;
  QProgressBar* _workProgress = nullptr;
  QPushButton* _cancelButton = nullptr;
  QLabel* _operationText = nullptr;
  QPushButton* _reviewButton = nullptr;
  QPushButton* _viewerButton = nullptr;
  QProgressBar* _reviewProgress = nullptr;
  QLabel* _reviewText = nullptr;

  // Publication (revision_sync_preview_publish.cpp)
  struct PublicationRun;
  using PublicationRunPtr = std::shared_ptr<PublicationRun>;
  bool publicationAuthorizedNow(PublicationRun& run);
  void publicationDropped(const PublicationRunPtr& run);
  void publicationStart(const PublicationRunPtr& run);
  void publicationReviewed(const PublicationRunPtr& run);
  void publicationLayoutsOnly(const PublicationRunPtr& run);
  void publicationEntries(const PublicationRunPtr& run);
  void publicationMutations(const PublicationRunPtr& run);
  void publicationRestage(const PublicationRunPtr& run);
  void publicationActivate(const PublicationRunPtr& run, bool approval);
  void publicationRemaining(const PublicationRunPtr& run);
  std::function<void(const std::string&)> publicationProgress();
  void publicationFailed(const PublicationRunPtr& run, std::exception_ptr error);
  void publicationFinished(const PublicationRunPtr& run, const std::string& message, bool refresh);
};

}  // namespace hvl
