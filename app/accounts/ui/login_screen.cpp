/*
 * Draws the sign-in card and runs connection setup, online and offline sign-in, and removal of the
 * saved connection. The state fields decide what _rebuild() draws, and it makes the whole card
 * content anew apart from the five text fields. The constructor draws once and then starts
 * _readConnection(), whose result in _saved both sign-ins depend on. Verifying, signing in and
 * removing follow one path: _beginWork(), copies of the input, a background job, then a callback
 * that updates the state and rebuilds. A completed sign-in ends in _finishLogin(), which calls the
 * owner's callback.
 */
#include "app/accounts/ui/login_screen.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "app/accounts/platform_protected_string_store.h"
#include "app/base/text.h"
#include "app/core/assets.h"
#include "app/core/production_guards.h"
#include "app/ui/background.h"
#include "app/ui/card.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/dialogs.h"
#include "app/ui/message_bar.h"
#include "app/ui/qt_text.h"

namespace hvl {
namespace {

using ui::qs;
// Used for the client ID and secret, where pasted blanks would do harm. User name and password are
// read as typed, since a blank may belong to a password.
std::string trimmed(const QLineEdit* field) { return text::trim(field->text().toStdString()); }

// Labels wrap, so long texts fit the card's limited width. The small form scales the inherited
// font, for example from 10 to 8.5 points, and so follows the application's font size.
QLabel* label(const QString& text, const char* name, QWidget* parent, bool small = false) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  if (small) {
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    l->setFont(f);
  }
  return l;
}

QLabel* errorLabel(const QString& text, const char* name, QWidget* parent) {
  QLabel* l = label(text, name, parent);
  QPalette p = l->palette();
  // QLabel paints its text in the WindowText role, so changing that one colour is enough.
  p.setColor(QPalette::WindowText, QColor(0xB3, 0x26, 0x1E));
  l->setPalette(p);
  return l;
}

// Tab follows reading order. The text fields live for the screen's life, so
// without this their place in the focus chain would be where they were made.
void chainInReadingOrder(QLayout* layout, QWidget*& previous) {
  // previous is the last tab stop found so far. It is passed by reference through the nested
  // layouts, so the chain runs on from one into the next.
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QLayout* inner = item->layout()) {
      chainInReadingOrder(inner, previous);
      continue;
    }
    QWidget* widget = item->widget();
    // Spacers and stretches hold neither a layout nor a widget.
    if (!widget) continue;
    // TabFocus is one bit of the policy, so widgets that accept both click and tab focus count as
    // well.
    if (widget->focusPolicy() & Qt::TabFocus) {
      if (previous) QWidget::setTabOrder(previous, widget);
      previous = widget;
    }
    // A widget's own stop comes before those inside it, as with a section header and its content.
    if (widget->layout()) chainInReadingOrder(widget->layout(), previous);
  }
}

QPushButton* button(const QString& text, const char* name, QWidget* parent, bool filled = false) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  if (filled) {
    b->setDefault(true);
    b->setAutoDefault(true);
  }
  return b;
}

// Shown for failures that _displayError() has no case for.
const QString kGeneric =
    QStringLiteral("The request did not complete. Check your network and connection settings, then try again.");

}  // namespace

// Delegates with the platform's shared protected store and the system clock; the longer
// constructor lets a caller supply its own.
LoginScreen::LoginScreen(AccountService& account, PlantStorage& storage, std::function<void()> onLoggedIn,
                         QWidget* parent)
    : LoginScreen(account, storage, std::move(onLoggedIn), PlatformProtectedStringStore::shared(), systemClock(),
                  parent) {}

