/*
 * Builds the application's main screen and runs the state behind it: the tabs, the pages pushed
 * over them, the lists of entries, the Edit and Administrator windows, the account session and the
 * update session. Clicks, timers and background results change fields, and updateView then redraws
 * the bar, banners, buttons and current page from those fields. Slow work goes through
 * ui::Background on captured copies or pointers, and its callbacks test mounted() before they
 * touch the screen. buildLayout must come before anything that reaches updateView, since that uses
 * the widgets unchecked. Once _ended is set, by endSession or the destructor, updateView does
 * nothing.
 */
#include "app/core/ui/home.h"

#include "app/core/ui/add_view.h"
#include "app/core/ui/add_view_launch.h"

#include <QApplication>
#include <QButtonGroup>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/accounts/account_service.h"
#include "app/accounts/offline_auth.h"
#include "app/accounts/platform_protected_string_store.h"
#include "app/base/errors.h"
#include "app/core/photo_presentation.h"
#include "app/core/storage.h"
#include "app/core/ui/home_icons.h"
#include "app/ui/icons.h"
#include "app/core/ui/library_tab.h"
#include "app/ui/background.h"
#include "app/ui/dialogs.h"
#include "app/ui/message_bar.h"
#include "app/update/application_update_preference.h"
#include "app/update/application_update_session.h"

namespace hvl {

namespace {

// One environment for the whole process, created on first use. Its clock and store are plain
// pointers that are not owned here, so whatever they point to must outlive the vaults made from
// them.
HomeEnvironment& currentEnvironment() {
  static HomeEnvironment environment;
  return environment;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Read at each call rather than kept, so a vault made after setEnvironment gets the new clock; a
// null pointer selects the system clock.
const Clock& vaultClock() {
  const Clock* clock = currentEnvironment().vaultClock;
  return clock ? *clock : systemClock();
}

// The offline checks below make a vault of their own inside the worker, so no vault object is
// shared between threads. The environment is therefore read off the UI thread too, and must not be
// replaced while such work runs.
OfflineAuthVault newVault() {
  const ProtectedStringStore* store = currentEnvironment().vaultStore;
  return OfflineAuthVault(store ? *store : PlatformProtectedStringStore::shared(), vaultClock());
}

// The primary whole-plant photograph of each entry.
std::map<std::string, Photo> readThumbnails(PlantStorage& storage) {
  // This list must be complete before byId is filled: the map holds pointers to its elements, and
  // a later push_back could move them.
  std::vector<Photo> whole;
  for (Photo& photo : storage.everyPhoto())
    if (photo.category() == "whole") whole.push_back(std::move(photo));
  Presentations rows = storage.readPhotoPresentation(whole);
  std::map<std::string, const Photo*> byId;
  for (const Photo& photo : whole) byId.emplace(photo.id(), &photo);
  std::map<std::string, Photo> thumbnails;
  // Rows are matched to photographs by id, and a row without a match is skipped. emplace keeps the
  // first entry for a key, so if two rows of one plant were primary, the earlier one would supply
  // the thumbnail.
  for (const PhotoPresentation& row : PhotoPresentationTransfer::snapshot(rows, whole)) {
    if (!row.is_primary) continue;
    auto found = byId.find(row.photo_id);
    if (found != byId.end()) thumbnails.emplace(found->second->plant_id(), *found->second);
  }
  return thumbnails;
}

// Anything but a JSON true counts as false: a missing key, null, 1 or the string "true". The order
// of the tests matters, because the value is looked up only once the key is known to exist and
// converted only once it is known to be a boolean.
bool exactlyTrue(const Json& answer, const char* key) {
  return answer.is_object() && answer.contains(key) && answer[key].is_boolean() && answer[key].get<bool>();
}

const char* kOfflineEnded = "Offline authorization ended or could not be verified. Sign in online to renew access.";

}  // namespace

// Call this before a Home is built: the constructor reads the re-check interval once, while the
// unlock windows and the vault read the environment when they need it.
void Home::setEnvironment(HomeEnvironment environment) { currentEnvironment() = std::move(environment); }
const HomeEnvironment& Home::environment() { return currentEnvironment(); }

// The storage, account and download objects are held by reference and must outlive the screen. The
// steps in the body depend on their order: the layout makes the widgets, the entry launch replaces
// the placeholder add view through setAddView, which already redraws the screen, and refresh then
// fills the lists in the background.
Home::Home(PlantStorage& storage_, ThemeMode themeMode_, std::function<void(ThemeMode)> setTheme, std::string accent_,
           std::function<void(std::string)> setAccent, AccountService& account_, std::function<void()> onSessionEnded_,
           X21B15NasDownload& nasDownload_, QWidget* parent)
    : QWidget(parent),
      storage(storage_),
      themeMode(themeMode_),
      onTheme(std::move(setTheme)),
      accent(std::move(accent_)),
      onAccent(std::move(setAccent)),
      account(account_),
      onSessionEnded(std::move(onSessionEnded_)),
      nasDownload(nasDownload_),
      _selectedTraits(Traits::empty()) {
  setObjectName(QStringLiteral("home"));
  ui::markScreen(this);
  _search = new QLineEdit(this);

  // 1. The application's lifecycle.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &Home::onApplicationStateChanged);

  // 2. The update session, set exactly once.
  ApplicationUpdatePreference preference(
      [&store = storage](const std::string& key) { return store.setting(key); },
      [&store = storage](const std::string& key, const std::string& value) { store.putSetting(key, value); });
  // Read from workers too: the screen flag is a plain read of a bool the UI
  // thread writes once; the account's fields are guarded.
  auto online = std::make_shared<std::atomic<bool>>(true);
  // The flag is shared rather than a plain member so that a worker still holding the update
  // session can read it after the screen has been destroyed.
  _onlineScreen = online;
  // The first callback uses this screen, so it tests the flag before calling into it. The second
  // may run on a worker and therefore captures the flag and the account, but not the screen; it
  // needs an open screen, a token and an online session.
  _applicationUpdates = std::make_shared<ApplicationUpdateSession>(
      [this, online]() -> std::shared_ptr<ApplicationUpdateCoordinator> {
        return *online ? _connectApplicationUpdates() : nullptr;  // called on the UI thread only
      },
      [online, &acc = account] { return *online && acc.token().has_value() && !acc.offline(); }, std::move(preference));

  buildLayout();
  _library();
  _connectEntryLaunch();

  // 4. The lists (the key state is loaded by the settings tab's hook).
  refresh();
  // The hook may be unset at this point, in which case the key state is simply not loaded here.
  if (_loadKeyState) _loadKeyState();

  // 5. The offline re-check.
  _sessionTimer = new QTimer(this);
  _sessionTimer->setObjectName(QStringLiteral("sessionTimer"));
  _sessionTimer->setInterval(currentEnvironment().sessionRecheck);
  // The timer runs for the whole session but acts only while the account is offline. An online
  // session is checked again when the application becomes active.
  connect(_sessionTimer, &QTimer::timeout, this, [this] {
    if (mounted() && account.offline()) _recheckSession();
  });
  _sessionTimer->start();
  updateView();
}

// The flags change first, so that whatever still looks at them sees a closed screen before the
// update session is disposed of.
Home::~Home() {
  _ended = true;
  if (_onlineScreen) *_onlineScreen = false;
  // A running installation keeps its own reference and disposes of the
  // session when it returns: disposing here would pull the coordinator away
  // from under it.
  if (!_installing) _applicationUpdates->dispose();
  if (_editTimer) _editTimer->stop();
  if (_adminTimer) _adminTimer->stop();
  if (_sessionTimer) _sessionTimer->stop();
}

// The text is shortened from the full title each time, not from what the label shows, so widening
// the window brings back what was cut. The tool tip and accessible name keep the full text.
void Home::updateTitle() {
  const QString title = QStringLiteral("Hortavel — ");
  _titleLabel->setText(_titleLabel->fontMetrics().elidedText(title, Qt::ElideRight, std::max(0, _titleLabel->width())));
  _titleLabel->setToolTip(title);
  _titleLabel->setAccessibleName(title);
}

void Home::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  QTimer::singleShot(0, this, [this] { updateTitle(); });  // once the bar's layout has settled
}

void Home::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget gets a show event each time it is hidden and shown again, while the update check
  // belongs to the first showing alone.
  if (_firstFrameSeen) return;
  _firstFrameSeen = true;
  // 3. After the first frame has been drawn.
  QTimer::singleShot(0, this, [this] {
    if (mounted()) _initializeApplicationUpdates();
  });
}

