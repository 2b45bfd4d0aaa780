/*
 * Builds a card that reads a remote test library, stages a snapshot of it, applies that snapshot
 * locally and reviews staged data. The steps form a chain: preview() leaves a client and the
 * records it read in members, stageTestSnapshot() downloads through that client and remembers the
 * token it ran under, and applyTestNasSnapshot() goes on only while the session still has that
 * token. The slow work runs through ui::Background, with a flag set before the job and cleared by
 * its callbacks to keep jobs apart. State changes go through setState() or its generation-checked
 * counterpart, and redraw() turns the members into widgets. Workers never read the panel itself;
 * what they need to know of it is in the shared _mirror.
 */
#include "app/publication/ui/revision_sync_preview.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <unordered_set>
#include <utility>

#include "app/accounts/account_service.h"
#include "app/accounts/platform_protected_string_store.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/platform/debug.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/nas_library.h"
#include "app/publication/photo_presentation_sync.h"
#include "app/publication/shared_presentation.h"
#include "app/publication/ui/snapshot_viewer.h"
#include "app/sync/offline_stage_chain.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/sync/sync_preview_failure.h"
#include "app/sync/ui/read_only_review_panel.h"
#include "app/ui/background.h"
#include "app/ui/card.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/dialogs.h"
#include "app/ui/failure_text.h"
#include "app/ui/icons.h"
#include "app/ui/qt_text.h"
#include "app/ui/settings_widgets.h"
#include "app/ui/theme.h"
#include "edition_constants.h"

