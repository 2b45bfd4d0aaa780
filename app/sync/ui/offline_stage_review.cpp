/*
 * Runs a stage review on a background task and turns its outcome into a panel, a message and a
 * busy flag. Each run carries a generation: the guard checks it before a screen change, and the
 * lifecycle receives it with the display. The lifecycle's listener then replaces the panel.
 */
#include "app/sync/ui/offline_stage_review.h"

#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/sync/offline_stage_chain.h"
#include "app/sync/ui/read_only_review_panel.h"
#include "app/ui/background.h"
#include "app/ui/failure_text.h"
#include "app/ui/qt_text.h"

namespace hvl {
namespace {

// Only a FormatError shows its own text; any other failure gets one fixed sentence.
QString failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FormatError&) {
    return ui::failureText(failure);
  } catch (...) {
    return QStringLiteral("The staged manifest could not be reviewed. No data was changed.");
  }
}

}  // namespace

OfflineStageReview::OfflineStageReview(QWidget* parent) : QWidget(parent), _layout(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("offlineStageReview"));
  _layout->setContentsMargins(8, 0, 8, 0);
  _lifecycle.listen([this](const std::optional<ReviewDisplay>& display) { showDisplay(display); });
}

OfflineStageReview::~OfflineStageReview() { _lifecycle.dispose(); }

void OfflineStageReview::reviewExistingStage() {
  struct Run {
    int64_t generation = 0;
    RevisionStageReview counts;
  };
  // Shared because the callbacks run after this function has returned.
  auto run = std::make_shared<Run>();
  ReviewWorkflowBoundary boundary(_lifecycle);
  boundary.run(
      [this, run](int64_t generation, ReviewWorkflowBoundary::Finish finish) {
        run->generation = generation;
        _guard.commit(generation, [this] {
          setBusy(true);
          setMessage({});
        });
        ui::Background::run(
            this, [] { return reviewExistingApplicationStage(); },
            [this, run, finish](OfflineStageOutcome outcome) {
              run->counts = outcome.counts;
              // The display is handed over before finish, which leads to the summary message.
              _lifecycle.complete(run->generation, std::move(outcome.display));
              finish(nullptr);
            },
            [finish](std::exception_ptr failure) { finish(failure); });
      },
      // Reached only while this widget lives: Background drops late results.
      [this, run](std::exception_ptr failure) {
        _guard.commit(run->generation,
                      [&] { setMessage(failure ? failureText(failure) : ui::qs(offlineStageSummary(run->counts))); });
        // Checked separately, since a slot on messageChanged may have started a newer review whose
        // busy state must stay.
        _guard.commit(run->generation, [this] { setBusy(false); });
      });
}

void OfflineStageReview::setBusy(bool busy) {
  if (_busy == busy) return;
  _busy = busy;
  emit busyChanged(busy);
}

void OfflineStageReview::setMessage(const QString& message) {
  if (_message == message) return;
  _message = message;
  emit messageChanged(message);
}

void OfflineStageReview::showDisplay(const std::optional<ReviewDisplay>& display) {
  // Deleting the panel also clears the QPointer, so an empty display leaves no dangling pointer.
  if (_panel) delete _panel.data();
  if (!display) return;
  _panel = new ReadOnlyReviewPanel(*display, this);
  _layout->addWidget(_panel);
}

}  // namespace hvl