bool Home::accountOffline() const { return account.offline(); }
std::optional<std::string> Home::accountServerText() const { return account.serverUrl(); }
std::optional<std::string> Home::accountUsername() const { return account.username(); }
bool Home::accountHasToken() const { return account.token().has_value(); }

// ---- layout ---------------------------------------------------------------

void Home::buildLayout() {
  const QColor ink = palette().color(QPalette::WindowText);
  // Detail and editor pages are pushed over the main content.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // Index 0 of this stack is the main content for as long as the screen lives; pushed pages have
  // indexes from 1. popPage and currentPage rely on this.
  _pageStack = new QStackedWidget(this);
  _pageStack->setObjectName(QStringLiteral("pageStack"));
  outer->addWidget(_pageStack);
  auto* main = new QWidget(_pageStack);
  main->setObjectName(QStringLiteral("homeMain"));
  _pageStack->addWidget(main);
  auto* layout = new QVBoxLayout(main);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("appBar"));
  bar->setAutoFillBackground(true);
  bar->setBackgroundRole(QPalette::AlternateBase);
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(8, 6, 8, 6);
  _backButton = new QToolButton(bar);
  _backButton->setObjectName(QStringLiteral("backButton"));
  _backButton->setIcon(ui::icon(ui::Icon::back, ink));
  _backButton->setToolTip(QStringLiteral("Back"));
  _backButton->setAccessibleName(QStringLiteral("Back"));
  _backButton->setAutoRaise(true);
  // The button is visible only in add mode on the library tab, so clearing the mode is enough to
  // return to the list; _tab is already 0.
  connect(_backButton, &QToolButton::clicked, this, [this] {
    _addMode = false;
    updateView();
  });
  barLayout->addWidget(_backButton);
  auto* logo = new QLabel(bar);
  logo->setObjectName(QStringLiteral("logo"));
  logo->setPixmap(homeLogo(32));
  logo->setFixedSize(32, 32);
  logo->setAccessibleName(QStringLiteral("Hortavel logo"));
  logo->setAccessibleDescription(QStringLiteral("Hortavel logo"));
  barLayout->addWidget(logo);
  _titleLabel = new QLabel(bar);
  _titleLabel->setObjectName(QStringLiteral("appTitle"));
  // Ignoring the width hint lets the label shrink to whatever the bar has left. Otherwise a long
  // title would hold the window open at its own width instead of being elided.
  _titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  QFont titleFont = _titleLabel->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  _titleLabel->setFont(titleFont);
  barLayout->addWidget(_titleLabel, 1);

  auto boldLabel = [bar](const char* name) {
    auto* l = new QLabel(bar);
    l->setObjectName(QString::fromLatin1(name));
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
  };
  _auditIndicator = boldLabel("auditIndicator");
  _researchIndicator = boldLabel("researchIndicator");
  barLayout->addWidget(_auditIndicator);
  barLayout->addWidget(_researchIndicator);
  _draftButton = new QToolButton(bar);
  _draftButton->setObjectName(QStringLiteral("draftButton"));
  _draftButton->setIcon(ui::icon(ui::Icon::notification, ink));
  _draftButton->setToolTip(QStringLiteral("New plant entry ready for review!"));
  _draftButton->setAccessibleName(QStringLiteral("New plant entry ready for review!"));
  _draftButton->setAutoRaise(true);
  // The hook is looked up at the click, so it may be assigned after the layout is built; until
  // then the click does nothing.
  connect(_draftButton, &QToolButton::clicked, this, [this] {
    if (_reviewResearchDraft) _reviewResearchDraft();
  });
  barLayout->addWidget(_draftButton);
  _busyIndicator = new QProgressBar(bar);
  _busyIndicator->setObjectName(QStringLiteral("busyIndicator"));
  // An empty range of 0 to 0 makes Qt show a moving bar without a percentage.
  _busyIndicator->setRange(0, 0);
  _busyIndicator->setTextVisible(false);
  _busyIndicator->setFixedSize(20, 20);
  barLayout->addWidget(_busyIndicator);
  _logoutButton = new QToolButton(bar);
  _logoutButton->setObjectName(QStringLiteral("logoutButton"));
  _logoutButton->setIcon(ui::icon(ui::Icon::logout, ink));
  _logoutButton->setAutoRaise(true);
  connect(_logoutButton, &QToolButton::clicked, this, [this] { _logout(); });
  barLayout->addWidget(_logoutButton);
  _lockButton = new QToolButton(bar);
  _lockButton->setObjectName(QStringLiteral("lockButton"));
  _lockButton->setAutoRaise(true);
  // Unlocking needs no follow-up here, hence the empty callback: on success authorize calls
  // unlock, which redraws the button itself.
  connect(_lockButton, &QToolButton::clicked, this, [this] {
    if (_editUnlocked)
      _lockEdit();
    else
      authorize([](bool) {});
  });
  barLayout->addWidget(_lockButton);
  layout->addWidget(bar);

  auto* body = new QWidget(this);
  auto* bodyLayout = new QVBoxLayout(body);
  bodyLayout->setContentsMargins(16, 12, 16, 8);
  _heading = new QLabel(body);
  _heading->setObjectName(QStringLiteral("tabHeading"));
  QFont headingFont = _heading->font();
  headingFont.setBold(true);
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.6);
  _heading->setFont(headingFont);
  bodyLayout->addWidget(_heading);

  _researchProgress = new QProgressBar(body);
  _researchProgress->setObjectName(QStringLiteral("researchProgress"));
  _researchProgress->setRange(0, 100);
  _researchProgress->setTextVisible(false);
  _researchProgress->setMaximumHeight(6);
  _researchLine = new QLabel(body);
  _researchLine->setObjectName(QStringLiteral("researchLine"));
  bodyLayout->addWidget(_researchProgress);
  bodyLayout->addWidget(_researchLine);

  _draftBanner = new QWidget(body);
  _draftBanner->setObjectName(QStringLiteral("draftBanner"));
  auto* banner = new QHBoxLayout(_draftBanner);
  banner->addWidget(new QLabel(QStringLiteral("New plant entry ready for review!"), _draftBanner), 1);
  auto* review = new QPushButton(QStringLiteral("Review plant"), _draftBanner);
  review->setObjectName(QStringLiteral("reviewDraftButton"));
  connect(review, &QPushButton::clicked, this, [this] {
    if (_reviewResearchDraft) _reviewResearchDraft();
  });
  auto* discard = new QPushButton(QStringLiteral("Discard"), _draftBanner);
  discard->setObjectName(QStringLiteral("discardDraftButton"));
  connect(discard, &QPushButton::clicked, this, [this] {
    if (_discardResearch) _discardResearch();
  });
  banner->addWidget(review);
  banner->addWidget(discard);
  bodyLayout->addWidget(_draftBanner);

  // The tab content: centred, at most 1160 wide, filling the height.
  auto* centre = new QHBoxLayout;
  // The order of the pages is fixed: 0 is the library, 1 the add view, and 2 to 4 are Identify,
  // Quiz and Settings. A tab from 1 to 3 is therefore found at its own number plus one; Quiz, tab
  // 2, is page 3.
  _pages = new QStackedWidget(body);
  _pages->setObjectName(QStringLiteral("tabContent"));
  _pages->setMaximumWidth(1160);
  _libraryTab = new LibraryTab(*this, _pages);
  _addView = new QLabel(QStringLiteral("Create a library entry"), _pages);
  _addView->setObjectName(QStringLiteral("addView"));
  static_cast<QLabel*>(_addView)->setAlignment(Qt::AlignCenter);
  _pages->addWidget(_libraryTab);
  _pages->addWidget(_addView);
  for (const char* name : {"identifyTab", "quizTab", "settingsTab"}) {
    auto* placeholder = new QLabel(_pages);
    placeholder->setObjectName(QString::fromLatin1(name));
    placeholder->setAlignment(Qt::AlignCenter);
    _pages->addWidget(placeholder);
  }
  static_cast<QLabel*>(_pages->widget(2))->setText(QStringLiteral("Identify"));
  static_cast<QLabel*>(_pages->widget(3))->setText(QStringLiteral("Quiz"));
  static_cast<QLabel*>(_pages->widget(4))->setText(QStringLiteral("Settings"));
  centre->addWidget(_pages, 1);
  bodyLayout->addLayout(centre, 1);
  layout->addWidget(body, 1);

  auto* nav = new QWidget(this);
  nav->setObjectName(QStringLiteral("navigationBar"));
  nav->setAutoFillBackground(true);
  nav->setBackgroundRole(QPalette::AlternateBase);
  auto* navLayout = new QHBoxLayout(nav);
  navLayout->setContentsMargins(8, 4, 8, 4);
  struct Destination {
    const char* label;
    ui::Icon icon;
  };
  const Destination destinations[] = {{"Library", ui::Icon::books},
                                      {"Identify", ui::Icon::identify},
                                      {"Quiz", ui::Icon::quiz},
                                      {"Settings", ui::Icon::gear}};
  for (int i = 0; i < 4; ++i) {
    auto* button = new QToolButton(nav);
    const QString text = QString::fromLatin1(destinations[i].label);
    button->setObjectName(QStringLiteral("nav") + text);
    button->setText(text);
    button->setAccessibleName(text);
    button->setIcon(ui::icon(destinations[i].icon, ink));
    button->setIconSize(QSize(24, 24));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // A click toggles a checkable button by itself, so pressing the current tab would uncheck it.
    // selectTab ends in updateView, which sets the checked state of all four again.
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(button, &QToolButton::clicked, this, [this, i] { selectTab(i); });
    navLayout->addWidget(button);
    _navButtons.push_back(button);
  }
  layout->addWidget(nav);
}

