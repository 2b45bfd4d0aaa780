/*
 * Builds a centred screen and runs one attempt to finish a pending publication, with the slow work
 * done in the background. The constructor picks its texts from what the library says about missing
 * receipts, and refresh() derives the changing widgets from a few flags and the session, so a
 * change of those flags has to be followed by a refresh. recover() fixes the session token and
 * gives the worker pointers plus a shared flag; the worker checks the saved connection, opens a
 * client and lets the library recover. Progress and outcome return to the widget, where finish()
 * either calls the owner's callback or leaves the failure on screen.
 */
#include "app/publication/ui/receipted_publication_recovery.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

#include "app/accounts/account_service.h"
#include "app/accounts/saved_auth_connection.h"
#include "app/base/errors.h"
#include "app/publication/nas_library.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/ui/background.h"
#include "app/ui/centered_page.h"
#include "app/ui/failure_text.h"
#include "app/ui/icons.h"
#include "app/ui/qt_text.h"

namespace hvl {
namespace {

QLabel* textLabel(const QString& name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter);
  // Plain text keeps markup inside a failure message from being rendered as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

// Three ticked lines: the check-list of what recovery verifies.
QPixmap checklistIcon(const QColor& colour, int size) {
  return ui::drawnIcon(colour, size, [](QPainter& p) {
    for (int row = 0; row < 3; ++row) {
      // Gives rows at y = 6, 12 and 18. The tick reaches 1.5 below and above that height and ends
      // at x = 7.5, so the line starting at x = 10 stays clear of it.
      const qreal y = 6 + row * 6;
      p.drawPolyline(QPolygonF({QPointF(3, y), QPointF(4.5, y + 1.5), QPointF(7.5, y - 1.5)}));
      p.drawLine(QPointF(10, y), QPointF(21, y));
    }
  });
}

QColor errorColour(const QPalette& palette) {
  // Chosen by the window's lightness so that the text stands out: 127 or less gets the pale red,
  // 128 or more the dark one.
  return palette.color(QPalette::Window).lightness() < 128 ? QColor(0xF2, 0xB8, 0xB5) : QColor(0xB3, 0x26, 0x1E);
}

}  // namespace

// The account, library and store are kept by reference, and recover() gives their addresses to a
// worker, so they must outlive this widget and also a run still going when it closes. The two
// callbacks are owned here.
ReceiptedPublicationRecovery::ReceiptedPublicationRecovery(AccountService& account, NasLibrary& nasDownload,
                                                           std::function<void()> done,
                                                           const ProtectedStringStore& store,
                                                           std::function<void()> openWithoutNas, QWidget* parent)
    : QWidget(parent),
      _account(account),
      _nasDownload(nasDownload),
      _done(std::move(done)),
      _store(store),
      _openWithoutNas(std::move(openWithoutNas)),
      _status(QString::fromUtf8(nasDownload.receiptedAwaitsReceipts ? kInterruptedStatus : kReceiptedStatus)) {
  setObjectName(QStringLiteral("receiptedPublicationRecovery"));

  QWidget* appBar = ui::noticeAppBar(this, QStringLiteral("TEST publication recovery"), false);

  auto* column = new QWidget;
  column->setObjectName(QStringLiteral("recoveryColumn"));
  column->setMaximumWidth(520);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setSpacing(16);

  auto* icon = new QLabel(column);
  icon->setObjectName(QStringLiteral("recoveryIcon"));
  icon->setAlignment(Qt::AlignHCenter);
  icon->setPixmap(checklistIcon(palette().color(QPalette::Highlight), 72));
  icon->setAccessibleName(QStringLiteral("Recovery check list"));
  columnLayout->addWidget(icon);

  columnLayout->addWidget(textLabel(QStringLiteral("recoveryNote"),
                                    QStringLiteral("Recovery only \u2014 no records will be published again."),
                                    column));
  _statusLabel = textLabel(QStringLiteral("recoveryStatus"), _status, column);
  columnLayout->addWidget(_statusLabel);

  if (nasDownload.receiptedIdentityFailure) {
    // The opener bound the outbox although it no longer matches this library,
    // so the user learns why recovery cannot finish before trying it.
    auto* mismatch = textLabel(QStringLiteral("recoveryIdentityFailure"),
                               QStringLiteral("The pending publication does not match this library: ") +
                                   ui::qs(ui::withoutTypeNames(*nasDownload.receiptedIdentityFailure)),
                               column);
    QPalette warn = mismatch->palette();
    warn.setColor(QPalette::WindowText, errorColour(palette()));
    mismatch->setPalette(warn);
    columnLayout->addWidget(mismatch);
  }

  _signInHint = textLabel(QStringLiteral("recoverySignInHint"),
                          QStringLiteral("Close and reopen the app, then sign in online."), column);
  columnLayout->addWidget(_signInHint);

  _progress = new QProgressBar(column);
  _progress->setObjectName(QStringLiteral("recoveryProgress"));
  // Equal bounds turn the bar into a busy indicator; recovery reports texts, not a share done.
  _progress->setRange(0, 0);
  _progress->setTextVisible(false);
  _progress->setAccessibleName(QStringLiteral("Recovery in progress"));
  columnLayout->addWidget(_progress);

  _recoverButton = new QPushButton(QStringLiteral("Verify receipts and recover library"), column);
  _recoverButton->setObjectName(QStringLiteral("recoverButton"));
  _recoverButton->setDefault(true);
  _recoverButton->setAutoDefault(true);
  // Filled with the accent while it can be pressed; disabled it greys as any button.
  QPalette filled = _recoverButton->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    filled.setColor(group, QPalette::Button, palette().color(QPalette::Highlight));
    filled.setColor(group, QPalette::ButtonText, palette().color(QPalette::HighlightedText));
  }
  _recoverButton->setPalette(filled);
  connect(_recoverButton, &QPushButton::clicked, this, [this] { recover(); });
  columnLayout->addWidget(_recoverButton, 0, Qt::AlignHCenter);

