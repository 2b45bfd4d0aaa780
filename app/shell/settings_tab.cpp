/*
 * Builds a scrolling settings page once and from then on refreshes it in place. The constructor
 * lays out the sections in page order, then rebuild() reads the current state from the hooks into
 * the widgets, so the widgets are not the source of truth. Clicks go out through hooks, many of
 * which may be unset. The API key is handled here: authorization, a dialog, a worker on the
 * protected store, then a fresh read of what is stored. `_keyActionRunning` spans that sequence,
 * while `_rebuilding` and `_restyling` keep the page from reacting to its own changes.
 */
#include "app/shell/settings_tab.h"

#include <QApplication>
#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/accounts/account_service.h"
#include "app/accounts/api_credentials.h"
#include "app/accounts/platform_protected_string_store.h"
#include "app/accounts/ui/account_dialogs.h"
#include "app/base/errors.h"
#include "app/core/storage.h"
#include "app/core/ui/editor_flow_layout.h"
#include "app/ui/background.h"
#include "app/ui/dialogs.h"
#include "app/ui/failure_text.h"
#include "app/ui/icons.h"
#include "app/ui/segmented_control.h"
#include "app/ui/settings_widgets.h"
#include "app/update/ui/application_update_preference_tile.h"
#include "app/update/ui/update_panel_slot.h"
#include "edition_constants.h"

namespace hvl {

using settings::qs;

namespace {

using settings::Glyph;
using settings::StyledButton;
using Look = settings::StyledButton::Look;

// One row per theme choice. `key` identifies the segment in the selector and is compared with the
// key its signal carries, so it must be unique. `icon` is shown only while the row is not
// selected; the selected one gets a check mark.
struct ThemeSegment {
  ui::ThemeMode mode;
  const char* key;
  const char* label;
  Glyph icon;
};
constexpr ThemeSegment kThemeSegments[] = {{ui::ThemeMode::system, "system", "System", Glyph::systemMode},
                                           {ui::ThemeMode::light, "light", "Light", Glyph::lightMode},
                                           {ui::ThemeMode::dark, "dark", "Dark", Glyph::darkMode}};

const char* kAdminExplanation =
    "Admin Mode bypasses repeated password entry for AI Research only. It does not bypass paid-action confirmation or "
    "automatically unlock plant editing. Admin Mode and Edit Mode passwords are verified by the NAS. ";

// A control that disables or hides itself while it works hands focus to the
// next control; the page stays where the user scrolled it. Only Tab scrolls
// to the control it reaches.
class SettingsScroll : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;

 protected:
  // Qt also calls this when the focused control is disabled or hidden, which is told apart by the
  // state of the control being left. In that case the focus moves through QWidget's version and
  // both scroll bars are put back. With the page at 600, a button that disables itself passes its
  // focus on and the page stays at 600. An ordinary Tab takes the scroll area's own path.
  bool focusNextPrevChild(bool next) override {
    QWidget* leaving = QApplication::focusWidget();
    if (!leaving || (leaving->isEnabled() && leaving->isVisible())) return QScrollArea::focusNextPrevChild(next);
    const int x = horizontalScrollBar()->value();
    const int y = verticalScrollBar()->value();
    const bool moved = QWidget::focusNextPrevChild(next);
    horizontalScrollBar()->setValue(x);
    verticalScrollBar()->setValue(y);
    return moved;
  }
};

}  // namespace