// Choosing a tab also leaves add mode, so pressing Library while adding returns to the list. An
// index outside 0 to 3 is ignored, which keeps _tab valid for the headings and pages that
// updateView looks up with it.
void Home::selectTab(int index) {
  if (index < 0 || index > 3) return;
  _tab = index;
  _addMode = false;
  updateView();
}

// The index refers to the elements of _plants, so it is rebuilt when the list's buffer address or
// length no longer matches what was indexed. The reference returned is good until the list is next
// replaced.
const LibraryIndex& Home::libraryIndex() {
  if (_indexedData != _plants.data() || _indexedSize != _plants.size() || _libraryIndex.size() != _plants.size()) {
    _libraryIndex = LibraryIndex(_plants);
    _indexedData = _plants.data();
    _indexedSize = _plants.size();
  }
  return _libraryIndex;
}

// Tab 0 is refused, since the library page is not replaceable here. The stack takes ownership of
// the new page.
void Home::setTabPage(int tab, QWidget* page) {
  if (tab < 1 || tab > 3 || !page) return;
  QWidget* old = _pages->widget(tab + 1);
  // For tab 2 the new page goes in at index 3 and pushes the old one to 4; removing the old one
  // then leaves five pages in the usual order. These changes can move the current page, which
  // updateView sets right at the end.
  _pages->insertWidget(tab + 1, page);
  _pages->removeWidget(old);
  old->deleteLater();
  updateView();
}

