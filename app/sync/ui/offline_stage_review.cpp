#include "app/sync/ui/offline_stage_review.h"

#include <QVBoxLayout>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/r19_k2_disk_verified_stage.h"
#include "app/sync/ui/r19_k3e_read_only_panel.h"
#include "app/ui/background.h"
#include "app/ui/qt_text.h"

namespace hvl {
namespace fs = std::filesystem;
namespace {

struct ReviewOutcome {
  RevisionStageReview counts;
  R19K3EReviewDisplay display;
};

// The whole read-only chain; runs on a worker and touches nothing on disk.
ReviewOutcome reviewStage() {
  const fs::path applicationRoot = platform::executableFolder() / "HalvenorData";
  const fs::path stageRoot = applicationRoot / "NAS_Phase4E1_Stage";
  needFormat(!platform::isAbsent(stageRoot), "No isolated NAS staging folder exists.");
  std::vector<fs::path> ready;
  for (const std::string& name : platform::listNames(stageRoot)) {
    std::error_code ec;
    // A linked folder counts here, so that the verification below refuses it
    // by name rather than the review missing it.
    if (text::startsWith(name, "ready_") && fs::is_directory(stageRoot / name, ec)) ready.push_back(stageRoot / name);
  }
  needFormat(ready.size() == 1, "Expected exactly one completed staging snapshot for review.");
  const fs::path& stage = ready.front();

  R19K2DiskVerifiedStage verified = R19K2DiskVerifiedStage::inspectApplicationStage(applicationRoot, stage, stageRoot);
  needFormat(R19K2XApplicationBoundary::inspect(verified.decision.permitted, stage.filename().string(), verified.review)
                 .allowed,
             "K2-X: review boundary denied");
  R19K2YApplicationReview review =
      R19K2YApplicationReview::fromVerifiedStage(verified.manifestSha256, stage, verified.review);
  return {verified.review, R19K3EReviewDisplay::fromApplicationReview(review)};
}

QString summaryOf(const RevisionStageReview& r) {
  auto n = [](int64_t value) { return QString::number(value); };
  return QStringLiteral("STAGED REVIEW ONLY: ") + n(r.plants) + QStringLiteral(" plant records (") + n(r.deleted) +
         QStringLiteral(" deleted), ") + n(r.photos) + QStringLiteral(" photograph references, ") +
         n(r.uniqueMediaFiles) + QStringLiteral(" distinct media files. ") + n(r.photosRequiringAttributionReview) +
         QStringLiteral(" photographs require attribution review; ") + n(r.photosWithoutMetadata) +
         QStringLiteral(
             " have unavailable metadata. No database import or NAS publication is authorized. Photograph bytes were "
             "freshly SHA-256 verified for this review. Verified read-only review details appear in the panel "
             "below.  ");
}

QString failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FormatError&) {
    return ui::qs(describeFailure(failure));
  } catch (...) {
    return QStringLiteral("The staged manifest could not be reviewed. No data was changed.");
  }
}

}  // namespace

OfflineStageReview::OfflineStageReview(QWidget* parent) : QWidget(parent), _layout(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("offlineStageReview"));
  _layout->setContentsMargins(8, 0, 8, 0);
  _lifecycle.listen([this](const std::optional<R19K3EReviewDisplay>& display) { showDisplay(display); });
}

OfflineStageReview::~OfflineStageReview() { _lifecycle.dispose(); }

void OfflineStageReview::reviewExistingStage() {
  struct Run {
    int64_t generation = 0;
    RevisionStageReview counts;
  };
  auto run = std::make_shared<Run>();
  R19K3HWorkflowBoundary boundary(_lifecycle);
  boundary.run(
      [this, run](int64_t generation, R19K3HWorkflowBoundary::Finish finish) {
        run->generation = generation;
        _guard.commit(generation, [this] {
          setBusy(true);
          setMessage({});
        });
        ui::Background::run(
            this, [] { return reviewStage(); },
            [this, run, finish](ReviewOutcome outcome) {
              run->counts = outcome.counts;
              _lifecycle.complete(run->generation, std::move(outcome.display));
              finish(nullptr);
            },
            [finish](std::exception_ptr failure) { finish(failure); });
      },
      // Reached only while this widget lives: Background drops late results.
      [this, run](std::exception_ptr failure) {
        _guard.commit(run->generation, [&] { setMessage(failure ? failureText(failure) : summaryOf(run->counts)); });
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

void OfflineStageReview::showDisplay(const std::optional<R19K3EReviewDisplay>& display) {
  if (_panel) delete _panel.data();
  if (!display) return;
  _panel = new R19K3EReadOnlyPanel(*display, this);
  _layout->addWidget(_panel);
}

}  // namespace hvl