// `hooks.account` must be set, since rebuild() uses it without a test. The build calls fix the
// order on the page, and rebuild() comes last because it touches widgets made by nearly all of
// them.
SettingsTab::SettingsTab(SettingsHooks hooks, QWidget* parent) : QWidget(parent), _hooks(std::move(hooks)) {
  setObjectName(QStringLiteral("settingsTab"));
  // Takes `_hooks`, not the parameter `hooks`, which has already been moved from.
  _dialogs = new AccountDialogs(_hooks, this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new SettingsScroll(this);
  scroll->setObjectName(QStringLiteral("settingsScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("settingsContent"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(4, 4, 12, 16);
  column->setSpacing(10);

  // 1. The offline banner and its divider, shown only offline.
  _offlineBanner = section(column, "offlineSection");
  QLabel* banner = settings::bodyText(
      QStringLiteral("OFFLINE — User authenticated on this device only. NAS synchronization and administrator actions "
                     "are unavailable."),
      _offlineBanner, "offlineBanner");
  QFont bold = banner->font();
  bold.setWeight(QFont::DemiBold);
  banner->setFont(bold);
  _offlineBanner->layout()->addWidget(banner);
  _offlineBanner->layout()->addWidget(settings::divider(_offlineBanner));
  buildAppearance(column);
  column->addWidget(settings::divider(content));
  buildUpdates(column);
  column->addWidget(settings::divider(content));
  buildUpdateLibrary(column);
  column->addWidget(settings::divider(content));
  buildEditMode(column);
  column->addWidget(settings::divider(content));
  buildSystem(column);
  column->addWidget(settings::divider(content));
  buildAbout(column);
  column->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll);
  rebuild();
}

SettingsTab::~SettingsTab() = default;

// Adds an empty named box to the column and returns it. Its layout is a QVBoxLayout, and callers
// rely on that when they cast `box->layout()`, so changing the layout type here means changing
// them too.
QWidget* SettingsTab::section(QVBoxLayout* column, const char* name) {
  auto* box = new QWidget(column->parentWidget());
  box->setObjectName(QString::fromLatin1(name));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  column->addWidget(box);
  return box;
}

QColor SettingsTab::ink() const { return palette().color(QPalette::ButtonText); }

// Without a hook the tab counts as shown, so it also works when hosted on its own.
bool SettingsTab::shown() const { return !_hooks.shown || _hooks.shown(); }

void SettingsTab::notice(const QString& text) {
  // Messages from background work may arrive after the page has left the screen; they are dropped
  // here so that callers needn't test first.
  if (!shown()) return;
  if (_hooks.notice)
    _hooks.notice(text);
  else
    ui::notice(this, text);
}

QString SettingsTab::aboutTitle() {
  // The version is the installed one, the same the update panel shows.
  return QStringLiteral("Hortavel — v") + installedVersionText() + QStringLiteral(" ") + qs(edition::name);
}

// ---- building ---------------------------------------------------------------

void SettingsTab::buildAppearance(QVBoxLayout* column) {
  // Builds the theme selector and the accent chips without any selection. The state shown comes
  // from rebuild(), which the constructor calls afterwards.
  QWidget* box = section(column, "appearanceSection");
  auto* layout = static_cast<QVBoxLayout*>(box->layout());
  layout->addWidget(settings::heading(QStringLiteral("Appearance"), box));
  layout->addWidget(settings::bodyText(
      QStringLiteral("Select system, light or dark appearance and a color scheme. Choices are saved on this device."),
      box));
  std::vector<ui::SegmentedControl::Segment> segments;
  for (const ThemeSegment& s : kThemeSegments)
    segments.push_back({QString::fromLatin1(s.key), QString::fromLatin1(s.label)});
  _themeSelector = new ui::SegmentedControl(segments, box);
  _themeSelector->setObjectName(QStringLiteral("themeSelector"));
  _themeSelector->setMaximumWidth(420);
  for (const ThemeSegment& s : kThemeSegments) {
    QToolButton* button = _themeSelector->segment(QString::fromLatin1(s.key));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAccessibleName(QString::fromLatin1(s.label));
  }
  connect(_themeSelector, &ui::SegmentedControl::currentChanged, this, [this](const QString& key) {
    // rebuild() checks a segment itself, and a signal caused by that must not be taken for a
    // choice by the user.
    if (_rebuilding) return;
    for (const ThemeSegment& s : kThemeSegments) {
      if (key != QLatin1String(s.key)) continue;
      // Compared with the mode in force, not with the button, so setTheme is called only for a
      // real change. The rebuild() below then reads the hook again, and if the mode was not
      // accepted the selector goes back to the one in force.
      const ui::ThemeMode shownMode = _hooks.themeMode ? _hooks.themeMode() : ui::ThemeMode::system;
      if (s.mode != shownMode && _hooks.setTheme) _hooks.setTheme(s.mode);
    }
    rebuild();
  });
  layout->addWidget(_themeSelector, 0, Qt::AlignLeft);

  layout->addWidget(settings::bodyText(QStringLiteral("Accent colors"), box, "accentLabel"));
  auto* chips = new QWidget(box);
  chips->setObjectName(QStringLiteral("accentChips"));
  auto* flow = new EditorFlowLayout(chips, 8);
  _accentChips = new QButtonGroup(this);
  // Exclusive, so checking one chip unchecks the previous one, and a click on the checked chip
  // leaves it checked. rebuild() therefore only has to check the right chip.
  _accentChips->setExclusive(true);
  for (const ui::Accent& accent : ui::accents()) {
    auto* chip = new QPushButton(accent.name, chips);
    chip->setObjectName(QStringLiteral("accent_") + accent.name);
    chip->setCheckable(true);
    chip->setAutoDefault(false);
    chip->setIcon(settings::colourDisc(accent.colour));
    chip->setIconSize(QSize(20, 20));
    chip->setCursor(Qt::PointingHandCursor);
    _accentChips->addButton(chip);
    // Filed under the accent's name, which is what the accent hook returns, so rebuild() can find
    // the chip for the current accent.
    _chipByName[accent.name] = chip;
    flow->addWidget(chip);
    // Selecting another chip applies its accent; the selected one stays selected.
    connect(chip, &QPushButton::clicked, this, [this, name = accent.name] {
      if (_rebuilding) return;
      const QString current = _hooks.accent ? _hooks.accent() : ui::defaultAccent();
      if (name != current && _hooks.setAccent) _hooks.setAccent(name);
      rebuild();
    });
  }
  layout->addWidget(chips);
  restyleChips();
}

void SettingsTab::restyleChips() {
  // The colours are written into the sheet as fixed values, so the sheet has to be made again when
  // the palette changes; changeEvent() does that.
  const QPalette p = QApplication::palette(this);
  const QString sheet =
      QStringLiteral(
          "QPushButton { border: 1px solid %1; border-radius: 8px; padding: 5px 12px 5px 8px; background: %2; "
          "color: %3; } QPushButton:checked { border: 2px solid %4; background: %5; }")
          .arg(p.color(QPalette::Mid).name(), p.color(QPalette::Base).name(), p.color(QPalette::Text).name(),
               p.color(QPalette::Highlight).name(), p.color(QPalette::AlternateBase).name());
  for (auto& [name, chip] : _chipByName) chip->setStyleSheet(sheet);
}

// Buttons with style sheets are not told of a new application palette.
void SettingsTab::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ApplicationPaletteChange) return;
  // Setting style sheets can raise further palette events on the way. Without this guard the
  // restyling could call itself again.
  if (_restyling) return;
  _restyling = true;
  restyleChips();
  for (auto* button : findChildren<StyledButton*>()) button->restyle();
  // The icons are drawn in the ink colour of the palette, so they too are made anew, after the
  // buttons have been restyled.
  rebuild();
  _restyling = false;
}