void Home::setAddView(QWidget* view) {
  if (!view) return;
  QWidget* old = _addView;
  _pages->insertWidget(1, view);
  _pages->removeWidget(old);
  // removeWidget only takes the widget out of the stack, so it must be deleted separately. Doing
  // so later lets a call from one of its own handlers finish first.
  old->deleteLater();
  // updateView shows the add view through this pointer, so it has to name the new widget before
  // the redraw.
  _addView = view;
  updateView();
}

// The stack takes ownership of an accepted page and shows it at once. After the session has ended
// the page is not taken and stays with the caller.
void Home::pushPage(QWidget* page) {
  if (!page || _ended) return;
  _pageStack->addWidget(page);
  _pageStack->setCurrentWidget(page);
}

void Home::popPage(QWidget* page) {
  // indexOf gives -1 for a page that is not in the stack and 0 for the main content. Both are
  // refused, so popping a page twice is harmless and the main content cannot be popped.
  if (!page || _pageStack->indexOf(page) <= 0) return;
  _pageStack->removeWidget(page);
  page->deleteLater();
  // Shows the page now last in the stack: with the main content and two pages, popping the upper
  // one leaves a count of 2 and shows index 1.
  _pageStack->setCurrentIndex(_pageStack->count() - 1);
}

QWidget* Home::currentPage() const { return _pageStack->currentIndex() > 0 ? _pageStack->currentWidget() : nullptr; }

