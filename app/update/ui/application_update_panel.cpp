/*
 * Shows the state of the application update and starts its operations from buttons. The
 * constructor builds the widgets once; from then on refresh sets their text, visibility and
 * enabled state from the current coordinator, and runs again whenever the coordinator notifies its
 * listener. The coordinator comes from a source function and may be absent or replaced, which sync
 * handles by moving the listener across. Preparing and discarding an installation finish in
 * callbacks, so `_working` blocks a second request meanwhile and a guarded pointer lets a callback
 * outlive the panel.
 */
#include "app/update/ui/application_update_panel.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/ui/card.h"
#include "app/ui/dialogs.h"
#include "app/ui/failure_text.h"
#include "app/ui/settings_widgets.h"
#include "app/update/application_update_coordinator.h"

namespace hvl {

namespace {

using settings::Glyph;
using settings::StyledButton;
using ui::qs;

QString versionText(const ApplicationVersion& version) { return qs(version.text()); }

StyledButton* button(StyledButton::Look look, const char* text, const char* name, QWidget* parent) {
  return new StyledButton(look, QString::fromUtf8(text), name, parent);
}

}  // namespace

bool confirmWindowsUpdatePreparation(QWidget* parent) {
  return ui::confirm(parent, QStringLiteral("Prepare Application Update?"),
                     QStringLiteral("HVL will prepare a verified installation package. Your plant library and "
                                    "installed program files will not be changed. The application will remain open."),
                     QStringLiteral("Prepare"), ui::ConfirmOptions{.dismissable = false});
}

QString ApplicationUpdatePanel::sizeText(int64_t bytes) {
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" bytes");
  if (bytes < 1048576) return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KiB");
  return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MiB");
}