void SettingsTab::buildUpdates(QVBoxLayout* column) {
  QWidget* box = section(column, "updateSection");
  // Stays empty here. rebuildUpdatePanel() puts the panel in and exchanges it later, and the slot
  // keeps its place above the preference tile.
  _updateSlot = new QWidget(box);
  _updateSlot->setObjectName(QStringLiteral("updatePanelSlot"));
  auto* slotLayout = new QVBoxLayout(_updateSlot);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  box->layout()->addWidget(_updateSlot);
  box->layout()->addWidget(settings::divider(box));
  // The tile's two callbacks keep this bare pointer, so the storage must outlive the tab.
  PlantStorage* store = _hooks.storage;
  ApplicationUpdatePreference preference(
      [store](const std::string& key) { return store->setting(key); },
      [store](const std::string& key, const std::string& value) { store->putSetting(key, value); });
  box->layout()->addWidget(new ApplicationUpdatePreferenceTile(std::move(preference), box));
}

void SettingsTab::buildUpdateLibrary(QVBoxLayout* column) {
  QWidget* box = section(column, "updateLibrarySection");
  box->layout()->addWidget(settings::heading(QStringLiteral("Update Library"), box));
  box->layout()->addWidget(
      settings::bodyText(QStringLiteral("Synchronize your plant library with the production NAS."), box));
  // This box and the NAS slot below share one place: rebuild() shows this one offline and the slot
  // online, not both together.
  _offlineLibrary = new QWidget(box);
  _offlineLibrary->setObjectName(QStringLiteral("offlineLibrary"));
  auto* offline = new QVBoxLayout(_offlineLibrary);
  offline->setContentsMargins(0, 0, 0, 0);
  offline->addWidget(settings::bodyText(QStringLiteral("OFFLINE SESSION: Local plant viewing and editing only. "
                                                       "Administrator controls and NAS access require a new online "
                                                       "login."),
                                        _offlineLibrary, "offlineLibraryText"));
  auto* relogin = new StyledButton(Look::outlined, QStringLiteral("Log out to reauthenticate online"),
                                   "reauthenticateButton", _offlineLibrary);
  relogin->setGlyph(settings::Glyph::login);
  connect(relogin, &QPushButton::clicked, this, [this] {
    // Only asks the host to log out; the box itself doesn't change until a rebuild() finds the
    // account online.
    if (_hooks.logout) _hooks.logout();
  });
  offline->addWidget(relogin, 0, Qt::AlignLeft);
  box->layout()->addWidget(_offlineLibrary);
  // The NAS panel goes here once its workflow provides one.
  _nasSlot = new QWidget(box);
  _nasSlot->setObjectName(QStringLiteral("nasPanelSlot"));
  auto* slotLayout = new QVBoxLayout(_nasSlot);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  box->layout()->addWidget(_nasSlot);
}