// Joins the entry pages to this screen through callbacks, so that they can ask for Edit Mode,
// refresh the lists and push or pop pages without access to its private parts. It must follow
// buildLayout, because setAddView swaps a page and redraws.
void Home::_connectEntryLaunch() {
  EntryLaunchHooks hooks;
  hooks.authorize = [this](std::function<void(bool)> done) { authorize(std::move(done)); };
  hooks.shown = [this] { return mounted(); };
  hooks.editUnlocked = [this] { return _editUnlocked; };
  hooks.refresh = [this] { refresh(); };
  hooks.pushPage = [this](QWidget* page) { pushPage(page); };
  hooks.popPage = [this](QWidget* page) { popPage(page); };
  _launch = new EntryLaunch(storage, account, nasDownload, std::move(hooks), this);
  openDetail = [this](const Plant& entry) { _launch->_detail(entry); };
  AddViewActions actions;
  actions.manualEntry = [this] { _launch->_editor(); };
  actions.reviewDraft = [this] {
    if (_reviewResearchDraft) _reviewResearchDraft();
  };
  actions.dismissFailure = [this] {
    _researchFailure.reset();
    updateView();
  };
  setAddView(new AddView(
      [this] {
        // The state is copied out on each call, so the add view sees current values when it asks
        // and holds no reference to the fields of this screen.
        AddViewState state;
        state.researchRunning = _researchRunning;
        state.researchDraftReady = _researchDraftReady;
        state.researchPercent = _researchPercent;
        state.researchMessage = _researchMessage;
        state.researchFailure = _researchFailure;
        state.entryCount = _plants.size();
        return state;
      },
      std::move(actions), this));
}

// Redraws the list itself and is kept apart from updateView, so that a progress or lock change
// does not rebuild every row.
LibraryTab* Home::_library() {
  _libraryTab->rebuild();
  return _libraryTab;
}

// Holds no state of its own: whoever changes a field calls this afterwards. It returns at once
// after the session has ended, so code that still needs a redraw must run before _ended is set.
void Home::updateView() {
  if (_ended) return;
  const bool libraryShown = _tab == 0;
  _backButton->setVisible(_addMode && libraryShown);
  _titleLabel->setText(_titleLabel->fontMetrics().elidedText(QStringLiteral("Hortavel — "), Qt::ElideRight,
                                                             std::max(0, _titleLabel->width())));
  _titleLabel->setToolTip(QStringLiteral("Hortavel — "));
  _auditIndicator->setVisible(_auditRunning);
  _auditIndicator->setText(QStringLiteral("Audit ") + QString::number(_auditPercent) + QStringLiteral("%"));
  _researchIndicator->setVisible(_researchRunning);
  _researchIndicator->setText(QString::number(_researchPercent) + QStringLiteral("%"));
  _draftButton->setVisible(_researchDraftReady);
  _busyIndicator->setVisible(_busy);
  const QString logoutTip = QStringLiteral("Log out ") + qs(accountUsername().value_or(""));
  _logoutButton->setToolTip(logoutTip);
  _logoutButton->setAccessibleName(logoutTip);
  const QColor ink = palette().color(QPalette::WindowText);
  _lockButton->setIcon(ui::icon(_editUnlocked ? ui::Icon::lockOpen : ui::Icon::lockClosed, ink));
  const QString lockTip = _editUnlocked ? QStringLiteral("Lock edits") : QStringLiteral("Unlock Edit Mode");
  _lockButton->setToolTip(lockTip);
  _lockButton->setAccessibleName(lockTip);

  static const char* headings[] = {"Plant Library", "Identify a Plant", "Quiz", "Settings"};
  // Add mode has a heading of its own, but only on the library tab. The other headings are looked
  // up by _tab, which selectTab keeps within 0 to 3.
  _heading->setText(libraryShown && _addMode ? QStringLiteral("Add / Research") : QString::fromLatin1(headings[_tab]));
  _researchProgress->setVisible(_researchRunning);
  _researchProgress->setValue(_researchPercent);
  _researchLine->setVisible(_researchRunning);
  _researchLine->setText(QStringLiteral("AI Research · ") + QString::number(_researchPercent) + QStringLiteral("% — ") +
                         qs(_researchMessage));
  _draftBanner->setVisible(_researchDraftReady);

  // The list itself is redrawn when what it shows changes (the entries,
  // the search text, the width), not on every change of the screen.
  if (libraryShown && !_addMode) {
    _pages->setCurrentWidget(_libraryTab);
  } else if (libraryShown) {
    // The cast gives null while the placeholder label is still in the slot, and the rebuild is
    // then skipped.
    if (auto* add = qobject_cast<AddView*>(_addView)) add->rebuild();
    _pages->setCurrentWidget(_addView);
  } else {
    _pages->setCurrentIndex(_tab + 1);
  }
  for (int i = 0; i < 4; ++i) _navButtons[i]->setChecked(i == _tab);
}