LoginScreen::LoginScreen(AccountService& account, PlantStorage& storage, std::function<void()> onLoggedIn,
                         const ProtectedStringStore& store, const Clock& clock, QWidget* parent)
    : QWidget(parent),
      _account(account),
      _onLoggedIn(std::move(onLoggedIn)),
      _connectionVault(store),
      _offlineVault(store, clock),
      _store(store) {
  (void)storage;  // the screen needs nothing of the library
  setObjectName(QStringLiteral("loginScreen"));
  ui::markScreen(this);
  // The five fields are made once and before the first _rebuild(), which moves them between
  // parents and would otherwise work on unset pointers.
  _url = _field("urlField", QStringLiteral("Authentication HTTPS URL"));
  _url->setPlaceholderText(qs(HvlNasConfiguration::authOrigin()));
  _clientId = _field("clientIdField", QStringLiteral("Cloudflare Access Client ID"));
  _clientSecret = _field("clientSecretField", QStringLiteral("Cloudflare Access Client Secret"), true);
  _username = _field("usernameField", QStringLiteral("User name"));
  _password = _field("passwordField", QStringLiteral("Password"), true);
  // Asks input methods to leave the password out of prediction and stored words, and not to
  // capitalise its first letter.
  _password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                 Qt::ImhSensitiveData);
  // Enter acts on the group the field belongs to: the password signs in, while the three
  // connection fields verify and save.
  connect(_password, &QLineEdit::returnPressed, this, [this] { _login(); });
  for (QLineEdit* field : {_url, _clientId, _clientSecret})
    connect(field, &QLineEdit::returnPressed, this, [this] { _verifyAndSaveConnection(); });

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("loginScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);  // not a stop of its own: it shows no focus
  outer->addWidget(scroll);
  auto* centre = new QWidget(scroll);
  auto* centreLayout = new QHBoxLayout(centre);
  centreLayout->addStretch(1);
  auto* card = new ui::Card(centre);
  card->setObjectName(QStringLiteral("loginCard"));
  card->setMaximumWidth(440);
  card->setMinimumWidth(360);
  centreLayout->addWidget(card, 0, Qt::AlignTop);
  centreLayout->addStretch(1);
  scroll->setWidget(centre);
  // Needed before _rebuild(), which adds its content to this layout.
  _cardLayout = card->contentLayout();

  _rebuild();
  // Comes last because its callbacks change the fields and rebuild the card. Until they run, the
  // screen shows the progress bar.
  _readConnection();
}

LoginScreen::~LoginScreen() = default;

// The field starts hidden with the screen as its parent, and appears once _rebuild() or
// _addConnectionFields() places it in a layout.
QLineEdit* LoginScreen::_field(const char* name, const QString& labelText, bool secret) {
  auto* field = new QLineEdit(this);
  field->setObjectName(name);
  field->setPlaceholderText(labelText);
  field->setAccessibleName(labelText);
  field->setToolTip(labelText);
  if (secret) field->setEchoMode(QLineEdit::Password);
  field->hide();
  return field;
}