void SettingsTab::buildEditMode(QVBoxLayout* column) {
  QWidget* box = section(column, "editModeSection");
  box->layout()->addWidget(settings::heading(QStringLiteral("Edit Mode"), box));
  _editModeText = settings::bodyText(QString(), box, "editModeText");
  box->layout()->addWidget(_editModeText);
  _editModeButton = new StyledButton(Look::outlined, QString(), "editModeButton", box);
  // One button for both directions, decided at the click from the hook and not from the label,
  // which may be out of date: an unlock expires after a time, and no rebuild() need have run
  // since.
  connect(_editModeButton, &QPushButton::clicked, this, [this] {
    if (flag(_hooks.editUnlocked)) {
      if (_hooks.lockEdit) _hooks.lockEdit();
    } else if (_hooks.authorize) {
      // The answer isn't used here. The wording of the section follows `editUnlocked` at the next
      // rebuild().
      _hooks.authorize([](bool) {});
    }
  });
  box->layout()->addWidget(_editModeButton);
  // Set afterwards because `box->layout()` is a plain QLayout, whose addWidget takes no alignment.
  // Without it the button would stretch across the page.
  static_cast<QVBoxLayout*>(box->layout())->setAlignment(_editModeButton, Qt::AlignLeft);
}

// Lays out four cards: user, administrator, transfer and API key. Labels, enabling and visibility
// that depend on the session are left to rebuild() and rebuildAdminCard().
void SettingsTab::buildSystem(QVBoxLayout* column) {
  QWidget* box = section(column, "systemSection");
  auto* layout = static_cast<QVBoxLayout*>(box->layout());
  layout->addWidget(settings::heading(QStringLiteral("System"), box));
  layout->addWidget(settings::bodyText(
      QStringLiteral("Administration, shared-library connection, import/export and AI Research credentials."), box));

  // Security — User Settings.
  _userCard = new settings::SettingsCard(QStringLiteral("Security — User Settings"), "userSettingsCard", box);
  // Made before the row because the row takes it in its constructor. It has no parent of its own
  // at this point.
  _passwordButton =
      new StyledButton(Look::tonal, QStringLiteral("Change / reset password"), "changePasswordButton", nullptr);
  connect(_passwordButton, &QPushButton::clicked, this, [this] { _dialogs->_userPasswordSettings(); });
  _userRow = new settings::InfoRow("accountRow", _userCard, _passwordButton);
  _userCard->body()->addWidget(_userRow);
  layout->addWidget(_userCard);

  // Security — Admin Mode.
  _adminCard = new settings::SettingsCard(QStringLiteral("Security — Admin Mode"), "adminCard", box);
  QVBoxLayout* admin = _adminCard->body();
  admin->addWidget(settings::bodyText(QString::fromLatin1(kAdminExplanation), _adminCard, "adminExplanation"));
  _adminToggle = new StyledButton(Look::outlined, QString(), "adminToggle", _adminCard);
  connect(_adminToggle, &QPushButton::clicked, this, [this] {
    if (_hooks.adminAccess) _hooks.adminAccess();
  });
  admin->addWidget(_adminToggle, 0, Qt::AlignLeft);
  // The administrator's tools share one container, so rebuildAdminCard() shows or hides them with
  // a single call. A new tool belongs in here, otherwise it would stay visible while the
  // administrator is locked.
  _adminTools = new QWidget(_adminCard);
  _adminTools->setObjectName(QStringLiteral("adminTools"));
  auto* tools = new QVBoxLayout(_adminTools);
  tools->setContentsMargins(0, 4, 0, 0);
  auto* userSetup = new StyledButton(Look::tonal, QStringLiteral("User Setup"), "userSetupButton", _adminTools);
  userSetup->setGlyph(settings::Glyph::manageAccounts);
  connect(userSetup, &QPushButton::clicked, this, [this] { _dialogs->_userSetup(); });
  auto* loginRecord = new StyledButton(Look::tonal, QStringLiteral("Login Record"), "loginRecordButton", _adminTools);
  loginRecord->setGlyph(settings::Glyph::history);
  connect(loginRecord, &QPushButton::clicked, this, [this] { _dialogs->_loginRecord(); });
  tools->addWidget(userSetup, 0, Qt::AlignLeft);
  tools->addWidget(loginRecord, 0, Qt::AlignLeft);
  tools->addWidget(settings::bodyText(QStringLiteral("Resource-intensive, paid verification in fixed NC CPP 2025 "
                                                     "batches of five. Produces one independent report per plant; "
                                                     "proposals never overwrite entries automatically."),
                                      _adminTools, "verificationText"));
  // The doubled ampersand in the label shows as a single one; alone it would mark the next
  // character as a keyboard shortcut.
  _batchManagerButton =
      new StyledButton(Look::tonal, QStringLiteral("Library Verification && Photo Recovery · Batch Manager"),
                       "batchManagerButton", _adminTools);
  _batchManagerButton->setGlyph(settings::Glyph::checklist);
  connect(_batchManagerButton, &QPushButton::clicked, this, [this] {
    if (_hooks.startLibraryAudit) _hooks.startLibraryAudit();
  });
  _reviewBatchButton = new StyledButton(Look::outlined, QStringLiteral("Review last batch · 5 windows"),
                                        "reviewBatchButton", _adminTools);
  _reviewBatchButton->setGlyph(settings::Glyph::carousel);
  connect(_reviewBatchButton, &QPushButton::clicked, this, [this] {
    if (_hooks.reviewLastBatch) _hooks.reviewLastBatch();
  });
  tools->addWidget(_batchManagerButton, 0, Qt::AlignLeft);
  tools->addWidget(_reviewBatchButton, 0, Qt::AlignLeft);
  _auditProgress = new QProgressBar(_adminTools);
  _auditProgress->setObjectName(QStringLiteral("auditProgress"));
  // The same range to which rebuildAdminCard() clamps the percentage. A range of 0 to 0 would turn
  // the bar into an endless busy indicator.
  _auditProgress->setRange(0, 100);
  _auditProgress->setTextVisible(false);
  _auditProgress->setMaximumHeight(6);
  _auditLine = settings::bodyText(QString(), _adminTools, "auditLine");
  tools->addWidget(_auditProgress);
  tools->addWidget(_auditLine);
  admin->addWidget(_adminTools);
  layout->addWidget(_adminCard);

  // Import and export libraries.
  _transferCard = new settings::SettingsCard(QStringLiteral("Import and export libraries"), "transferCard", box);
  _transferCard->body()->addWidget(settings::bodyText(
      QStringLiteral("Create a portable backup or import a library package. Conflicts are reviewed before importing."),
      _transferCard));
  auto* transfer = new QHBoxLayout;
  _exportButton = new StyledButton(Look::tonal, QStringLiteral("Export / backup"), "exportButton", _transferCard);
  _exportButton->setGlyph(settings::Glyph::upload);
  connect(_exportButton, &QPushButton::clicked, this, [this] {
    if (_hooks.exportLibrary) _hooks.exportLibrary();
  });
  _importButton = new StyledButton(Look::tonal, QStringLiteral("Import library"), "importButton", _transferCard);
  _importButton->setGlyph(settings::Glyph::download);
  connect(_importButton, &QPushButton::clicked, this, [this] {
    if (_hooks.importLibrary) _hooks.importLibrary();
  });
  transfer->addWidget(_exportButton);
  transfer->addWidget(_importButton);
  transfer->addStretch(1);
  _transferCard->body()->addLayout(transfer);
  layout->addWidget(_transferCard);

  // AI Research credentials.
  _keyCard = new settings::SettingsCard(QStringLiteral("AI Research credentials"), "apiKeyCard", box);
  // Only the subtitle is fixed. The title says whether a key is stored and is set by rebuild().
  _keyRow = new settings::InfoRow("apiKeyRow", _keyCard);
  _keyRow->subtitle()->setText(QStringLiteral("Credential storage is local to this device and is not synchronized."));
  _keyCard->body()->addWidget(_keyRow);
  auto* keys = new QHBoxLayout;
  _setKeyButton =
      new StyledButton(Look::outlined, QStringLiteral("Set / replace API key"), "setApiKeyButton", _keyCard);
  _setKeyButton->setGlyph(settings::Glyph::key);
  connect(_setKeyButton, &QPushButton::clicked, this, [this] { _saveApiKey(); });
  _removeKeyButton = new StyledButton(Look::text, QStringLiteral("Remove saved key"), "removeApiKeyButton", _keyCard);
  connect(_removeKeyButton, &QPushButton::clicked, this, [this] { _deleteApiKey(); });
  keys->addWidget(_setKeyButton);
  keys->addWidget(_removeKeyButton);
  keys->addStretch(1);
  _keyCard->body()->addLayout(keys);
  layout->addWidget(_keyCard);
}