namespace hvl {
namespace fs = std::filesystem;
namespace {

using settings::Glyph;
using settings::StyledButton;
using ui::qs;

StyledButton* button(StyledButton::Look look, const char* text, const char* name, QWidget* parent) {
  return new StyledButton(look, QString::fromUtf8(text), name, parent);
}

// The name may be null, as in denseLine(), which sets the object name itself afterwards.
QLabel* textLabel(const QString& value, const char* name, QWidget* parent, bool selectable = false) {
  QLabel* label = settings::bodyText(value, parent, name);
  // Some of these labels show text from server records or exceptions, so markup in it must appear
  // as typed and not be rendered.
  label->setTextFormat(Qt::PlainText);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

QProgressBar* bar(const char* name, QWidget* parent) {
  auto* progress = new QProgressBar(parent);
  progress->setObjectName(QString::fromLatin1(name));
  // Equal bounds put the bar in Qt's busy mode, which fits jobs that report stages or nothing, not
  // a percentage.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setMaximumHeight(6);
  return progress;
}

// A title with a subtitle under it, as one dense line of the card.
QWidget* denseLine(const char* name, QLabel*& title, QLabel*& subtitle, QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setObjectName(QString::fromLatin1(name));
  auto* layout = new QVBoxLayout(line);
  layout->setContentsMargins(0, 2, 0, 2);
  layout->setSpacing(0);
  // The labels' object names derive from the line's: "nasServerLine" gives "nasServerLineTitle"
  // and "nasServerLineSubtitle".
  const std::string base(name);
  // Both labels go back to the caller through the reference parameters, but the line owns them as
  // their parent, so the caller must not delete them.
  title = textLabel({}, nullptr, line);
  title->setObjectName(QString::fromStdString(base + "Title"));
  subtitle = textLabel({}, nullptr, line);
  subtitle->setObjectName(QString::fromStdString(base + "Subtitle"));
  QFont small = subtitle->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  subtitle->setFont(small);
  layout->addWidget(title);
  layout->addWidget(subtitle);
  return line;
}

// Labels re-lay their text out on every setText; most redraws change none.
void setText(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

// An exception_ptr cannot be inspected directly, so it is rethrown and sorted by type here. Types
// derived from SyncPreviewFailure count as well. The pointer must not be null, because rethrowing
// a null one is undefined.
bool isSyncFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SyncPreviewFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The same test for FormatError, with the same demand for a non-null pointer. Callers show such a
// failure's own message and put a general sentence in place of failures they do not recognise.
bool isFormatError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const FormatError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Sends the description and stack to the debug output; the panel's own text for the same failure
// is set separately by the caller.
void failureLine(const char* head, std::exception_ptr error) {
  platform::debugLine(std::string(head) + describeFailure(error) + "\n" + failureStack(error));
}

// What a successful preview read.
struct PreviewResult {
  // Shared because the panel keeps it as _reader while a running job holds a copy of its own.
  std::shared_ptr<RevisionSyncReadOnly> client;
  SyncStatus status;
  std::vector<SyncChange> changes;
  std::vector<SyncPhotoMeta> photos;
  std::optional<SyncPlantRecord> sample;
};

// What the apply step brings back to the panel.
struct ApplyResult {
  // The two counts below stay 0 when there is no reader, since the layout download is then
  // skipped.
  std::string report;
  int layouts = 0;
  size_t conflicts = 0;
};

}  // namespace

// build() has to run first: the review listener needs the slot it creates, and redraw() uses its
// widgets without null checks. The session and the library are kept by reference and also reach
// workers as addresses, so both must outlive the panel and any job it started.
RevisionSyncPreview::RevisionSyncPreview(AccountService& session, NasLibrary& nas, Refresh refresh,
                                         std::function<bool()> editUnlocked, Authorize authorize, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _nas(nas),
      _refresh(std::move(refresh)),
      _editUnlocked(std::move(editUnlocked)),
      _authorize(std::move(authorize)) {
  setObjectName(QStringLiteral("revisionSyncPreview"));
  build();
  _reviewLifecycle.listen([this](const std::optional<ReviewDisplay>& display) { showReviewDisplay(display); });
  redraw();
}

RevisionSyncPreview::~RevisionSyncPreview() {
  // Workers see the panel gone at their next check; their results are dropped.
  _mirror->shown = false;
  // A job may still hold this client through its own shared_ptr, so closing it here does not free
  // it under that job.
  if (_reader) _reader->close();
  _reviewLifecycle.dispose();
}

// Creates the fixed widgets once; later changes only show, hide, enable or relabel them. The one
// part that is rebuilt is the review panel, for which only an empty slot is made here.
void RevisionSyncPreview::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new ui::Card(this);
  card->setObjectName(QStringLiteral("nasReviewCard"));
  outer->addWidget(card);
  auto* section = new ui::CollapsibleSection(QStringLiteral("Authenticated TEST NAS synchronization"), card);
  section->setObjectName(QStringLiteral("nasReviewSection"));
  // The header shows its fold arrow, so the sync icon leads the subtitle.
  auto* subtitleRow = new QWidget(section);
  auto* subtitleLayout = new QHBoxLayout(subtitleRow);
  subtitleLayout->setContentsMargins(8, 0, 0, 4);
  auto* syncIcon = new QLabel(subtitleRow);
  syncIcon->setObjectName(QStringLiteral("nasReviewIcon"));
  syncIcon->setPixmap(settings::glyph(Glyph::refresh, palette().color(QPalette::Highlight)).pixmap(20, 20));
  subtitleLayout->addWidget(syncIcon);
  subtitleLayout->addWidget(
      textLabel(QStringLiteral("TEST server only: verified downloads and local test-library apply"),
                "nasReviewSubtitle", subtitleRow),
      1);
  // Index 1 places the row directly below the header and above the content. The cast is unchecked
  // and relies on the section having a QVBoxLayout.
  static_cast<QVBoxLayout*>(section->layout())->insertWidget(1, subtitleRow);
  card->contentLayout()->addWidget(section);
  outer->addStretch(1);
  QWidget* content = section->content();
  QVBoxLayout* column = section->contentLayout();
  column->setSpacing(8);

  auto* reviewHolder = new QWidget(content);
  reviewHolder->setObjectName(QStringLiteral("stagedReviewDisplay"));
  // Stays empty until a review delivers a display; showReviewDisplay() also takes the new panel's
  // parent from this layout.
  _reviewSlot = new QVBoxLayout(reviewHolder);
  _reviewSlot->setContentsMargins(0, 0, 0, 0);
  column->addWidget(reviewHolder);

  column->addWidget(
      textLabel(QStringLiteral("Uses the existing protected NAS login and Cloudflare Access settings. "
                               "Requires a separately configured HTTPS sync-test route; the NAS localhost "
                               "port 18878 is not directly accessible to the app. Nothing is imported or "
                               "published during this preview."),
                "nasPreviewNote", content));
  QLabel* endpoint = textLabel(
      QStringLiteral("Expected private test endpoint: https://") + qs(edition::syncHost) + QStringLiteral("/"),
      "nasExpectedEndpoint", content);
  QFont small = endpoint->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  endpoint->setFont(small);
  endpoint->setAlignment(Qt::AlignLeft);
  column->addWidget(endpoint);

  auto* previewButton =
      button(StyledButton::Look::outlined, "Preview remote library (no changes)", "nasPreviewButton", content);
  previewButton->setGlyph(Glyph::checklist);
  _previewButton = previewButton;
  column->addWidget(_previewButton, 0, Qt::AlignLeft);
  _previewErrorText = textLabel({}, "nasPreviewError", content);
  QPalette errorPalette = _previewErrorText->palette();
  // The theme's error colour.
  errorPalette.setColor(QPalette::WindowText, QColor(0xB3, 0x26, 0x1E));
  _previewErrorText->setPalette(errorPalette);
  column->addWidget(_previewErrorText);

  // Holds what makes sense only after a successful preview, so redraw() can hide it all with one
  // call while _status is empty.
  _statusGroup = new QWidget(content);
  _statusGroup->setObjectName(QStringLiteral("nasStatusGroup"));
  auto* group = new QVBoxLayout(_statusGroup);
  group->setContentsMargins(0, 0, 0, 0);
  group->setSpacing(8);
  group->addWidget(denseLine("nasServerLine", _serverLine, _serverDetail, _statusGroup));
  // Kept in a member, unlike the server line, because redraw() hides the whole line when the
  // preview found no plant to sample.
  _sampleGroup = denseLine("nasSampleLine", _sampleLine, _sampleDetail, _statusGroup);
  group->addWidget(_sampleGroup);
  auto* verify = button(StyledButton::Look::outlined, "Verify one sample photograph (downloads bytes)",
                        "nasVerifyPhotoButton", _statusGroup);
  verify->setGlyph(Glyph::shield);
  _verifyButton = verify;
  group->addWidget(_verifyButton, 0, Qt::AlignLeft);
  _photoProgress = bar("nasPhotoProgress", _statusGroup);
  group->addWidget(_photoProgress);
  _photoText = textLabel({}, "nasPhotoMessage", _statusGroup);
  group->addWidget(_photoText);
  group->addWidget(
      textLabel(QStringLiteral("Phase 4E.1: download records and SHA-256 verified images to an isolated test "
                               "staging folder. This does NOT import into the local Library. Legacy "
                               "photograph metadata may require attribution review, so applying staged "
                               "photos remains disabled."),
                "nasStageNote", _statusGroup));
  auto* stage = button(StyledButton::Look::filled, "Download / review TEST NAS", "nasStageButton", _statusGroup);
  stage->setGlyph(Glyph::download);
  _stageButton = stage;
  auto* apply = button(StyledButton::Look::tonal, "Apply verified library changes", "nasApplyButton", _statusGroup);
  apply->setGlyph(Glyph::check);
  _applyButton = apply;
  auto* publish = button(StyledButton::Look::tonal, "Publish local changes to NAS", "nasPublishButton", _statusGroup);
  publish->setGlyph(Glyph::upload);
  _publishButton = publish;
  for (QPushButton* b : {_stageButton, _applyButton, _publishButton}) group->addWidget(b, 0, Qt::AlignLeft);
  _workProgress = bar("nasWorkProgress", _statusGroup);
  group->addWidget(_workProgress);
  _cancelButton =
      button(StyledButton::Look::text, "Cancel staging after current transfer", "nasCancelStagingButton", _statusGroup);
  group->addWidget(_cancelButton, 0, Qt::AlignLeft);
  _operationText = textLabel({}, "nasOperationMessage", _statusGroup, true);
  group->addWidget(_operationText);
  column->addWidget(_statusGroup);

  auto* review = button(StyledButton::Look::outlined, "Review existing staged metadata (no changes)",
                        "nasReviewStageButton", content);
  review->setGlyph(Glyph::checklist);
  _reviewButton = review;
  auto* viewer =
      button(StyledButton::Look::outlined, "View isolated NAS library (read-only)", "nasViewerButton", content);
  viewer->setIconMaker([](const QColor& ink) { return ui::icon(ui::Icon::books, ink, 20); });
  _viewerButton = viewer;
  column->addWidget(_reviewButton, 0, Qt::AlignLeft);
  column->addWidget(_viewerButton, 0, Qt::AlignLeft);
  _reviewProgress = bar("nasReviewProgress", content);
  column->addWidget(_reviewProgress);
  _reviewText = textLabel({}, "nasReviewMessage", content, true);
  column->addWidget(_reviewText);

  connect(_previewButton, &QPushButton::clicked, this, [this] { preview(); });
  connect(_verifyButton, &QPushButton::clicked, this, [this] { verifyOnePhoto(); });
  connect(_stageButton, &QPushButton::clicked, this, [this] { stageTestSnapshot(); });
  connect(_applyButton, &QPushButton::clicked, this, [this] { applyTestNasSnapshot(); });
  connect(_publishButton, &QPushButton::clicked, this, [this] {
    // Asked again at the click: the button shows the state of the last redraw, and the library may
    // have become busy or gained a candidate since.
    if (publishEnabled()) publishTestNasPlants();
  });
  connect(_cancelButton, &QPushButton::clicked, this, [this] {
    // Two flags for two readers: _cancelRequested lets the redraw disable the button, while
    // _mirror->cancel is what the staging worker's check sees. The worker is not interrupted; it
    // notices the request the next time it asks for authorization.
    setState([this] {
      _cancelRequested = true;
      _mirror->cancel = true;
    });
  });
  connect(_reviewButton, &QPushButton::clicked, this, [this] { reviewExistingStage(); });
  connect(_viewerButton, &QPushButton::clicked, this, [this] { openViewer(); });
}

// ---- drawing -----------------------------------------------------------------

bool RevisionSyncPreview::onlineSession() const {
  // The token is copied once, so both tests below look at the same value; an empty token counts as
  // none.
  const std::optional<std::string> token = _session.token();
  return token && !token->empty() && !_session.offline();
}

// Looks at the disk on each call that gets past the first test, so the answer can change between
// two redraws without any member changing.
bool RevisionSyncPreview::nasHasStagedCandidate() const {
  // The staged fields change on a worker only while the NAS object is busy,
  // and every NAS job of this panel sets a busy flag of its own first.
  if (busy() || _nas.busy || !_nas.stagedCandidate) return false;
  // A candidate whose folder a clean-up removed is not offered: applying it
  // would fail after the baseline was written and block the NAS object.
  return platform::kindOf(_nas.stagedCandidate->directory) == platform::EntryKind::directory;
}

// Ties the action to the login that staged the snapshot: if it was staged under token A and the
// session now has token B, the answer is no, although the candidate still exists. _stagedToken is
// empty until a staging run succeeds, and is emptied again when a new run starts or an apply
// succeeds.
bool RevisionSyncPreview::applyEnabled() const {
  if (busy() || !_stagedToken || !onlineSession() || _session.token() != _stagedToken) return false;
  return !_nas.blocked && !_nas.busy && nasHasStagedCandidate();
}

// A staged candidate blocks publishing until it is gone, and a cursor of 0 blocks it as well; 1 is
// the lowest value that passes.
bool RevisionSyncPreview::publishEnabled() const {
  if (busy() || _nas.busy || _nas.blocked) return false;
  return _nas.cursor >= 1 && !_nas.stagedCandidate;
}

// The change runs before this returns, so callers may capture their locals by reference. It must
// be called on the UI thread, because the redraw touches widgets.
void RevisionSyncPreview::setState(const std::function<void()>& change) {
  change();
  redraw();
}

// Writes the panel from the members alone, so a caller need not know which widgets depend on the
// field it changed. An empty optional message hides its label and leaves the old text in it.
// stateChanged goes out on each call, even if nothing differs, so a slot that calls setState()
// directly would recurse.
void RevisionSyncPreview::redraw() {
  const bool isBusy = busy();
  _previewButton->setEnabled(!isBusy);
  _previewErrorText->setVisible(_previewError.has_value());
  if (_previewError) setText(_previewErrorText, qs(*_previewError));

  _statusGroup->setVisible(_status.has_value());
  if (_status) {
    // Counts distinct images, since several records can share one: three records with two
    // different hashes give 2. The views refer to data held by _photos, which must not change
    // while the set is in use.
    std::unordered_set<std::string_view> media;
    media.reserve(_photos.size());
    for (const SyncPhotoMeta& photo : _photos) media.insert(photo.sha256);
    setText(_serverLine, QStringLiteral("Server: %1 plants (%2 deleted), %3 photo records")
                             .arg(_status->plants)
                             .arg(_status->deleted)
                             .arg(_status->photos));
    setText(_serverDetail, QStringLiteral("%1 change events inspected; %2 distinct media files.")
                               .arg(qsizetype(_changes.size()))
                               .arg(qsizetype(media.size())));
    _sampleGroup->setVisible(_sampleRecord.has_value());
    if (_sampleRecord) {
      const Json& plant = _sampleRecord->plant;
      // A plant that is not an object, a missing key and a value that is not a string all give
      // nullopt, so an odd record falls back to "Unnamed" or an empty text instead of throwing in
      // the middle of a redraw.
      auto field = [&plant](const char* key) -> std::optional<std::string> {
        if (!plant.is_object()) return std::nullopt;
        auto found = plant.find(key);
        if (found == plant.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
      };
      setText(_sampleLine, QStringLiteral("Sample record: ") + qs(field("latin").value_or("Unnamed")));
      setText(_sampleDetail,
              qs(field("common").value_or("")) + QStringLiteral(" · revision ") +
                  QString::number(_sampleRecord->revision) + QStringLiteral(" · ") +
                  (_sampleRecord->deleted ? QStringLiteral("Deleted record retained") : QStringLiteral("Active")));
    }
    _verifyButton->setEnabled(!isBusy && !_photos.empty());
    _photoProgress->setVisible(_verifyingPhoto);
    _photoText->setVisible(_photoMessage.has_value());
    if (_photoMessage) setText(_photoText, qs(*_photoMessage));
    _stageButton->setEnabled(!isBusy && onlineSession());
    _applyButton->setEnabled(applyEnabled());
    _publishButton->setEnabled(publishEnabled());
    _workProgress->setVisible(_working);
    _cancelButton->setVisible(_working);
    // One click is enough for a run; the button comes back when the next staging run resets the
    // flag.
    _cancelButton->setEnabled(!_cancelRequested);
    _operationText->setVisible(_operationMessage.has_value());
    if (_operationMessage) setText(_operationText, qs(*_operationMessage));
  }

  _reviewButton->setEnabled(!isBusy && !_reviewing);
  _viewerButton->setEnabled(!isBusy && !_reviewing);
  _reviewProgress->setVisible(_reviewing);
  _reviewText->setVisible(_reviewMessage.has_value());
  if (_reviewMessage) setText(_reviewText, qs(*_reviewMessage));
  emit stateChanged();
}

// Runs as the lifecycle's listener. The old panel is deleted before a new one is made, so the slot
// never holds two, and an empty display just clears it. The guarded pointer turns null on
// deletion, which keeps the next call from deleting the same panel again.
void RevisionSyncPreview::showReviewDisplay(const std::optional<ReviewDisplay>& display) {
  if (_reviewPanel) delete _reviewPanel.data();
  if (display) {
    _reviewPanel = new ReadOnlyReviewPanel(*display, _reviewSlot->parentWidget());
    _reviewSlot->addWidget(_reviewPanel);
  }
}

// Returns a check that a job can call repeatedly. The token is the caller's and the server URL is
// the one at this moment, so a later change of either makes the answer false. Staging passes true
// for observeCancel. Apply passes false, because a cancel request that arrived too late to stop
// staging stays set in the mirror and would otherwise refuse the apply that follows.
std::function<bool()> RevisionSyncPreview::stillAuthorized(std::string token, bool observeCancel) const {
  // Called from workers: reads only the mirror and the session's guarded fields.
  return
      [mirror = _mirror, session = &_session, token = std::move(token), server = _session.serverUrl(), observeCancel] {
        if (!mirror->shown || (observeCancel && mirror->cancel)) return false;
        const std::optional<std::string> now = session->token();
        return now && !now->empty() && *now == token && !session->offline() && session->serverUrl() == server;
      };
}

// ---- preview -----------------------------------------------------------------

void RevisionSyncPreview::preview() {
  if (busy()) return;
  // Earlier results go before the request starts, so a failed preview leaves the status group
  // hidden and not filled with old counts. _reader is kept until a new client replaces it; the
  // empty _status and _photos are what stop staging and photo checks from using it meanwhile.
  setState([this] {
    _previewing = true;
    _previewError.reset();
    _status.reset();
    _sampleRecord.reset();
    _photoMessage.reset();
    _changes.clear();
    _photos.clear();
  });
  const std::optional<std::string> token = _session.token();
  const std::optional<std::string> server = _session.serverUrl();
  // A store set on the panel takes precedence over the platform's shared one. The worker receives
  // only its address, so it has to outlive the job.
  const ProtectedStringStore* store = _connectionStore ? _connectionStore : &PlatformProtectedStringStore::shared();
  // The common end of each path, called with null on success. The error text is set first, so the
  // redraw that clears _previewing shows it too.
  auto finish = [this](std::exception_ptr error) {
    if (error)
      _previewError = isSyncFailure(error) || isFormatError(error)
                          ? ui::userMessage(error)
                          : "The read-only preview could not complete. Check the private test route and sign-in "
                            "session.";
    setState([this] { _previewing = false; });
  };
  // Goes through finish() and not a bare return, because _previewing is already set and has to be
  // cleared again.
  if (!token || token->empty()) {
    finish(std::make_exception_ptr(SyncPreviewFailure("Sign in to the isolated NAS test account first.")));
    return;
  }
  ui::Background::run(
      this,
      [mirror = _mirror, token = *token, server, store] {
        std::optional<SavedAuthConnection> saved = AuthConnectionVault(*store).load();
        // The saved credentials belong to one server, so the session must be on that same server
        // before a client is built with them.
        if (!saved || !server || *server != saved->url())
          throw SyncPreviewFailure("The active NAS login and protected test connection do not match.");
        const std::string endpoint = RevisionSyncReadOnly::endpointForAuth(saved->url());
        PreviewResult result;
        result.client = std::make_shared<RevisionSyncReadOnly>(token, saved->accessClientId(),
                                                               saved->accessClientSecret(), endpoint);
        RevisionSyncReadOnly& client = *result.client;
        try {
          client.verifyHealth();
          // The latest event id sets how far the changes are read: 250 gives 250 / 100 + 1 = 3,
          // 300 gives 4, and 0 still gives 1.
          result.status = client.status();
          // As far as the status's latest event reaches at 100 a page, as staging reads it.
          result.changes = client.allChanges(result.status.latestEventId / 100 + 1);
          result.photos = client.allPhotos();
          // Ids may have gaps, so fewer changes than the latest id are accepted, but never more:
          // at 250, 240 changes pass and 251 fail. The photo count must match exactly.
          if (int64_t(result.changes.size()) > result.status.latestEventId ||
              int64_t(result.photos.size()) != result.status.photos)
            throw SyncPreviewFailure("The synchronization preview counts did not match the test server.");
          // Fetches only the first plant among the changes, as a sample. Without one the optional
          // stays empty and the preview still succeeds.
          for (const SyncChange& change : result.changes) {
            if (change.kind != "plant") continue;
            result.sample = client.plant(change.id);
            break;
          }
        } catch (...) {
          // The result never reaches the panel on this path, and the panel closes only its own
          // _reader, so the client is closed here.
          client.close();
          throw;
        }
        // A panel that went away meanwhile never takes the client over.
        if (!mirror->shown) client.close();
        return result;
      },
      [this, finish](PreviewResult result) {
        // The former client is closed before its pointer is replaced; after that the panel has no
        // way to reach it.
        if (_reader) _reader->close();
        _reader = std::move(result.client);
        _status = std::move(result.status);
        _changes = std::move(result.changes);
        _photos = std::move(result.photos);
        _sampleRecord = std::move(result.sample);
        // Comes after the moves, so the one redraw it causes sees the complete new set.
        finish(nullptr);
      },
      [finish](std::exception_ptr error) { finish(error); });
}

// ---- sample photograph -----------------------------------------------------

void RevisionSyncPreview::verifyOnePhoto() {
  // _photos must not be empty, since front() is read below. The reader is tested separately
  // because it has its own lifetime: after a failed preview an older one can remain while the list
  // is empty.
  if (busy() || _photos.empty() || !_reader) return;
  setState([this] {
    _verifyingPhoto = true;
    _photoMessage.reset();
  });
  // The job holds its own reference to the reader and a copy of the photo record, so it does not
  // depend on the panel's members while it downloads.
  ui::Background::run(
      this, [reader = _reader, photo = _photos.front()] { return reader->verifyPhoto(photo); },
      [this](int64_t bytes) {
        setState([this, bytes] {
          _photoMessage = "Sample photograph verified: " + std::to_string(bytes) + " bytes; SHA256 matched.";
          _verifyingPhoto = false;
        });
      },
      [this](std::exception_ptr error) {
        setState([this, error] {
          _photoMessage = isSyncFailure(error) ? failureMessage(error) : "Sample photograph verification failed.";
          _verifyingPhoto = false;
        });
      });
}

// ---- staging -----------------------------------------------------------------

void RevisionSyncPreview::stageTestSnapshot() {
  if (busy() || !_reader || !_status || !onlineSession()) return;
  const std::string token = *_session.token();
  // The reader keeps the token it was built with. After a new sign-in it would download under the
  // old token while the authorization check expects the new one, so a fresh preview is required.
  if (_reader->token() != token) {
    setState([this] { _operationMessage = "NAS login changed. Refresh the remote preview."; });
    return;
  }
  // Both cancel flags are reset before the job starts; a request left from the last run would make
  // the first authorization check fail.
  setState([this] {
    _working = true;
    _cancelRequested = false;
    _mirror->cancel = false;
    _operationMessage = "Preparing isolated TEST snapshot...";
  });
  // Dropped before the job and restored only on success, so a failed or cancelled run leaves apply
  // disabled.
  _stagedToken.reset();
  NasLibrary* nas = &_nas;
  ui::Background::run(
      this,
      [nas, reader = _reader, authorized = stillAuthorized(token, true)](const ui::ProgressSink& sink) {
        return nas->prepare([&sink](const std::string& stage) { sink(0, stage); }, *reader, authorized);
      },
      [this, token](std::string summary) {
        platform::debugLine("X21B15 TEST NAS REVIEW READY");
        setState([this, &token, &summary] {
          // Stores the token the job started with, not the session's present one, so a sign-in
          // that happened meanwhile keeps apply disabled.
          _stagedToken = token;
          _operationMessage = std::move(summary);
          _working = false;
        });
      },
      [this](std::exception_ptr error) {
        failureLine("X21B15 TEST NAS DOWNLOAD FAILED: ", error);
        setState([this, error] {
          _operationMessage = isSyncFailure(error)
                                  ? failureMessage(error)
                                  : "Staging failed or was interrupted. No local database changes were made.";
          _working = false;
        });
      },
      [this](int, const QString& stage) { setState([this, &stage] { _operationMessage = stage.toStdString(); }); });
}

// ---- apply -------------------------------------------------------------------

void RevisionSyncPreview::applyTestNasSnapshot() {
  // Repeats the conditions of applyEnabled() at the click, because the session or the staged
  // folder may have changed since the last redraw. It also makes the two dereferences below valid.
  if (!_stagedToken || busy() || _nas.busy || _nas.blocked || !nasHasStagedCandidate() || !onlineSession() ||
      _session.token() != _stagedToken)
    return;
  const std::string staged = *_stagedToken;
  // Read before any NAS job starts; nothing else stages while `_working` is set.
  const int64_t legacy = _nas.stagedCandidate->legacyPhotoReviewCount;
  // Set before the dialog opens, since the dialog lets other events through and no second job may
  // start behind it.
  setState([this] {
    _working = true;
    _operationMessage = "Applying the verified snapshot...";
  });
  bool approval = false;
  // With 0 such photographs no question is asked and approval stays false. With 3, the dialog
  // names 3, and only a yes turns approval true.
  if (legacy >= 1) {
    QPointer<RevisionSyncPreview> self(this);
    const bool yes = ui::confirm(
        this, QStringLiteral("Legacy photograph review"),
        QString::number(legacy) +
            QStringLiteral(" photographs have incomplete or unverified attribution. Their original NAS metadata and "
                           "images will be preserved for local viewing and audit. These photographs remain blocked "
                           "from publication until attribution is reviewed."),
        QStringLiteral("Apply for local viewing"));
    // The panel may be deleted while the dialog is open; then no member may be touched, not even
    // to clear _working.
    if (!self) return;
    if (!yes) {
      // The token and the candidate are left alone, so the user can press apply again later
      // without another download.
      setState([this] {
        _operationMessage = "Snapshot remains ready for review.";
        _working = false;
      });
      return;
    }
    approval = true;
  }
  runApply(approval, staged);
}

// The authorization check is bound to the token used for staging, so a login that changed while
// the dialog was open is refused by the worker's check, too.
void RevisionSyncPreview::runApply(bool approval, std::string stagedToken) {
  NasLibrary* nas = &_nas;
  ui::Background::run(
      this,
      [nas, approval, reader = _reader, authorized = stillAuthorized(stagedToken, false)] {
        ApplyResult result;
        result.report = nas->apply(approval, authorized);
        if (reader) {
          // Runs after apply(), so a failure here reaches the error callback although the snapshot
          // has already been applied.
          PhotoPresentationSync::Download layouts = sharedPresentation(*nas, *reader, authorized)->download();
          result.layouts = layouts.applied;
          result.conflicts = layouts.conflicts.size();
        }
        return result;
      },
      [this](ApplyResult result) {
        platform::debugLine(result.report);
        std::string line =
            result.report + "\n" + std::to_string(result.layouts) + " shared photograph layout(s) applied.";
        if (result.conflicts > 0) line += PhotoPresentationSync::keptConflictsSuffix(result.conflicts);
        // Clearing the token keeps the same snapshot from being applied twice. _working stays set
        // on purpose, so the panel remains busy until the refresh reports back.
        setState([this, &line] {
          _operationMessage = std::move(line);
          _stagedToken.reset();
        });
        // The refresh may take its time or replace the view, so its callback must cope with a
        // panel that no longer exists.
        QPointer<RevisionSyncPreview> self(this);
        auto done = [self] {
          if (self) self->setState([&] { self->_working = false; });
        };
        // Without a refresh callback done() is called directly; otherwise _working would never be
        // cleared.
        if (_refresh)
          _refresh(done);
        else
          done();
      },
      [this](std::exception_ptr error) {
        failureLine("X21B15 TEST NAS APPLY FAILED: ", error);
        // Here _working is cleared at once, so the refresh below, if it runs, gets a callback that
        // does nothing.
        setState([this, error] {
          _operationMessage = "Apply did not complete: " + ui::userMessage(error);
          _working = false;
        });
        // A snapshot that stood before a later step failed still changed the
        // library under the home screen.
        if (!_nas.busy && !_nas.stagedCandidate && _refresh) _refresh([] {});
      });
}

// ---- staged review -----------------------------------------------------------

void RevisionSyncPreview::_k3iSetState(int64_t generation, const std::function<void()>& change) {
  // Works like setState(), but the guard decides by generation whether the change is applied, so a
  // late result of an outdated review cannot overwrite the state of a newer one. A refused change
  // causes no redraw. The guard is created on first use.
  if (!_k3iGuard) _k3iGuard.emplace(_reviewLifecycle);
  if (_k3iGuard->commit(generation, change)) redraw();
}

void RevisionSyncPreview::reviewExistingStage() {
  // Checked before a generation begins as well: a refused request must not
  // make the running review stale and leave its flag set.
  if (busy() || _reviewing) return;
  // Shared by the callbacks below, which can run after this method has returned. `started` tells
  // the last one whether this run ever set _reviewing.
  struct Run {
    int64_t generation = 0;
    bool started = false;
    RevisionStageReview counts;
  };
  auto run = std::make_shared<Run>();
  try {
    // The first function does the work under the generation it is given and reports through
    // finish, with null for success. The second receives that outcome and turns it into the
    // message.
    ReviewWorkflowBoundary(_reviewLifecycle)
        .run(
            [this, run](int64_t generation, ReviewWorkflowBoundary::Finish finish) {
              run->generation = generation;
              // Asked again now that the generation exists. Leaving with `started` still false
              // makes the closing callback return without touching the message or the flag.
              if (busy() || _reviewing) {
                finish(nullptr);
                return;
              }
              run->started = true;
              _k3iSetState(generation, [this] {
                _reviewing = true;
                _reviewMessage.reset();
              });
              ui::Background::run(
                  this, [] { return reviewExistingApplicationStage(); },
                  [this, run, finish](OfflineStageOutcome outcome) {
                    // Stored before finish(), because the closing callback builds its summary from
                    // these counts. The display takes another path: complete() gives it to the
                    // lifecycle, whose listener puts it in the slot.
                    run->counts = outcome.counts;
                    _reviewLifecycle.complete(run->generation, std::move(outcome.display));
                    finish(nullptr);
                  },
                  [finish](std::exception_ptr failure) { finish(failure); });
            },
            // Reached only while the panel lives: Background drops late results.
            [this, run](std::exception_ptr failure) {
              if (!run->started) return;
              _k3iSetState(run->generation, [&] {
                if (!failure)
                  _reviewMessage = offlineStageSummary(run->counts);
                else
                  _reviewMessage = isFormatError(failure) ? ui::userMessage(failure)
                                                          : "The staged manifest could not be reviewed. No data was "
                                                            "changed.";
              });
              // Committed under the same generation, so an outdated run cannot clear the flag of a
              // newer one.
              _k3iSetState(run->generation, [this] { _reviewing = false; });
            });
  } catch (const std::exception&) {
    // A disposed lifecycle: the panel is closing.
  }
}

void RevisionSyncPreview::openViewer() {
  // The button's state dates from the last redraw, so the condition is tested again at the click.
  if (busy() || _reviewing) return;
  openSnapshotViewer(this);
}

}  // namespace hvl