// ---- refresh --------------------------------------------------------------

void Home::refresh(std::function<void(std::exception_ptr)> done) {
  // With the library suspended or closed there is nothing to read: the lists stay as they are and
  // done gets a null error, as after a normal load. A null error therefore does not prove that the
  // lists were renewed.
  if (storage.isSuspended() || !storage.databaseOpen()) {
    if (done) done(nullptr);
    return;
  }
  struct Lists {
    std::vector<Plant> plants;
    std::map<std::string, Photo> thumbnails;
    LibraryIndex index;
  };
  PlantStorage* store = &storage;
  // The worker reads everything into one value and the UI thread then swaps it in, so the screen
  // never shows entries from one read with thumbnails from another. If reading the entries fails,
  // the old lists stay and done gets the error.
  ui::Background::run(
      this,
      [store]() {
        Lists lists;
        lists.plants = store->allPlants();
        // Moving the list below keeps its elements where they are, so the
        // index made here stays valid.
        lists.index = LibraryIndex(lists.plants);
        try {
          lists.thumbnails = readThumbnails(*store);
        } catch (...) {
          lists.thumbnails.clear();  // no thumbnails, no message
        }
        return lists;
      },
      [this, done](Lists lists) {
        if (mounted()) {
          _plants = std::move(lists.plants);
          _thumbnails = std::move(lists.thumbnails);
          _libraryIndex = std::move(lists.index);
          // Recording the buffer and length marks the index as current. Without this, libraryIndex
          // would find a mismatch and build it a second time on the UI thread.
          _indexedData = _plants.data();
          _indexedSize = _plants.size();
          _library();
          updateView();
        }
        if (done) done(nullptr);
      },
      [done](std::exception_ptr error) {
        if (done) done(error);
      });
}

// ---- Edit Mode ------------------------------------------------------------

void Home::authorize(std::function<void(bool)> done, bool forcePassword) {
  // An open edit window answers at once, unless the caller insists on the password. The callback
  // is called without a test for empty, so callers must pass one, even if it does nothing.
  if (_editUnlocked && !forcePassword) {
    done(true);
    return;
  }
  // The dialog waits for the user while events go on being handled, so the screen may be destroyed
  // meanwhile. The pointer is tested before any member is used again.
  QPointer<Home> self(this);
  std::optional<QString> typed = ui::askText(this, QStringLiteral("Unlock Edit Mode"), QString(), /*secret=*/true);
  if (!self || !typed || !mounted()) {
    done(false);
    return;
  }
  const std::string password = typed->toStdString();
  // The identity is copied on the UI thread before the work starts, so the worker checks the
  // password against the account as it was when the password was given.
  const std::string server = accountServerText().value_or("");
  const std::string user = accountUsername().value_or("");
  auto fail = [this, done](std::exception_ptr error) {
    // Dropped with the screen: Background delivers nothing once it is gone.
    if (mounted()) ui::notice(this, QStringLiteral("Edit Mode authentication failed: ") + qs(describeFailure(error)));
    done(false);
  };
  // Offline, the password is checked against the vault on this machine. Online, the service
  // decides, and a success also enrols the password in the vault for later offline use.
  if (accountOffline()) {
    ui::Background::run(
        this, [password, server, user]() { newVault().verifyEdit(password, server, user); },
        [this, done]() {
          if (!mounted()) return done(false);
          unlock(900);  // the offline window is always 900 seconds
          done(true);
        },
        fail);
    return;
  }
  struct Granted {
    int64_t seconds;
    bool enrolled;
  };
  AccountService* acc = &account;
  ui::Background::run(
      this,
      [acc, password, server, user]() {
        // If the service refuses, this throws and the failure callback runs, so a password it did
        // not accept is never enrolled.
        Granted granted{acc->editUnlock(password), true};
        try {
          newVault().enrollEdit(password, server, user);
        } catch (...) {
          // A failed enrolment does not undo the unlock the service has granted; it is only
          // reported to the user afterwards.
          granted.enrolled = false;
        }
        return granted;
      },
      [this, done](Granted granted) {
        if (!granted.enrolled && mounted())
          ui::notice(this, QStringLiteral("Edit Mode unlocked online, but offline Edit Mode could not be enrolled."));
        if (!mounted()) return done(false);
        unlock(static_cast<int>(granted.seconds));
        done(true);
      },
      fail);
}

// Stops the countdown but leaves _editUnlocked alone, so each caller has to set the flag itself.
// Doing nothing without a timer makes repeated calls harmless.
void Home::cancelEditWindow() {
  if (_editTimer) {
    _editTimer->stop();
    _editTimer->deleteLater();
    _editTimer = nullptr;
  }
}

// Starts a fresh window rather than extending the old one: with 300 seconds left, unlock(900) ends
// 900 seconds from now, not 1200.
void Home::unlock(int seconds) {
  cancelEditWindow();
  _editTimer = new QTimer(this);
  _editTimer->setObjectName(QStringLiteral("editTimer"));
  _editTimer->setSingleShot(true);
  _editTimer->setInterval(currentEnvironment().unlockWindow(seconds));
  QTimer* timer = _editTimer;
  // The timer is compared with the current one so that a timeout from a replaced window cannot
  // close the newer one.
  connect(_editTimer, &QTimer::timeout, this, [this, timer] {
    if (_editTimer != timer || !mounted()) return;
    _editUnlocked = false;  // the window ran out; the service is not told
    updateView();
  });
  _editTimer->start();
  _editWindowSeconds = seconds;
  _editUnlocked = true;
  updateView();
}