// This section has no session state, so rebuild() doesn't touch it. The title is computed once,
// when the page is built.
void SettingsTab::buildAbout(QVBoxLayout* column) {
  QWidget* box = section(column, "aboutSection");
  box->layout()->addWidget(settings::heading(QStringLiteral("About"), box));
  auto* row = new settings::InfoRow("aboutRow", box);
  row->title()->setText(aboutTitle());
  row->subtitle()->setText(
      QStringLiteral("A personal botanical catalog for field notes, photographs and plant "
                     "records.\nBuilt by and for careful growers and naturalists.\n"
                     "Offline identification • SQLite • Windows • Android"));
  box->layout()->addWidget(row);
  auto* small = settings::bodyText(QStringLiteral("App passwords are action locks, not SQLite encryption. Keep private "
                                                  "backups and never share API keys or private library access tokens."),
                                   box, "aboutSmallPrint");
  QFont font = small->font();
  font.setPixelSize(12);
  small->setFont(font);
  box->layout()->addWidget(small);
}

// ---- rebuilding -------------------------------------------------------------

void SettingsTab::rebuild() {
  // Held until the last line, so the handlers of the selector and the chips ignore changes made
  // here. An early return added in between would have to clear it, or the theme and accent
  // controls would stop answering.
  _rebuilding = true;
  // Read once and used for the whole pass, so the banner, the library section, the edit text and
  // the buttons agree with each other.
  const bool offline = _hooks.account->offline();
  const QColor inkColour = ink();
  _offlineBanner->setVisible(offline);

  const ui::ThemeMode mode = _hooks.themeMode ? _hooks.themeMode() : ui::ThemeMode::system;
  for (const ThemeSegment& s : kThemeSegments) {
    QToolButton* button = _themeSelector->segment(QString::fromLatin1(s.key));
    const bool selected = s.mode == mode;
    button->setIcon(settings::glyph(selected ? Glyph::check : s.icon, inkColour));
    if (selected) button->setChecked(true);
  }
  // A stored name outside the table shows the default selected.
  QString accent = _hooks.accent ? _hooks.accent() : ui::defaultAccent();
  // The default accent must itself be in ui::accents(): for an unknown name the lookup below would
  // insert a null chip and then use it.
  if (!_chipByName.count(accent)) accent = ui::defaultAccent();
  _chipByName[accent]->setChecked(true);

  rebuildUpdatePanel();

  _offlineLibrary->setVisible(offline);
  _nasSlot->setVisible(!offline);
  // The NAS panel is made on the first online rebuild and then kept, also while its slot is hidden
  // offline. If the hook returns null, the next online rebuild asks again.
  if (!offline && !_nasPanel && _hooks.nasPanel) {
    _nasPanel = _hooks.nasPanel(_nasSlot);
    if (_nasPanel) _nasSlot->layout()->addWidget(_nasPanel);
  }

  const bool editUnlocked = flag(_hooks.editUnlocked);
  _editModeText->setText(
      offline ? QStringLiteral("Offline Edit Mode requires an earlier verified online Edit Mode unlock. Each unlock "
                               "expires after 15 minutes.")
              : QStringLiteral("Edit Mode is validated by the NAS and expires 15 minutes after unlocking."));
  _editModeButton->setText(editUnlocked ? QStringLiteral("Lock Edit Mode")
                                        : QStringLiteral("Unlock / set up Edit Mode"));
  // A maker and not a finished icon, so the button can draw it again in another colour after a
  // palette change. The lock state is captured by value and stays as it was at this rebuild.
  _editModeButton->setIconMaker([editUnlocked](const QColor& colour) {
    return ui::icon(editUnlocked ? ui::Icon::lockClosed : ui::Icon::lockOpen, colour, 20);
  });

  // An account without a user name leaves the part after "Signed in as" empty.
  _userRow->title()->setText(QStringLiteral("Signed in as ") + qs(_hooks.account->username().value_or("")));
  _userRow->subtitle()->setText(
      offline ? QStringLiteral("Offline authorization only. Connect and log in online for account changes.")
              : QStringLiteral("The password is verified by the NAS. Keeping the default password is allowed."));
  _passwordButton->setEnabled(!offline);
  rebuildAdminCard(offline);

  const bool busy = flag(_hooks.busy);
  // Available only when nothing else is busy and the host supplied the action, so a missing hook
  // shows as a disabled button and not as a click without effect.
  _exportButton->setEnabled(!busy && bool(_hooks.exportLibrary));
  _importButton->setEnabled(!busy && bool(_hooks.importLibrary));

  _keyRow->title()->setText(_apiKeyConfigured ? QStringLiteral("API key saved on this device")
                                              : QStringLiteral("No API key configured"));
  // Both key buttons are held back while either action runs, since saving and removing work on the
  // same stored credential.
  _setKeyButton->setEnabled(!_keyActionRunning);
  _removeKeyButton->setVisible(_apiKeyConfigured);
  _removeKeyButton->setEnabled(!_keyActionRunning);
  _rebuilding = false;
}

