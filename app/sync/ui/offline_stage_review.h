#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/sync/review_lifecycle.h"

class QVBoxLayout;

namespace hvl {

class ReadOnlyReviewPanel;

// The offline review of the stage that lies in `NAS_Phase4E1_Stage` of
// `HalvenorData` beside the running executable: it re-verifies the stage from
// disk, reviews its manifest and shows the read-only panel, changing nothing
// and contacting no server. The NAS panel places this below its controls and
// starts a review from its action; the review's summary or failure arrives as
// `message`.
//
// The widget owns the review lifecycle for its lifetime and disposes it when it
// goes; every state change of a review goes through the screen-state guard with
// that review's generation, so a review made stale by a later one, or whose
// widget closed, changes nothing.
class OfflineStageReview final : public QWidget {
  Q_OBJECT
  Q_DISABLE_COPY_MOVE(OfflineStageReview)

 public:
  explicit OfflineStageReview(QWidget* parent = nullptr);
  ~OfflineStageReview() override;

  // Starts one review in the background. A review started later makes every
  // earlier one stale: its result and screen changes are dropped.
  void reviewExistingStage();

  bool busy() const { return _busy; }
  const QString& message() const { return _message; }
  const ReviewLifecycle& lifecycle() const { return _lifecycle; }

 signals:
  void busyChanged(bool busy);
  void messageChanged(const QString& message);

 private:
  void setBusy(bool busy);
  void setMessage(const QString& message);
  void showDisplay(const std::optional<ReviewDisplay>& display);

  ReviewLifecycle _lifecycle;
  ReviewScreenGuard _guard{_lifecycle};
  QVBoxLayout* _layout;
  QPointer<ReadOnlyReviewPanel> _panel;
  bool _busy = false;
  QString _message;
};

}  // namespace hvl