  _withoutNasButton = new QPushButton(QStringLiteral("Open library without NAS"), column);
  _withoutNasButton->setObjectName(QStringLiteral("openWithoutNasButton"));
  _withoutNasButton->setFlat(true);
  connect(_withoutNasButton, &QPushButton::clicked, this, [this] {
    // Copied: the callback rebuilds the root view, which deletes this screen.
    std::function<void()> open = _openWithoutNas;
    if (open) open();
  });
  columnLayout->addWidget(_withoutNasButton, 0, Qt::AlignHCenter);

  ui::layoutCenteredPage(this, appBar, column, QStringLiteral("recovery"));
  // Comes last because refresh() uses the labels, the bar and both buttons without null checks.
  refresh();
}

// Makes the worker's next authorized check answer false. The flag outlives the widget because the
// check holds its own shared_ptr to it.
ReceiptedPublicationRecovery::~ReceiptedPublicationRecovery() { *_shown = false; }

bool ReceiptedPublicationRecovery::online() const { return _account.token().has_value() && !_account.offline(); }

// Samples the session when called. After a failed run online, for example, _attempted and _failed
// are true and _running is false: the recover button stays disabled and the way in without NAS
// shows.
void ReceiptedPublicationRecovery::refresh() {
  _statusLabel->setText(_status);
  _signInHint->setVisible(!online());
  _progress->setVisible(_running);
  _recoverButton->setEnabled(!_running && !_attempted && online());
  // Offline no attempt is possible, so the library is offered at once.
  _withoutNasButton->setVisible((_failed || !online()) && !_running);
}

// The token is read once, so the value tested here is the one the client and the later checks use.
// _attempted is never cleared, so a second call returns early even after a failure.
void ReceiptedPublicationRecovery::recover() {
  const std::optional<std::string> token = _account.token();
  if (_running || _attempted || !token || _account.offline()) return;
  _running = true;
  _attempted = true;
  refresh();

  // The worker gets pointers and copies instead of `this`, which may be deleted during the run.
  AccountService* account = &_account;
  NasLibrary* nas = &_nasDownload;
  const ProtectedStringStore* store = &_store;
  const std::string started = *token;
  std::shared_ptr<std::atomic<bool>> shown = _shown;
  // Compares with the token the run started with, so signing out, signing in anew or going offline
  // in mid-run withdraws the permission, as closing the screen does.
  NasLibrary::Authorized authorized = [shown, account, started] {
    const std::optional<std::string> now = account->token();
    return shown->load() && now && *now == started && !account->offline();
  };
  ui::Background::run(
      this,
      [account, nas, store, started, authorized](const ui::ProgressSink& sink) {
        const std::optional<SavedAuthConnection> saved = AuthConnectionVault(*store).load();
        // `saved` is tested before its URL is read, and all three conditions come before a client
        // is built from its credentials.
        need(saved && account->serverUrl() == saved->url() && authorized(),
             "The protected TEST connection does not match the online session.");
        RevisionSyncReadOnly client(started, saved->accessClientId(), saved->accessClientSecret(),
                                    RevisionSyncReadOnly::endpointForAuth(saved->url()));
        // The client is closed on both paths; the rethrow still carries the failure to finish().
        try {
          nas->recoverReceiptedPublication([sink](const std::string& text) { sink(0, text); }, client, authorized);
        } catch (...) {
          client.close();
          throw;
        }
        client.close();
      },
      [this] { finish(true, {}); }, [this](std::exception_ptr error) { finish(false, ui::failureText(error)); },
      [this](int, const QString& text) {
        // The number is ignored, as the worker sends 0 with each text.
        _status = text;
        refresh();
      });
}

// _running is cleared first, so the refresh on either path hides the bar. On success the refresh
// precedes the callback, after which no member may be touched.
void ReceiptedPublicationRecovery::finish(bool succeeded, const QString& failure) {
  _running = false;
  if (succeeded) {
    refresh();
    // Copied: the callback rebuilds the root view, which deletes this screen.
    std::function<void()> done = _done;
    if (done) done();
    return;
  }
  _failed = true;
  // The sentence below brings its own full stop.
  QString text = failure;
  // "No reply." thus ends as "No reply. Preserve the workspace..." with one stop. Only one is cut,
  // so "No reply..." keeps its three dots.
  if (text.endsWith(QLatin1Char('.'))) text.chop(1);
  _status = QStringLiteral("Recovery could not finish: ") + text +
            QStringLiteral(". Preserve the workspace and close the application before review.");
  refresh();
}

}  // namespace hvl
