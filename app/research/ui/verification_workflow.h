#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/ui/home_shell.h"
#include "app/research/library_audit.h"
#include "app/research/nc_cpp_batches.h"

namespace hvl {

// One slot of a batch review: the slot, its single linked entry, that
// entry's report and the status text shown above it.
struct VerificationReviewItem {
  NcCppSlot slot;
  std::optional<Plant> entry;
  std::optional<LibraryAuditReport> report;
  QString status;
};

// The review screens the workflow shows; supplied by the home screen.
struct VerificationPages {
  // Pushes the batch review of `items` and calls `closed` once it closed;
  // `apply` is handed to every report page opened from it.
  using Apply = std::function<void(const LibraryAuditReport& report, std::set<std::string> findings,
                                   std::set<std::string> photos, std::function<void(bool saved)> done)>;
  std::function<void(const NcCppBatch& batch, std::vector<VerificationReviewItem> items, Apply apply,
                     std::function<void()> closed)>
      openBatchReview;
};

// The status text of a review item.
QString reviewStatusText(const NcCppSlot& slot, size_t matches, const std::optional<LibraryAuditReport>& report);

// The home screen's library verification: the batch manager, the paid run
// on a worker with its progress in the shell's flags, its state brought back
// after a restart, the batch review opened once per finished run, and the
// chosen proposals carried into the plant editor. Owned by the home screen
// (a child of `host`); every step after a wait checks that the screen is
// still shown.
class VerificationWorkflow : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* model = "gpt-5.5";
  static constexpr const char* selectedBatchKey = "nccpp_selected_batch";
  static constexpr const char* lastReviewedKey = "nccpp_last_reviewed_run";

  VerificationWorkflow(HomeShell shell, VerificationPages pages, QWidget* host);

  void _startLibraryAudit();
  void _reviewLastBatch();
  void _restoreAudit();
  void _showBatchReviewIfReady();
  void _openBatchReview(int batch);
  // `done` gets true only when the editor saved the entry.
  void _applyAuditSelections(const LibraryAuditReport& report, std::set<std::string> findings,
                             std::set<std::string> photos, std::function<void(bool)> done);

  // Where runs send their requests (tests point them at the stand-ins).
  void setRunOptions(LibraryAuditOptions options) { _options = std::move(options); }

 signals:
  // A run ended (completed or failed) and the flags show it.
  void runFinished();
  // The prepared batch is waiting on the paid authorisation or nothing was
  // due; tests wait on these.
  void startEnded();
  void restored();

 private:
  struct Prepared;
  bool shown() const;
  void notice(const QString& text) const;
  std::filesystem::path annex() const;
  void authorizeRun(std::shared_ptr<Prepared> prepared);
  void beginRun(std::shared_ptr<Prepared> prepared, const std::string& key);
  void runAuditWindows(std::string key, std::filesystem::path root);
  void endStart();

  HomeShell _shell;
  VerificationPages _pages;
  QPointer<QWidget> _host;
  LibraryAuditOptions _options;
  bool _starting = false;
};

}  // namespace hvl