// Called from rebuild() with the offline state already read there. Offline the toggle is disabled,
// but the tools still follow `adminUnlocked` alone.
void SettingsTab::rebuildAdminCard(bool offline) {
  const bool adminUnlocked = flag(_hooks.adminUnlocked);
  const QColor inkColour = ink();
  _adminCard->setLeadingIcon(settings::glyph(adminUnlocked ? Glyph::adminPanel : Glyph::shield, inkColour, 24));
  _adminCard->setSubtitle(adminUnlocked ? QStringLiteral("Administrator unlocked for this session")
                                        : QStringLiteral("Administrator password entered only here"));
  _adminToggle->setText(adminUnlocked ? QStringLiteral("Lock administrator")
                                      : QStringLiteral("Unlock administrator mode"));
  _adminToggle->setIconMaker([adminUnlocked](const QColor& colour) {
    return ui::icon(adminUnlocked ? ui::Icon::lockClosed : ui::Icon::lockOpen, colour, 20);
  });
  _adminToggle->setEnabled(!offline);
  _adminTools->setVisible(adminUnlocked);
  const bool auditRunning = flag(_hooks.auditRunning);
  _batchManagerButton->setEnabled(!auditRunning && bool(_hooks.startLibraryAudit));
  _reviewBatchButton->setEnabled(!auditRunning && bool(_hooks.reviewLastBatch));
  const int percent = _hooks.auditPercent ? _hooks.auditPercent() : 0;
  const QString message = qs(_hooks.auditMessage ? _hooks.auditMessage() : std::string());
  _auditProgress->setVisible(auditRunning);
  // The bar is kept within its range while the line below prints the number as the hook gave it:
  // -5 sets the bar to 0, and 40 with the message "Checking" reads "Verification 40% · Checking".
  _auditProgress->setValue(std::clamp(percent, 0, 100));
  if (auditRunning)
    _auditLine->setText(QStringLiteral("Verification ") + QString::number(percent) + QStringLiteral("% · ") + message);
  else
    _auditLine->setText(message);
  // After a run the last message stays in view without a percentage. The line disappears only when
  // nothing is running and the message is empty.
  _auditLine->setVisible(auditRunning || !message.isEmpty());
}