// Widgets are created first and laid out afterwards, so the order of the addWidget calls, not of
// creation, is what the user sees from top to bottom.
ApplicationUpdatePanel::ApplicationUpdatePanel(CoordinatorSource coordinator, QString installedVersionText,
                                               std::function<void()> onInstall, QWidget* parent)
    : QWidget(parent),
      _source(std::move(coordinator)),
      _installedVersionText(std::move(installedVersionText)),
      _onInstall(std::move(onInstall)) {
  setObjectName(QStringLiteral("updatePanel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(settings::heading(QStringLiteral("Update Application"), this, "updatePanelTitle"));
  column->addWidget(
      settings::bodyText(QStringLiteral("Update the HVL application independently of your plant library."), this));
  _installed = settings::bodyText({}, this, "installedVersion");
  _channel = settings::bodyText({}, this, "releaseChannel");
  _notConfigured = settings::bodyText(QStringLiteral("Application updates are not configured for this build."), this,
                                      "updatesNotConfigured");
  _status = settings::bodyText({}, this, "updateStatus");
  _message = settings::bodyText({}, this, "updateMessage");
  _busyBar = new QProgressBar(this);
  _busyBar->setObjectName(QStringLiteral("updateBusyProgress"));
  // An empty range makes Qt show a moving busy indicator instead of a share of the work.
  _busyBar->setRange(0, 0);
  _busyBar->setTextVisible(false);

  auto* check = button(StyledButton::Look::outlined, "Check for Updates", "checkForUpdatesButton", this);
  check->setGlyph(Glyph::refresh);
  _check = check;
  _available = settings::bodyText({}, this, "availableVersion");
  _downloadSize = settings::bodyText({}, this, "downloadSize");
  auto* card = new ui::Card(this);
  card->setObjectName(QStringLiteral("releaseNotesCard"));
  card->contentLayout()->addWidget(settings::bodyText(QStringLiteral("Release notes"), card));
  _notes = settings::bodyText({}, card, "releaseNotes");
  _notes->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  card->contentLayout()->addWidget(_notes);
  _notesCard = card;
  _downloadBar = new QProgressBar(this);
  _downloadBar->setObjectName(QStringLiteral("updateDownloadProgress"));
  _downloadBar->setTextVisible(false);
  _downloadText = settings::bodyText({}, this, "updateDownloadText");
  auto* download = button(StyledButton::Look::filled, "Download Update", "downloadUpdateButton", this);
  download->setGlyph(Glyph::download);
  _download = download;
  _cancel = button(StyledButton::Look::outlined, "Cancel Update Operation", "cancelUpdateButton", this);
  _prepare = button(StyledButton::Look::tonal, "Prepare Installation", "prepareInstallationButton", this);
  _preparedLine = settings::bodyText(
      QStringLiteral("Installation evidence retained. No program files have been replaced."), this, "preparedLine");
  _discardPrepared =
      button(StyledButton::Look::outlined, "Discard Prepared Installation", "discardPreparedInstallationButton", this);
  _refusal = settings::bodyText({}, this, "installationRefusal");
  _install = button(StyledButton::Look::filled, "Install Update", "installUpdateButton", this);
  _discard = button(StyledButton::Look::text, "Discard Downloaded Update", "discardDownloadedUpdateButton", this);
  _notEnabled =
      settings::bodyText(QStringLiteral("Installation is not enabled in this build."), this, "installationNotEnabled");

  for (QWidget* w : std::initializer_list<QWidget*>{_installed, _channel, _notConfigured, _status, _message, _busyBar})
    column->addWidget(w);
  column->addWidget(_check, 0, Qt::AlignLeft);
  for (QWidget* w : std::initializer_list<QWidget*>{_available, _downloadSize, _notesCard, _downloadBar, _downloadText})
    column->addWidget(w);
  for (QWidget* w : std::initializer_list<QWidget*>{_download, _cancel, _prepare})
    column->addWidget(w, 0, Qt::AlignLeft);
  column->addWidget(_preparedLine);
  column->addWidget(_discardPrepared, 0, Qt::AlignLeft);
  column->addWidget(_refusal);
  for (QWidget* w : std::initializer_list<QWidget*>{_install, _discard}) column->addWidget(w, 0, Qt::AlignLeft);
  column->addWidget(_notEnabled);
  column->addStretch(1);

  // The actions start the coordinator's operations and do not wait for them.
  connect(_check, &QPushButton::clicked, this, [this] {
    if (_coordinator) _coordinator->checkForUpdates();
  });
  connect(_download, &QPushButton::clicked, this, [this] {
    if (_coordinator) _coordinator->downloadUpdate();
  });
  connect(_cancel, &QPushButton::clicked, this, [this] {
    if (_coordinator) _coordinator->cancel();
  });
  connect(_discard, &QPushButton::clicked, this, [this] {
    if (_coordinator) _coordinator->discardDownloadedPackage();
  });
  connect(_install, &QPushButton::clicked, this, [this] {
    if (_onInstall) _onInstall();
  });
  connect(_prepare, &QPushButton::clicked, this, [this] { prepare(); });
  connect(_discardPrepared, &QPushButton::clicked, this, [this] { discardPrepared(); });
  // Must stay last: it runs refresh, which touches each of the widgets created above.
  sync();
}

// The coordinator is shared and may live longer than the panel, so the listener is taken off here.
// A negative id means none is registered.
ApplicationUpdatePanel::~ApplicationUpdatePanel() {
  if (_coordinator && _listener >= 0) _coordinator->removeListener(_listener);
}

// Asks the source again and attaches only when the coordinator differs, so repeated calls do not
// pile up listeners. The refresh runs either way.
void ApplicationUpdatePanel::sync() {
  std::shared_ptr<ApplicationUpdateCoordinator> now = _source ? _source() : nullptr;
  if (now != _coordinator) attach(std::move(now));
  refresh();
}

// The listener must leave the old coordinator before the pointer is replaced, since its id belongs
// to that coordinator. With a null argument the panel simply ends up without a listener.
void ApplicationUpdatePanel::attach(std::shared_ptr<ApplicationUpdateCoordinator> coordinator) {
  if (_coordinator && _listener >= 0) _coordinator->removeListener(_listener);
  _coordinator = std::move(coordinator);
  _listener = -1;
  if (_coordinator) {
    // The guarded pointer becomes null when the panel is destroyed, so a late notification does
    // nothing.
    QPointer<ApplicationUpdatePanel> self(this);
    _listener = _coordinator->addListener([self] {
      if (self) self->refresh();
    });
  }
}

// Works from the coordinator's state as it is now and keeps nothing between calls, so it may be
// called at any time on the interface thread. Without a coordinator it falls back to the installed
// version given at construction and the "not configured" texts.
void ApplicationUpdatePanel::refresh() {
  ApplicationUpdateCoordinator* c = _coordinator.get();
  _installed->setText(QStringLiteral("Installed version: ") +
                      (c ? versionText(c->installedVersion()) : _installedVersionText));
  _channel->setText(QStringLiteral("Release channel: ") +
                    (c ? qs(std::string(channelName(c->channel()))).toUpper() : QStringLiteral("Not configured")));
  _notConfigured->setVisible(!c);
  const bool busy = c && c->busy();
  // A package that is downloaded or still pending blocks a new check for updates, and is what the
  // discard button acts on.
  const bool held = c && (c->downloadedPackage() || c->pendingPackage());
  const ApplicationUpdateState state = c ? c->state() : ApplicationUpdateState::idle;
  const bool downloading = state == ApplicationUpdateState::downloading;
  // The two branches have different types, so the result is a temporary optional; binding it to a
  // const reference keeps it alive to the end of the function.
  const auto& release = c ? c->release() : std::nullopt;
  const bool authorized = c && c->isAuthorized();

  _status->setVisible(c);
  if (c) _status->setText(qs(std::string(statusLine(state))));
  _message->setVisible(c && c->message());
  if (c && c->message()) _message->setText(qs(*c->message()));
  // While downloading, the download bar takes over, so two bars are not shown for one operation.
  _busyBar->setVisible(busy && !downloading);
  _check->setEnabled(c && !busy && !held);

  _available->setVisible(c && release);
  // Hidden first and shown again below once a Windows package is found, so a release without one
  // leaves no old size on screen.
  _downloadSize->setVisible(false);
  _notesCard->setVisible(c && release);
  _downloadBar->setVisible(c && release && downloading);
  _downloadText->setVisible(false);
  _download->setVisible(c && release && state != ApplicationUpdateState::downloaded);
  if (c && release) {
    _available->setText(QStringLiteral("Available version: ") + versionText(release->manifest.version));
    for (const auto& [platform, package] : release->manifest.packages) {
      if (platform != UpdatePlatform::windows) continue;
      _downloadSize->setText(QStringLiteral("Download size: ") + sizeText(package.sizeBytes));
      _downloadSize->setVisible(true);
      break;
    }
    // Trimming decides only whether there is anything to show; the notes themselves appear with
    // their spacing as written.
    const std::string notes = text::trim(release->manifest.releaseNotes);
    _notes->setText(notes.empty() ? QStringLiteral("No release notes provided.") : qs(release->manifest.releaseNotes));
    const auto& progress = c->progress();
    // A missing progress or an unknown total falls to the busy indicator, which also keeps the
    // division below away from zero.
    if (progress && progress->totalBytes > 0) {
      _downloadBar->setRange(0, 1000);
      double part = double(progress->receivedBytes) / double(progress->totalBytes);
      // The bar counts in thousandths: 512 of 2048 bytes is 0.25 and sets 250. The clamp keeps the
      // bar at 1000 if more bytes than announced are reported.
      _downloadBar->setValue(int(std::clamp(part, 0.0, 1.0) * 1000));
      _downloadText->setText(sizeText(progress->receivedBytes) + QStringLiteral(" of ") +
                             sizeText(progress->totalBytes));
      _downloadText->setVisible(downloading);
    } else {
      _downloadBar->setRange(0, 0);
    }
    _download->setEnabled(c->canDownload());
  }
  _cancel->setVisible(busy);

  // The prepared-installation controls.
  const bool preparedControls = held && c->channel() == UpdateChannel::production && authorized;
  const bool prepared = c && c->preparedInstallation();
  // Prepare and the prepared controls exclude each other: the button gives way to the retained
  // line and its discard button once a handoff exists.
  _prepare->setVisible(preparedControls && !prepared);
  _prepare->setEnabled(!_working && c && c->canPrepareWindowsInstallation());
  _preparedLine->setVisible(preparedControls && prepared);
  _discardPrepared->setVisible(preparedControls && prepared);
  _discardPrepared->setEnabled(!_working && !busy);

  // A refused attempt would be refused again: Install waits until something it uses changes.
  const bool refused = c && c->installationRefusal();
  _refusal->setVisible(refused && state == ApplicationUpdateState::downloaded);
  if (refused)
    _refusal->setText(QStringLiteral("Installation refused: ") + qs(ui::withoutTypeNames(*c->installationRefusal())));
  _install->setVisible(state == ApplicationUpdateState::downloaded && c);
  // Downloading is not enough for Install: a prepared handoff, authorization and an install
  // callback are needed too, with no operation running and no refusal standing.
  _install->setEnabled(!busy && prepared && authorized && _onInstall && !refused);
  _discard->setVisible(held);
  _discard->setEnabled(c && c->canDiscard());
  // Shown when the coordinator does not enable installation and no callback was given either; one
  // of the two is enough to hide it.
  _notEnabled->setVisible(c && !c->installationEnabled() && !_onInstall);
}

// Asks the user, then starts the preparation and returns before it ends. `_working` is set before
// the dialog opens so that a second click meanwhile is ignored, and each way out with the panel
// still alive has to clear it or the prepare and discard buttons stay disabled.
void ApplicationUpdatePanel::prepare() {
  if (_working || !_coordinator || !_coordinator->canPrepareWindowsInstallation()) return;
  _working = true;
  refresh();
  QPointer<ApplicationUpdatePanel> self(this);
  // Holds the coordinator the question was about, both to keep it alive and to notice if the panel
  // was moved to another one.
  std::shared_ptr<ApplicationUpdateCoordinator> asked = _coordinator;
  const bool yes = confirmWindowsUpdatePreparation(this);
  // Events can run while the dialog is open, and the panel may be gone when it returns; no member
  // may be touched before this test.
  if (!self) return;
  // The answer counts for the coordinator and state the user was asked about, so both are tested
  // again after the dialog.
  if (!yes || _coordinator != asked || !asked->canPrepareWindowsInstallation()) {
    _working = false;
    refresh();
    return;
  }
  // The outcome is told by the error alone; the handoff argument is unused, because refresh reads
  // the prepared installation back from the coordinator. Channel and authorization are read at
  // completion, so the notice fits the state at that time.
  asked->prepareWindowsInstallation([self, asked](std::shared_ptr<UpdateHandoff>, std::exception_ptr error) {
    if (!self) return;
    if (error)
      ui::notice(self, QStringLiteral("Installation preparation was not completed. Any retained evidence can be "
                                      "reviewed or discarded."));
    else if (asked->channel() == UpdateChannel::production && asked->isAuthorized())
      ui::notice(self,
                 QStringLiteral("Installation evidence prepared and verified. Select Install Update to continue."));
    else
      ui::notice(self, QStringLiteral("Installation evidence prepared and verified. Installation remains disabled."));
    self->_working = false;
    self->refresh();
  });
}

// Removes the prepared evidence but keeps the downloaded package, so an installation can be
// prepared again without another download.
void ApplicationUpdatePanel::discardPrepared() {
  if (_working || !_coordinator || _coordinator->busy() || !_coordinator->preparedInstallation()) return;
  _working = true;
  refresh();
  QPointer<ApplicationUpdatePanel> self(this);
  std::shared_ptr<UpdateHandoff> handoff = _coordinator->preparedInstallation();
  // The cleanup captures the handoff and nothing of the panel, so it does not depend on the panel
  // still being there when the coordinator runs it.
  auto cleanup = [handoff] { PreparedEvidenceCleanup::discard(*handoff); };
  _coordinator->discardPreparedWindowsInstallation(cleanup, handoff, [self](std::exception_ptr error) {
    if (!self) return;
    ui::notice(self, error
                         ? QStringLiteral("Prepared installation cleanup requires review.")
                         : QStringLiteral("Prepared installation discarded. The verified download has been retained."));
    // Cleared after failure as well as success, so the user can try again; refresh then shows
    // whatever the coordinator still holds.
    self->_working = false;
    self->refresh();
  });
}

}  // namespace hvl