// The screen locks first and does not wait for the service, whose failure is ignored. Offline the
// service is not called at all.
void Home::_lockEdit() {
  cancelEditWindow();
  if (mounted()) {
    _editUnlocked = false;
    updateView();
  }
  if (!accountOffline()) {
    AccountService* acc = &account;
    ui::Background::run(
        this, [acc]() { acc->editLock(); }, [] {}, [](std::exception_ptr) {});
  }
}

// ---- Administrator Mode ---------------------------------------------------

void Home::_adminAccess() {
  if (accountOffline()) {
    ui::notice(this, QStringLiteral("Administrator Mode requires a fresh online NAS login."));
    return;
  }
  AccountService* acc = &account;
  // The same action serves as a toggle: with the mode on it locks, otherwise it asks for the
  // password.
  if (_adminUnlocked) {
    lockAdmin();
    // Told after the screen has locked; the answer does not matter.
    ui::Background::start([acc]() {
      try {
        acc->adminLock();
      } catch (...) {
      }
    });
    return;
  }
  // As in authorize, the screen may go while the dialog is open, so it is tested before use.
  QPointer<Home> self(this);
  std::optional<QString> typed = ui::askText(this, QStringLiteral("Unlock administrator mode"), QString(), true);
  if (!self || !typed || !mounted()) return;
  const std::string password = typed->toStdString();
  ui::Background::run(
      this, [acc, password]() { return acc->adminUnlock(password); },
      [this](int64_t seconds) {
        if (mounted()) unlockAdmin(static_cast<int>(seconds));
      },
      [this](std::exception_ptr error) {
        if (mounted()) ui::notice(this, QStringLiteral("Administrator login failed: ") + qs(describeFailure(error)));
      });
}

// Replaces any running countdown, as unlock does for Edit Mode. When the time runs out the window
// closes through lockAdmin, and the service is not told.
void Home::unlockAdmin(int seconds) {
  if (_adminTimer) {
    _adminTimer->stop();
    _adminTimer->deleteLater();
  }
  _adminTimer = new QTimer(this);
  _adminTimer->setObjectName(QStringLiteral("adminTimer"));
  _adminTimer->setSingleShot(true);
  _adminTimer->setInterval(currentEnvironment().unlockWindow(seconds));
  QTimer* timer = _adminTimer;
  connect(_adminTimer, &QTimer::timeout, this, [this, timer] {
    if (_adminTimer == timer) lockAdmin();
  });
  _adminTimer->start();
  _adminWindowSeconds = seconds;
  if (mounted()) {
    _adminUnlocked = true;
    updateView();
  }
}

// Can be called in any state: by the user, by the countdown, by a re-check or at the end of the
// session. Clearing the pointer also makes a late timeout of the old timer fail its comparison.
void Home::lockAdmin() {
  if (_adminTimer) {
    _adminTimer->stop();
    _adminTimer->deleteLater();
    _adminTimer = nullptr;
  }
  if (mounted()) {
    _adminUnlocked = false;
    updateView();
  }
}

// ---- session --------------------------------------------------------------

void Home::endSession() {
  // This must come before _ended is set, because it closes the window through a mounted() test and
  // a redraw that do nothing on an ended screen.
  lockAdmin();
  cancelEditWindow();
  _editUnlocked = false;
  _ended = true;
  // From here on the update session no longer counts the screen as online, even if the object
  // lives on for a while.
  if (_onlineScreen) *_onlineScreen = false;
  if (_sessionTimer) _sessionTimer->stop();
  // The root view may delete this screen inside the call: nothing of it is
  // touched afterwards, and the callback runs from a copy.
  std::function<void()> ended = onSessionEnded;
  if (ended) ended();
}