void SettingsTab::rebuildUpdatePanel() {
  const bool installing = flag(_hooks.installing);
  // Panels are costly to exchange in mid-use, so the present one stays unless `installing` has
  // changed. On the first call there is none and one is made. When `installing` goes from false to
  // true the hook is asked for a new one. Without a hook the unconfigured panel, once placed,
  // stays.
  if (_updatePanel && (!_hooks.updatePanel || _panelInstalling == installing)) return;
  QWidget* panel = _hooks.updatePanel ? _hooks.updatePanel(_updateSlot, installing) : nullptr;
  if (!panel) panel = unconfiguredUpdatePanel(_updateSlot);
  // Deleted later and not at once, because this rebuild may have been set off by a signal from the
  // old panel, which would then still be running code.
  if (_updatePanel) _updatePanel->deleteLater();
  _updatePanel = panel;
  // Remembered with the panel, as the test above compares the next state with the one this panel
  // was made for.
  _panelInstalling = installing;
  _updateSlot->layout()->addWidget(panel);
}

// ---- the API key ------------------------------------------------------------

void SettingsTab::_loadKeyState(std::function<void()> done) {
  // Reads from a worker whether a key is stored and then refreshes the row. `done` is called after
  // success and after failure, and also when the tab isn't shown, because the key actions end
  // their running state in it.
  const ProtectedStringStore* store =
      _hooks.protectedStore ? _hooks.protectedStore : &PlatformProtectedStringStore::shared();
  // The worker gets only the store pointer and touches no widget. The store must therefore outlive
  // the read.
  ui::Background::run(
      this, [store] { return ApiCredentials(*store).configured(); },
      [this, done](bool configured) {
        if (shown()) {
          _apiKeyConfigured = configured;
          if (_hooks.keyStateChanged) _hooks.keyStateChanged(configured);
          rebuild();
        }
        if (done) done();
      },
      [this, done](std::exception_ptr error) {
        // `_apiKeyConfigured` keeps its former value here: a store that can't be read doesn't tell
        // whether a key is there.
        notice(QStringLiteral("Credential storage unavailable: ") + ui::failureText(error));
        if (done) done();
      });
}