void LoginScreen::_rebuild() {
  // The text fields live for the screen's life; everything else is made anew.
  for (QLineEdit* field : {_url, _clientId, _clientSecret, _username, _password}) {
    // A widget deletes its children, so the fields go back to the screen before the old content is
    // deleted. Their text survives, which lets callers read it after a rebuild.
    field->hide();
    field->setParent(this);
  }
  if (_content) delete _content;
  _content = new QWidget();
  _content->setObjectName(QStringLiteral("loginContent"));
  auto* layout = new QVBoxLayout(_content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  _cardLayout->addWidget(_content);

  auto* icon = new QLabel(_content);
  icon->setObjectName("loginIcon");
  QPixmap pixmap(QString::fromStdString(assetPath("branding/app_icon.png").string()));
  if (!pixmap.isNull()) icon->setPixmap(pixmap.scaled(92, 92, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  // The fixed size keeps the icon's place even when the image could not be loaded.
  icon->setFixedSize(92, 92);
  layout->addWidget(icon, 0, Qt::AlignHCenter);
  QLabel* title = label(QStringLiteral("Hortavel"), "loginTitle", _content);
  QFont tf = title->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.6);
  tf.setBold(true);
  title->setFont(tf);
  title->setAlignment(Qt::AlignHCenter);
  layout->addWidget(title);
  QLabel* subtitle =
      label(QStringLiteral("Log in online, or use an enrolled account offline."), "loginSubtitle", _content);
  subtitle->setAlignment(Qt::AlignHCenter);
  layout->addWidget(subtitle);

  // While the protected store is being read it is unknown whether a connection exists, so neither
  // setup nor sign-in is offered. The fields stay hidden on the screen.
  if (_loading) {
    auto* progress = new QProgressBar(_content);
    progress->setObjectName("loginProgress");
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    layout->addWidget(progress);
    return;
  }
  // An unreadable store is not treated as an empty one: only a retry is offered, so the user is
  // not led to enter settings over ones that may still exist.
  if (_storageError) {
    layout->addWidget(errorLabel(*_storageError, "storageError", _content));
    QPushButton* retry = button(QStringLiteral("Retry protected storage"), "retryStorageButton", _content);
    connect(retry, &QPushButton::clicked, this, [this] { _readConnection(); });
    layout->addWidget(retry);
    return;
  }

  // Without a saved connection the setup fields stand open in the card; with one they move into a
  // collapsible section.
  if (!_saved) {
    QLabel* heading = label(QStringLiteral("First-time connection setup"), "setupHeading", _content);
    QFont hf = heading->font();
    hf.setBold(true);
    heading->setFont(hf);
    layout->addWidget(heading);
    layout->addWidget(label(QStringLiteral("Enter the server URL and Cloudflare Access credentials once for this "
                                           "device. Your NAS user password is separate."),
                            "setupText", _content));
    _addConnectionFields(layout);
  } else {
    auto* section = new ui::CollapsibleSection(QStringLiteral("Connection settings"), _content, _connectionExpanded);
    section->setObjectName("connectionSection");
    section->header()->setObjectName("connectionHeader");
    // The section is made anew at each rebuild, so its open state is kept in the screen and passed
    // to the next one.
    connect(section, &ui::CollapsibleSection::expandedChanged, this, [this](bool open) { _connectionExpanded = open; });
    section->contentLayout()->addWidget(
        label(QStringLiteral("Saved securely on this device · Tap to expand"), "connectionSubtitle", section, true));
    // Either the editable fields or a summary is shown. The summary names the server, but says of
    // the ID and secret only that they are saved.
    if (_editing) {
      _addConnectionFields(section->contentLayout());
    } else {
      QLabel* server =
          label(QStringLiteral("Authentication server: ") + qs(_saved->url()), "savedServerLabel", section);
      server->setTextInteractionFlags(Qt::TextSelectableByMouse);
      section->contentLayout()->addWidget(server);
      section->contentLayout()->addWidget(
          label(QStringLiteral("Cloudflare Client ID and Secret: saved in protected storage."), "savedSecretsLabel",
                section));
      QPushButton* change = button(QStringLiteral("Change connection"), "changeConnectionButton", section);
      change->setEnabled(!_working);
      connect(change, &QPushButton::clicked, this, [this] { _startEditing(); });
      section->contentLayout()->addWidget(change);
      QPushButton* remove =
          button(QStringLiteral("Remove saved connection from this device"), "removeConnectionButton", section);
      remove->setFlat(true);
      remove->setEnabled(!_working);
      connect(remove, &QPushButton::clicked, this, [this] { _forgetConnection(); });
      section->contentLayout()->addWidget(remove);
    }
    layout->addWidget(section);
  }

  for (QLineEdit* field : {_username, _password}) {
    // setParent() hides a widget, so each field needs the show() below after it has moved.
    field->setParent(_content);
    field->setEnabled(!_working);
    field->show();
    layout->addWidget(field);
  }
  // The message's two lines are kept free while there is none, so one
  // appearing moves neither button under it.
  QLabel* error = errorLabel(_error.value_or(QString()), "errorLabel", _content);
  error->setMinimumHeight(2 * error->fontMetrics().lineSpacing());
  error->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(error);
  QPushButton* login =
      button(_working ? QStringLiteral("Working…") : QStringLiteral("Log in"), "loginButton", _content, true);
  // Both sign-in buttons wait for a saved connection. Enter in the password field does not go
  // through them, so _login() checks for one itself.
  login->setEnabled(!_working && _saved.has_value());
  connect(login, &QPushButton::clicked, this, [this] { _login(); });
  layout->addWidget(login);
  QPushButton* offline = button(QStringLiteral("Log in offline (previously enrolled)"), "offlineLoginButton", _content);
  offline->setIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
  offline->setEnabled(!_working && _saved.has_value());
  connect(offline, &QPushButton::clicked, this, [this] { _offlineLogin(); });
  layout->addWidget(offline);
  layout->addWidget(label(QStringLiteral("Offline login requires a prior successful online login on this device within "
                                         "7 days. Offline Edit Mode requires an earlier online Edit Mode unlock. "
                                         "Offline sessions cannot access NAS sync or Admin Mode."),
                          "offlineSmallPrint", _content, true));
  // No stop precedes the first, so the chain starts empty and links from the second stop on.
  QWidget* previous = nullptr;
  chainInReadingOrder(layout, previous);
  // After the layout has shown the new content (a queued show).
  QMetaObject::invokeMethod(
      this, [this] { _focusFirstEmpty(); }, Qt::QueuedConnection);
}

// Leaves the focus alone when it already sits on a usable widget of this screen, so a rebuild does
// not pull it away from the user. Otherwise the first empty field that is shown and enabled gets
// it; if there is none, nothing changes.
void LoginScreen::_focusFirstEmpty() {
  QWidget* focused = window()->focusWidget();
  if (focused && isAncestorOf(focused) && focused->isVisibleTo(this) && focused->isEnabled()) return;
  for (QLineEdit* field : {_url, _clientId, _clientSecret, _username, _password})
    if (field->isVisibleTo(this) && field->isEnabled() && field->text().isEmpty()) {
      field->setFocus(Qt::OtherFocusReason);
      return;
    }
}

void LoginScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // In the loading and storage error states no text field is on the card, so there is nothing to
  // focus.
  if (!_loading && !_storageError) _focusFirstEmpty();
}

void LoginScreen::_addConnectionFields(QVBoxLayout* layout) {
  // The fields may go into the card content or into the section; taking the owner from the layout
  // makes one method serve both.
  QWidget* owner = layout->parentWidget();
  for (QLineEdit* field : {_url, _clientId, _clientSecret}) {
    field->setParent(owner);
    field->setEnabled(!_working);
    field->show();
    layout->addWidget(field);
  }
  // A blank secret is only meaningful when a saved one exists to fall back on.
  layout->addWidget(label(_saved ? QStringLiteral("Leave blank to keep the saved secret")
                                 : QStringLiteral("Required for the initial connection"),
                          "secretHint", owner, true));
  layout->addWidget(label(QStringLiteral("Verified settings are saved in protected storage on this device. They are "
                                         "never added to the plant library or installer."),
                          "connectionSmallPrint", owner, true));
  QPushButton* verify =
      button(_working ? QStringLiteral("Checking connection…") : QStringLiteral("Verify and save connection"),
             "verifyButton", owner, !_saved.has_value());
  verify->setIcon(style()->standardIcon(QStyle::SP_VistaShield));
  verify->setEnabled(!_working);
  connect(verify, &QPushButton::clicked, this, [this] { _verifyAndSaveConnection(); });
  layout->addWidget(verify);
  // Cancelling goes back to the saved connection, so the first setup has no such button.
  if (_saved) {
    QPushButton* cancel = button(QStringLiteral("Cancel changes"), "cancelChangesButton", owner);
    cancel->setFlat(true);
    cancel->setEnabled(!_working);
    connect(cancel, &QPushButton::clicked, this, [this] { _cancelEditing(); });
    layout->addWidget(cancel);
  }
}

QString LoginScreen::_displayError(std::exception_ptr error) {
  try {
    // Rethrowing is the way to reach the type inside an exception_ptr. The three named types
    // supply their own text; anything else gets the general message, so its internal wording does
    // not reach the user.
    std::rethrow_exception(error);
  } catch (const OfflineAuthFailure& e) {
    return qs(e.message());
  } catch (const AccountHttpException& e) {
    return qs(e.error());
  } catch (const FormatError& e) {
    return qs(e.message());
  } catch (...) {
    return kGeneric;
  }
}

// Runs at start and again from the retry button. Old errors are cleared first, since a remaining
// _storageError would bring the retry view back after a successful read.
void LoginScreen::_readConnection() {
  _loading = true;
  _storageError.reset();
  _error.reset();
  _rebuild();
  // The job holds its own copy of the vault and touches no member of the screen; the fields change
  // only in the callbacks.
  ui::Background::run(
      this, [vault = _connectionVault] { return vault.load(); },
      [this](std::optional<SavedAuthConnection> saved) {
        // An empty result is not a failure: it means nothing is saved, and the card shows the
        // first setup with the default address filled in.
        _saved = std::move(saved);
        _url->setText(_saved ? qs(_saved->url()) : qs(HvlNasConfiguration::authOrigin()));
        _clientId->setText(_saved ? qs(_saved->accessClientId()) : QString());
        // The saved secret is not put back into its field; a blank field stands for keeping it.
        _clientSecret->clear();
        _editing = false;
        _loading = false;
        _rebuild();
      },
      [this](std::exception_ptr) {
        _storageError = QStringLiteral(
            "Protected connection settings are unavailable. No settings were overwritten. Check your Windows account "
            "and secure storage, then retry.");
        // _saved and the text fields are left as they were, and a later successful read sets them
        // anew.
        _loading = false;
        _rebuild();
      });
}

void LoginScreen::_startEditing() { _resetConnectionFields(true); }

void LoginScreen::_cancelEditing() { _resetConnectionFields(false); }

// Starting and cancelling an edit both reload the saved values. An edit thus begins from what is
// stored, and a cancel drops whatever was typed.
void LoginScreen::_resetConnectionFields(bool editing) {
  if (!_saved) return;
  _url->setText(qs(_saved->url()));
  _clientId->setText(qs(_saved->accessClientId()));
  _clientSecret->clear();
  _error.reset();
  _editing = editing;
  // Opens the section, or the fields to be edited could be hidden inside it.
  if (editing) _connectionExpanded = true;
  _rebuild();
}

void LoginScreen::_verifyAndSaveConnection() {
  // Only one job runs at a time, and none before the saved connection has been read.
  if (_working || _loading) return;
  _beginWork();
  // Widgets belong to the GUI thread, so the job gets plain copies of their text.
  const std::string url = _url->text().toStdString();
  const std::string clientId = trimmed(_clientId);
  const std::string typedSecret = trimmed(_clientSecret);
  // A snapshot from before the edit, from which secretForEdit() can settle what a blank secret
  // stands for.
  const std::optional<SavedAuthConnection> saved = _saved;
  AccountService* account = &_account;
  AuthConnectionVault vault = _connectionVault;
  ui::Background::run(
      this,
      [=] {
        // The parsed form of the address is used from here on, so the address verified is also the
        // one saved.
        const std::string address = AccountService::parseServer(url).text();
        const std::string secret = SavedAuthConnection::secretForEdit(typedSecret, clientId, address, saved);
        SavedAuthConnection connection(address, clientId, secret);
        // Verification comes before saving. If it throws, save() is not reached, the stored
        // connection stays as it was, and _failed() shows the reason.
        account->verifyCloudflareConnection(connection.url(), connection.accessClientId(),
                                            connection.accessClientSecret());
        vault.save(connection);
        return connection;
      },
      [this](SavedAuthConnection connection) {
        // The screen takes the connection the job built, including a secret kept from before, and
        // not the text in the fields.
        _saved = std::move(connection);
        _editing = false;
        _clientSecret->clear();
        _error.reset();
        _working = false;
        _rebuild();
      },
      [this](std::exception_ptr error) { _failed(error); });
}

void LoginScreen::_login() {
  if (_working || _loading) return;
  // Checked before _beginWork(), so a refusal leaves the screen ready for use.
  if (!_requireSaved(QStringLiteral("Verify and save the NAS connection first."))) return;
  _beginWork();
  const SavedAuthConnection saved = *_saved;
  const std::string username = _username->text().toStdString();
  const std::string password = _password->text().toStdString();
  AccountService* account = &_account;
  OfflineAuthVault vault = _offlineVault;
  ui::Background::run(
      this,
      [=] {
        // The access credentials of the saved connection are set first, so that they are in place
        // when login() contacts that server.
        account->configureCloudflareAccess(saved.accessClientId(), saved.accessClientSecret());
        account->login(saved.url(), username, password, AccountService::deviceText());
      },
      [this, password, account, vault] {
        // Enrolment never blocks the sign-in: a failure shows the notice.
        ui::Background::run(
            this,
            [=] { vault.enrollLogin(password, account->serverUrl().value_or(""), account->username().value_or("")); },
            [this] { _finishLogin(); },
            [this](std::exception_ptr) {
              // Cleared before the notice opens, so the password does not stay in its field while
              // the notice waits.
              _password->clear();
              // The screen may be removed while the notice waits for its button.
              if (!showOfflineEnrollmentWarning(this).openerAlive) return;
              // A failed enrolment ends in the same place as a successful one: the online session
              // goes ahead.
              _finishLogin();
            });
      },
      [this](std::exception_ptr error) { _failed(error); });
}

void LoginScreen::_beginWork() {
  // Set before the rebuild, which turns the buttons and fields off and changes their captions. The
  // previous attempt's error goes at the same time.
  _working = true;
  _error.reset();
  _rebuild();
}

// Sign-ins need a saved connection; without one the screen says so and stays.
bool LoginScreen::_requireSaved(const QString& message) {
  if (_saved) return true;
  // Reached mainly through Enter in the password field, as the sign-in buttons are disabled
  // without a connection.
  _error = message;
  _rebuild();
  return false;
}

void LoginScreen::_failed(std::exception_ptr error) {
  // The typed values, password included, stay in their fields, so the user can correct one and try
  // again.
  _error = _displayError(error);
  _working = false;
  _rebuild();
}

void LoginScreen::_finishLogin() {
  _password->clear();
  _working = false;
  _rebuild();
  // Comes last, after the state is settled, because the owner may replace this screen in response.
  // Nothing here uses the screen afterwards. The callback may also be empty.
  if (_onLoggedIn) _onLoggedIn();
}

void LoginScreen::_offlineLogin() {
  if (_working || _loading) return;
  if (!_requireSaved(QStringLiteral("Complete your first online connection setup."))) return;
  _beginWork();
  // The server is the saved one, not the text of the URL field, which may hold an unfinished edit.
  const std::string url = _saved->url();
  const std::string username = _username->text().toStdString();
  const std::string password = _password->text().toStdString();
  AccountService* account = &_account;
  OfflineAuthVault vault = _offlineVault;
  ui::Background::run(
      this,
      [=] {
        // The session starts under the name verifyLogin() returns, not the one typed. If the check
        // throws, no session is started and _failed() shows the reason.
        const std::string name = vault.verifyLogin(password, url, username);
        account->startOfflineSession(url, name);
      },
      [this] { _finishLogin(); }, [this](std::exception_ptr error) { _failed(error); });
}

void LoginScreen::_forgetConnection() {
  if (_working || !_saved) return;
  // The screen can be deleted while the question waits for an answer, so self is tested before any
  // member is used.
  QPointer<LoginScreen> self(this);
  const bool yes = ui::confirm(this, QStringLiteral("Remove saved connection?"),
                               QStringLiteral("This removes the Cloudflare Access settings from this device only. It "
                                              "does not revoke the Cloudflare token, change NAS accounts, or delete "
                                              "any plants."),
                               QStringLiteral("Remove from device"));
  if (!yes || !self) return;
  _beginWork();
  // Copied while _saved is still set; the success callback resets it.
  const std::string url = _saved->url();
  AccountService* account = &_account;
  OfflineAuthVault vault = _offlineVault;
  const ProtectedStringStore* store = &_store;
  ui::Background::run(
      this,
      [=] {
        // Offline enrolments for the server go first. If that step throws, the stored connection
        // is still there and the removal can be repeated with the same address.
        vault.clearServer(url);
        store->remove(std::string(AuthConnectionVault::key));
        // Empty values take the credentials out of the running service as well; removing the
        // stored copy alone would leave them in use.
        account->configureCloudflareAccess("", "");
      },
      [this] {
        // With _saved empty, the rebuild shows the first setup again and turns both sign-ins off.
        // The user name alone stays filled in.
        _saved.reset();
        _editing = false;
        _url->clear();
        _clientId->clear();
        _clientSecret->clear();
        _password->clear();
        _working = false;
        _rebuild();
      },
      [this](std::exception_ptr) {
        // _saved is kept, so the section and its remove button come back for another try.
        _error = QStringLiteral("Could not remove the saved connection from protected device storage.");
        _working = false;
        _rebuild();
      });
}

// Waits until the user continues, then returns the outcome. The caller must check openerAlive in
// it before touching the context widget, which may be gone by then.
ui::DialogOutcome showOfflineEnrollmentWarning(QWidget* context) {
  QDialog dialog(context);
  dialog.setObjectName(QStringLiteral("offlineEnrollmentWarning"));
  dialog.setWindowTitle(QStringLiteral("Offline enrollment not confirmed"));
  // The button is meant to be the one way out, so the user cannot pass over the notice by
  // dismissing it.
  ui::setDismissable(dialog, false);
  auto* layout = new QVBoxLayout(&dialog);
  QLabel* text =
      label(QStringLiteral("Online sign-in succeeded, but this device could not confirm secure offline enrollment. You "
                           "can continue with the online session. Previously enrolled offline access may still work "
                           "until it expires, but this sign-in did not confirm a renewal. Check protected device "
                           "storage and sign in online again before relying on offline access."),
            "enrollmentWarningText", &dialog);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(&dialog);
  QPushButton* proceed = button(QStringLiteral("Continue online"), "continueOnlineButton", &dialog, true);
  buttons->addButton(proceed, QDialogButtonBox::AcceptRole);
  QObject::connect(proceed, &QPushButton::clicked, &dialog, &QDialog::accept);
  layout->addWidget(buttons);
  return ui::openDialog(dialog);
}

}  // namespace hvl