void Home::_recheckSession() {
  AccountService* acc = &account;
  // Online, the service is asked who is signed in and which windows it still holds open; offline,
  // the vault validates the session instead.
  if (!accountOffline()) {
    ui::Background::run(
        this, [acc]() { return acc->me(); },
        [this](Json answer) {
          if (!mounted()) return;
          // The screen follows the service: a window it does not confirm is closed here. An answer
          // with adminUnlocked true and no editUnlocked keeps Administrator Mode and ends Edit
          // Mode. A window is never opened this way.
          if (!exactlyTrue(answer, "adminUnlocked")) lockAdmin();
          if (!exactlyTrue(answer, "editUnlocked")) {
            cancelEditWindow();
            _editUnlocked = false;
            updateView();
          }
        },
        [this, acc](std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (const AccountHttpException& e) {
            // Only status 401 ends the session. A 500 or a lost connection says nothing about the
            // login, so it must not sign the user out.
            if (e.statusCode() != 401 || !mounted()) return;
            acc->clearLocalSession();
            endSession();
          } catch (...) {
            // Any other failure leaves the session and both windows as they are.
          }
        });
    return;
  }

  // The timer and a return to the application can both ask for an offline check, so a second one
  // is dropped while the first runs. Both callbacks clear the flag; if one did not, no offline
  // check would run again.
  if (_sessionCheckInProgress) return;
  _sessionCheckInProgress = true;
  const std::optional<std::string> server = accountServerText();
  const std::optional<std::string> user = accountUsername();
  ui::Background::run(
      this,
      [server, user]() {
        // Must stand before the two values are dereferenced, since either may be absent.
        need(server.has_value() && user.has_value(), "Offline identity is missing.");
        newVault().validateActiveSession(*server, *user);
      },
      [this]() { _sessionCheckInProgress = false; },
      [this, acc, server, user](std::exception_ptr) {
        _sessionCheckInProgress = false;
        if (!mounted()) return;
        // A re-check that started before the user signed in again as someone
        // else must not end that newer session.
        if (!acc->offline() || acc->serverUrl() != server || acc->username() != user) return;
        // The order matters: the local session is cleared and the message posted while the screen
        // still exists, because endSession may delete it.
        acc->clearLocalSession();
        // The bar belongs to the window, so it outlives this screen.
        QWidget* window = this->window();
        ui::MessageBarQueue::of(window != this ? window : this)
            ->post(QString::fromUtf8(kOfflineEnded), ui::noticeDuration);
        endSession();
      });
}

void Home::_logout() {
  // Asks first only when something is under way. The dialog can outlast the screen, hence the
  // guarded pointer.
  if (_busy || _auditRunning || _researchRunning || _installing || _batchReviewOpen) {
    QPointer<Home> self(this);
    bool yes = ui::confirm(this, QStringLiteral("Log out?"),
                           QStringLiteral("Some operations are still running. Logging out will hide this session; "
                                          "ongoing research may continue."),
                           QStringLiteral("Log out"));
    if (!self || !yes) return;
  }
  AccountService* acc = &account;
  // The session ends on this screen whether or not the service answers, so a lost connection
  // cannot keep the user signed in here.
  ui::Background::run(
      this, [acc]() { acc->logout(); },
      [this]() {
        if (mounted()) endSession();
      },
      [this](std::exception_ptr) {
        if (mounted()) endSession();
      });
}

void Home::onApplicationStateChanged(Qt::ApplicationState state) {
  if (state != Qt::ApplicationActive || !mounted()) return;
  // The hooks and the re-check wait for an open library; while it is suspended or closed, a return
  // to the application does nothing.
  if (storage.isSuspended() || !storage.databaseOpen()) return;
  if (_restoreResearch) _restoreResearch();
  if (_restoreAudit) _restoreAudit();
  _recheckSession();
}

// ---- updates --------------------------------------------------------------

std::shared_ptr<ApplicationUpdateCoordinator> Home::_connectApplicationUpdates() {
  // No update configuration is built into this edition yet, so there is no
  // coordinator to connect.
  return nullptr;
}

void Home::_initializeApplicationUpdates() {
  // The copy keeps the session object alive for the worker below, even if the screen is destroyed
  // during the check.
  std::shared_ptr<ApplicationUpdateSession> session = _applicationUpdates;
  // Connecting reads this screen and its account, so it runs here; in this
  // build it finds nothing to connect and returns at once.
  session->initialize();
  if (!mounted()) return;
  updateView();
  // The check reads the preference from the library.
  ui::Background::run(
      this, [session]() { return session->checkAtStartup(); },
      [](StartupUpdateOutcome) {
        // Only a checked outcome with an available update shows a bar; no
        // coordinator can report one in this build.
      },
      [](std::exception_ptr) {});
}

void Home::_installWindowsApplication(std::function<void(ApplicationUpdateSession&)> installation,
                                      std::function<void()> done) {
  // One installation at a time: a second request returns without calling done, so callers must not
  // wait for it. The flag also tells the destructor to leave the session to the running
  // installation.
  if (_installing) return;
  _installing = true;
  updateView();
  std::shared_ptr<ApplicationUpdateSession> session = _applicationUpdates;
  QPointer<Home> self(this);
  // Started without this screen as owner, so the installation carries on if the screen closes. The
  // shared session and the guarded pointer are all it takes from here.
  ui::Background::start([self, session, installation = std::move(installation), done = std::move(done)]() mutable {
    try {
      installation(*session);
    } catch (...) {
    }
    // Posted to the application object, which outlives the screen, so done runs on the UI thread
    // in either case. The guarded pointer is tested there and not on the worker, because the
    // screen is destroyed on the UI thread. A failed installation arrives here like a successful
    // one, without its error.
    ui::Background::post(QCoreApplication::instance(), [self, session, done]() mutable {
      if (self) {
        self->_installing = false;
        self->updateView();
      } else {
        // The screen went while installing: its session is disposed now that
        // nothing runs under it any more.
        session->dispose();
      }
      if (done) done();
    });
  });
}

// True only when nothing on the screen or in the library would be interrupted, an offline re-check
// included. A running installation is not part of the test; _installWindowsApplication refuses a
// second one itself.
bool Home::_windowsInstallationIdle() const {
  return mounted() && !_busy && !_researchRunning && !_auditRunning && !_batchReviewOpen && !_sessionCheckInProgress &&
         !storage.isSuspended() && storage.databaseOpen();
}

}  // namespace hvl