// Starts the state in which both key buttons are disabled. Each path that follows must reach
// endKeyAction(), or they stay disabled for the life of the tab.
void SettingsTab::beginKeyAction() {
  _keyActionRunning = true;
  rebuild();
}

void SettingsTab::endKeyAction() {
  _keyActionRunning = false;
  rebuild();
}

// Asks for authorization, then for the key, saves it on a worker and finally reads the stored
// state again. The steps are chained through callbacks, so the function returns long before the
// key may be stored.
void SettingsTab::_saveApiKey() {
  if (_keyActionRunning) return;
  // Comes before the authorization, so that neither key button can start a second action while the
  // password is being asked for.
  beginKeyAction();
  // The authorization may answer after the tab has been destroyed. The QPointer is then null and
  // the callback returns without touching anything.
  QPointer<SettingsTab> self(this);
  auto granted = [self](bool yes) {
    if (!self) return;
    SettingsTab* tab = self;
    // A refusal, or a tab no longer shown, ends the action without a message; the buttons become
    // usable again.
    if (!yes || !tab->shown()) return tab->endKeyAction();
    const std::optional<QString> typed = ui::askText(tab, QStringLiteral("Set saved OpenAI API key"),
                                                     QStringLiteral("Paste a new API key"), /*secret=*/true);
    // The dialog runs its own event loop, in which the tab may be deleted. `self` is tested again
    // before `tab`, a bare pointer, is used.
    if (!self) return;
    // Spaces alone are not empty: the store refuses them with its own words.
    if (!typed || typed->isEmpty() || !tab->shown()) return tab->endKeyAction();
    const ProtectedStringStore* store =
        tab->_hooks.protectedStore ? tab->_hooks.protectedStore : &PlatformProtectedStringStore::shared();
    // The key is copied into the worker's closure. The callbacks hold `tab` bare, so they must not
    // run after the tab, passed as the context, is gone.
    ui::Background::run(
        tab, [store, key = typed->toStdString()] { ApiCredentials(*store).save(key); },
        [tab] {
          // The state is read again first, so the row already says that a key is saved when the
          // message appears. endKeyAction() comes last and keeps the buttons disabled throughout.
          tab->_loadKeyState([tab] {
            tab->notice(QStringLiteral("API key saved on this device."));
            tab->endKeyAction();
          });
        },
        [tab](std::exception_ptr error) {
          // After a failed save the row isn't read again and keeps showing the state from before.
          tab->notice(QStringLiteral("API key could not be saved: ") + ui::failureText(error));
          tab->endKeyAction();
        });
  };
  // Without an authorize hook the request counts as refused. granted(false) still runs, because it
  // leads to endKeyAction().
  if (_hooks.authorize)
    _hooks.authorize(granted);
  else
    granted(false);
}

// Follows the same chain as _saveApiKey(), with a confirmation in place of the text entry. Both
// outcomes of the removal read the stored state again, so the row shows what the store reports and
// not what was intended.
void SettingsTab::_deleteApiKey() {
  if (_keyActionRunning) return;
  beginKeyAction();
  QPointer<SettingsTab> self(this);
  auto granted = [self](bool yes) {
    if (!self) return;
    SettingsTab* tab = self;
    if (!yes || !tab->shown()) return tab->endKeyAction();
    const bool confirmed =
        ui::confirm(tab, QStringLiteral("Remove saved API key?"),
                    QStringLiteral("Only the API key on this device will be removed."), QStringLiteral("Remove key"));
    // As with the key entry, the tab may have gone while the question was open, so this test must
    // stay ahead of any use of `tab`.
    if (!self) return;
    if (!confirmed || !tab->shown()) return tab->endKeyAction();
    const ProtectedStringStore* store =
        tab->_hooks.protectedStore ? tab->_hooks.protectedStore : &PlatformProtectedStringStore::shared();
    ui::Background::run(
        tab, [store] { ApiCredentials(*store).remove(); },
        [tab] { tab->_loadKeyState([tab] { tab->endKeyAction(); }); },
        [tab](std::exception_ptr error) {
          // The key may or may not still be there: say so, and show what is stored now.
          tab->notice(QStringLiteral("API key could not be removed: ") + ui::failureText(error));
          tab->_loadKeyState([tab] { tab->endKeyAction(); });
        });
  };
  if (_hooks.authorize)
    _hooks.authorize(granted);
  else
    granted(false);
}

}  // namespace hvl
