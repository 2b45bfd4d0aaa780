/*
 * Builds and drives the main screen of one session: app bar, tab pages and navigation form page 0
 * of a stack, and detail or editor pages are pushed above it. updateView copies the flags, the tab
 * and the gate state into the widgets and then tells listeners. The plant list takes another path:
 * refresh reads it in the background and swaps in list, thumbnails and index together. The
 * constructor's order matters, because later parts copy hooks and use widgets that earlier ones
 * made. Once _ended is set, mounted() is false and late callbacks leave the screen's state alone.
 */
#include "app/shell/home.h"
#include "app/shell/home_pages.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/accounts/account_service.h"
#include "app/core/photo_presentation.h"
#include "app/core/storage.h"
#include "app/core/ui/add_view.h"
#include "app/core/ui/add_view_launch.h"
#include "app/core/ui/library_tab.h"
#include "app/platform/memory.h"
#include "app/shell/home_app_bar.h"
#include "app/shell/home_gates.h"
#include "app/ui/background.h"
#include "app/ui/dialogs.h"
#include "app/ui/focus.h"
#include "app/ui/icons.h"
#include "app/ui/message_bar.h"
#include "app/ui/qt_text.h"
#include "app/update/application_update_preference.h"
#include "app/update/application_update_session.h"

namespace hvl {

namespace {

// One environment for the whole process, made with its defaults on first use. The constructor
// reads sessionRecheck once, so a value set later does not change the timer of a screen that
// already exists.
HomeEnvironment& currentEnvironment() {
  static HomeEnvironment environment;
  return environment;
}

using ui::qs;

// The primary whole-plant photograph of each entry.
std::map<std::string, Photo> readThumbnails(PlantStorage& storage) {
  std::vector<Photo> whole;
  for (Photo& photo : storage.everyPhoto())
    if (photo.category() == "whole") whole.push_back(std::move(photo));
  Presentations rows = storage.readPhotoPresentation(whole);
  // The map holds pointers into `whole`, so that vector must not grow or be moved from until the
  // loop below has copied the photos out.
  std::map<std::string, const Photo*> byId;
  for (const Photo& photo : whole) byId.emplace(photo.id(), &photo);
  std::map<std::string, Photo> thumbnails;
  for (const PhotoPresentation& row : PhotoPresentationTransfer::snapshot(rows, whole)) {
    if (!row.is_primary) continue;
    auto found = byId.find(row.photo_id);
    // emplace keeps what is already there: if two rows of one plant were marked primary, the
    // earlier one in the snapshot wins. A row whose photo is not in `whole` is skipped.
    if (found != byId.end()) thumbnails.emplace(found->second->plant_id(), *found->second);
  }
  return thumbnails;
}

}  // namespace

void Home::setEnvironment(HomeEnvironment environment) { currentEnvironment() = std::move(environment); }
const HomeEnvironment& Home::environment() { return currentEnvironment(); }

Home::Home(PlantStorage& storage, ThemeMode themeMode, std::function<void(ThemeMode)> setTheme, std::string accent,
           std::function<void(std::string)> setAccent, AccountService& account, std::function<void()> onSessionEnded,
           NasLibrary& nasDownload, QWidget* parent)
    : QWidget(parent),
      _storage(storage),
      _themeMode(themeMode),
      _onTheme(std::move(setTheme)),
      _accent(std::move(accent)),
      _onAccent(std::move(setAccent)),
      _account(account),
      _onSessionEnded(std::move(onSessionEnded)),
      _nasDownload(nasDownload),
      _selectedTraits(Traits::empty()) {
  setObjectName(QStringLiteral("home"));
  ui::markScreen(this);

  // The lifecycle of the application.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &Home::onApplicationStateChanged);

  // The update session, set exactly once. Its online test is read from
  // workers too: the screen flag is a plain read of a bool the UI thread
  // writes once; the account's fields are guarded.
  ApplicationUpdatePreference preference(
      [&store = _storage](const std::string& key) { return store.setting(key); },
      [&store = _storage](const std::string& key, const std::string& value) { store.putSetting(key, value); });
  // The flag is shared so that it outlives the screen. A running installation can keep the update
  // session alive after Home is deleted; both lambdas below test the flag first and so do not
  // reach for `this` or the account once it is false.
  auto online = std::make_shared<std::atomic<bool>>(true);
  _onlineScreen = online;
  _applicationUpdates = std::make_shared<ApplicationUpdateSession>(
      [this, online]() -> std::shared_ptr<ApplicationUpdateCoordinator> {
        return *online ? _connectApplicationUpdates() : nullptr;  // called on the UI thread only
      },
      [online, &acc = _account] { return *online && acc.token().has_value() && !acc.offline(); },
      std::move(preference));

  SessionGateHooks gateHooks;
  gateHooks.shown = [this] { return mounted(); };
  gateHooks.changed = [this] { updateView(); };
  gateHooks.operationsRunning = [this] {
    return _flags.busy || _flags.auditRunning || _flags.researchRunning || _flags.installing || _flags.batchReviewOpen;
  };
  gateHooks.endSession = [this] { endSession(); };
  _gates = new SessionGates(_account, std::move(gateHooks), this);

  // The shell comes first because buildBody and connectEntryLaunch copy functions out of it, and a
  // copy taken from an empty member would stay empty. buildLayout then creates _pages, which
  // makeHomePages needs.
  makeShell();
  buildLayout();
  connectEntryLaunch();
  HomePages pages = makeHomePages(_shell, _pages);
  // The order of these three calls fixes the page numbers: buildBody already added pages 0 and 1,
  // so these become 2, 3 and 4, which updateView reaches as _tab + 1.
  _pages->addWidget(pages.identify);
  _pages->addWidget(pages.quiz);
  _pages->addWidget(pages.settings);
  _workflows = std::move(pages.workflows);
  *_reportReader = _workflows.readReport;
  // Draws the list while _plants is still empty; refresh redraws it when the entries arrive.
  rebuildLibrary();

  // The lists and the saved key's state, not waited for.
  refresh();
  if (_workflows.loadKeyState) _workflows.loadKeyState();

  // Online sessions are not re-checked by the timer.
  _sessionTimer = new QTimer(this);
  _sessionTimer->setObjectName(QStringLiteral("sessionTimer"));
  _sessionTimer->setInterval(currentEnvironment().sessionRecheck);
  connect(_sessionTimer, &QTimer::timeout, this, [this] {
    if (mounted() && _account.offline()) _recheckSession();
  });
  _sessionTimer->start();
  if (_workflows.restoreResearch) _workflows.restoreResearch();
  if (_workflows.restoreAudit) _workflows.restoreAudit();
  // The progress bar, its line and the draft banner are created visible, and updateView is what
  // hides them while their flags are off. This call makes sure that happens even if no restore
  // step caused a redraw.
  updateView();
}

Home::~Home() {
  // Set before closeWindows, so that a gate hook called from there finds mounted() false and
  // updateView returns at once.
  _ended = true;
  if (_onlineScreen) *_onlineScreen = false;
  // A running installation keeps its own reference and disposes of the
  // session when it returns: disposing here would pull the coordinator away
  // from under it.
  if (!_flags.installing) _applicationUpdates->dispose();
  _gates->closeWindows();
  if (_sessionTimer) _sessionTimer->stop();
}

void Home::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget gets a show event each time it is shown again; the flag lets only the first one start
  // the updates.
  if (_firstFrameSeen) return;
  _firstFrameSeen = true;
  // Once the first frame has been drawn.
  QTimer::singleShot(0, this, [this] {
    // The session can end between the show event and this timer call, so the state is tested again
    // here.
    if (mounted()) _initializeApplicationUpdates();
  });
}

QWidget* Home::currentPage() const { return _pageStack->currentIndex() > 0 ? _pageStack->currentWidget() : nullptr; }

// The way for pages and workflows to write the shared flags. After the session ended, `change` is
// not even called, so a late progress report has no effect.
void Home::changeFlags(const std::function<void(HomeFlags&)>& change) {
  if (!mounted()) return;
  change(_flags);
  updateView();
}

void Home::connectEntryLaunch() {
  EntryLaunchHooks hooks;
  hooks.authorize = [this](std::function<void(bool)> done) { authorize(std::move(done)); };
  hooks.shown = _shell.shown;
  hooks.editUnlocked = _shell.editUnlocked;
  hooks.refresh = [this] { refresh(); };
  hooks.pushPage = _shell.pushPage;
  hooks.popPage = _shell.popPage;
  // The audit workflow is made with the pages, after this; the reader it
  // gives is looked up when a detail view opens.
  hooks.readReport = [reader = _reportReader](PlantStorage& storage, const std::string& plantId) {
    return *reader ? (*reader)(storage, plantId) : std::nullopt;
  };
  _launch = new EntryLaunch(_storage, _account, _nasDownload, std::move(hooks), this);
}

// ---- layout ---------------------------------------------------------------

void Home::buildLayout() {
  // Detail and editor pages are pushed over the main content.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _pageStack = new QStackedWidget(this);
  _pageStack->setObjectName(QStringLiteral("pageStack"));
  outer->addWidget(_pageStack);
  // Must be the first widget of the stack: currentPage and popPage take index 0 to be the main
  // content and anything above it to be a pushed page.
  auto* main = new QWidget(_pageStack);
  main->setObjectName(QStringLiteral("homeMain"));
  _pageStack->addWidget(main);
  auto* layout = new QVBoxLayout(main);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  AppBarActions actions;
  actions.back = [this] { setAddMode(false); };
  // _workflows is still empty while the layout is built, so the function is looked up at the click
  // and not copied now. The banner buttons and the add view's research action do the same.
  actions.reviewDraft = [this] {
    if (_workflows.reviewResearchDraft) _workflows.reviewResearchDraft();
  };
  actions.logout = [this] { _logout(); };
  // One button for both directions: it locks while Edit Mode is on and otherwise asks for
  // authorisation. The result is not needed here, because updateView reads editUnlocked itself.
  actions.lock = [this] {
    if (_gates->editUnlocked())
      _lockEdit();
    else
      authorize([](bool) {});
  };
  _appBar = new HomeAppBar(std::move(actions), main);
  new ui::FocusKeeper(_appBar, [this] { return shownContent(); });
  layout->addWidget(_appBar);
  layout->addWidget(buildBody(), 1);
  layout->addWidget(buildNavigation());
}

QWidget* Home::buildBody() {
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
    if (_workflows.reviewResearchDraft) _workflows.reviewResearchDraft();
  });
  auto* discard = new QPushButton(QStringLiteral("Discard"), _draftBanner);
  discard->setObjectName(QStringLiteral("discardDraftButton"));
  connect(discard, &QPushButton::clicked, this, [this] {
    if (_workflows.discardResearch) _workflows.discardResearch();
  });
  banner->addWidget(review);
  banner->addWidget(discard);
  bodyLayout->addWidget(_draftBanner);

  // The tab content: centred, at most 1160 wide, filling the height. Pages
  // in tab order, the add view after the Library tab: 0 Library, 1 add view,
  // 2 Identify, 3 Quiz, 4 Settings.
  auto* centre = new QHBoxLayout;
  _pages = new QStackedWidget(body);
  _pages->setObjectName(QStringLiteral("tabContent"));
  // With 1400 pixels available, the stack stops at 1160 and the layout leaves 120 on each side.
  _pages->setMaximumWidth(1160);
  LibraryTabHooks library;
  library.entries = _shell.entries;
  // Reads the map of the latest refresh at each call; an entry without a primary whole-plant photo
  // gets none.
  library.thumbnailOf = [this](const Plant& entry) -> std::optional<LibraryPhoto> {
    auto found = _thumbnails.find(entry.id);
    if (found == _thumbnails.end()) return std::nullopt;
    return LibraryPhoto{found->second, qs(_storage.photoFile(found->second).string())};
  };
  library.openDetail = _shell.openDetail;
  library.enterAddMode = [this] { setAddMode(true); };
  _libraryTab = new LibraryTab(std::move(library), _pages);
  _pages->addWidget(_libraryTab);

  AddViewActions actions;
  actions.manualEntry = [this] { _launch->_editor(); };
  actions.research = [this] {
    if (_workflows.research) _workflows.research();
  };
  actions.reviewDraft = [this] {
    if (_workflows.reviewResearchDraft) _workflows.reviewResearchDraft();
  };
  actions.dismissFailure = [this] { changeFlags([](HomeFlags& flags) { flags.researchFailure.reset(); }); };
  // The view gets a function, not a fixed state, so each call reads the flags and the entry count
  // of that moment.
  _addView = new AddView(
      [this] {
        AddViewState state;
        state.researchRunning = _flags.researchRunning;
        state.researchDraftReady = _flags.researchDraftReady;
        state.researchPercent = _flags.researchPercent;
        state.researchMessage = _flags.researchMessage;
        state.researchFailure = _flags.researchFailure;
        state.entryCount = _plants->size();
        return state;
      },
      std::move(actions), _pages);
  _addView->setObjectName(QStringLiteral("addView"));
  _pages->addWidget(_addView);
  centre->addWidget(_pages, 1);
  bodyLayout->addLayout(centre, 1);
  return body;
}

namespace {

struct Destination {
  const char* label;
  ui::Icon icon;
};
// The position here is the tab index. It must agree with the headings in updateView and with the
// order of the pages; another tab also means raising the loop bounds of 4 and the limit of 3 in
// selectTab.
constexpr Destination kDestinations[] = {{"Library", ui::Icon::books},
                                         {"Identify", ui::Icon::identify},
                                         {"Quiz", ui::Icon::quiz},
                                         {"Settings", ui::Icon::gear}};

}  // namespace

QWidget* Home::buildNavigation() {
  auto* nav = new QWidget(this);
  nav->setObjectName(QStringLiteral("navigationBar"));
  nav->setAutoFillBackground(true);
  nav->setBackgroundRole(QPalette::AlternateBase);
  auto* navLayout = new QHBoxLayout(nav);
  navLayout->setContentsMargins(8, 4, 8, 4);
  for (int i = 0; i < 4; ++i) {
    auto* button = new QToolButton(nav);
    const QString text = QString::fromLatin1(kDestinations[i].label);
    // The label is part of the object name, so Quiz gives navQuiz. Renaming a tab also changes the
    // name by which widget tests find its button.
    button->setObjectName(QStringLiteral("nav") + text);
    button->setText(text);
    button->setAccessibleName(text);
    button->setIconSize(QSize(24, 24));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // A checkable button toggles itself when clicked, so clicking the current tab would uncheck
    // it. selectTab runs updateView even when the tab stays the same, and that sets the check mark
    // back.
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(button, &QToolButton::clicked, this, [this, i] { selectTab(i); });
    navLayout->addWidget(button);
    _navButtons.push_back(button);
  }
  tintNavigation();
  return nav;
}

// The icons are drawn in one fixed ink taken from the palette, so they do not follow a new palette
// by themselves and have to be made again.
void Home::tintNavigation() {
  const QColor ink = palette().color(QPalette::WindowText);
  for (size_t i = 0; i < _navButtons.size(); ++i) _navButtons[i]->setIcon(ui::icon(kDestinations[i].icon, ink));
}

void Home::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && !_navButtons.empty()) tintNavigation();
  // The window is active again (a dialog closed, the first start): focus
  // the page unless a control there still holds it.
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && !_ended && _appBar) {
    QWidget* kept = window()->focusWidget();
    // A hidden or disabled control cannot take keys, and one in the app bar lies outside the page.
    // In these cases focus moves to the first control of the shown page.
    if (!kept || !kept->isVisible() || !kept->isEnabled() || _appBar->isAncestorOf(kept)) focusContent();
  }
}

void Home::selectTab(int index) {
  if (index < 0 || index > 3) return;
  const int left = _tab;
  // Leaving the add view counts as a move even on the same tab. Pressing Library there gives left
  // 0 and index 0: focus moves to the list, but tabChanged is not sent.
  const bool moved = left != index || _addMode;
  _tab = index;
  _addMode = false;
  updateView();
  // Has to follow updateView, which switches the page; before it, focus would go to a control of
  // the page being left.
  if (moved) focusContent();
  if (left != index && mounted()) emit tabChanged(left, index);
}

// Leaves _tab alone. The mode shows only on tab 0, and selectTab clears it.
void Home::setAddMode(bool on) {
  const bool moved = _addMode != on;
  _addMode = on;
  updateView();
  if (moved) focusContent();
}

// A pushed page covers the tabs and therefore comes first. Gives null once the session ended or
// before buildBody has made _pages.
QWidget* Home::shownContent() const {
  if (_ended) return nullptr;
  if (QWidget* page = currentPage()) return page;
  return _pages ? _pages->currentWidget() : nullptr;
}

void Home::focusContent() {
  if (!_ended) ui::focusFirstControl(shownContent());
}

void Home::rebuildLibrary() { _libraryTab->rebuild(); }

// Uses _gates and the widgets from buildLayout, so it must not be called before both exist. It
// does not redraw the plant list: code that replaces _plants has to call rebuildLibrary too, as
// refresh does.
void Home::updateView() {
  if (_ended) return;
  const bool libraryShown = _tab == 0;
  AppBarState bar;
  bar.backShown = _addMode && libraryShown;
  bar.auditRunning = _flags.auditRunning;
  bar.auditPercent = _flags.auditPercent;
  bar.researchRunning = _flags.researchRunning;
  bar.researchPercent = _flags.researchPercent;
  bar.researchDraftReady = _flags.researchDraftReady;
  bar.busy = _flags.busy;
  bar.username = _account.username().value_or("");
  bar.editUnlocked = _gates->editUnlocked();
  _appBar->display(bar);

  static const char* headings[] = {"Plant Library", "Identify a Plant", "Quiz", "Settings"};
  _heading->setText(libraryShown && _addMode ? QStringLiteral("Add / Research") : QString::fromLatin1(headings[_tab]));
  _researchProgress->setVisible(_flags.researchRunning);
  _researchProgress->setValue(_flags.researchPercent);
  _researchLine->setVisible(_flags.researchRunning);
  _researchLine->setText(QStringLiteral("AI Research · ") + QString::number(_flags.researchPercent) +
                         QStringLiteral("% — ") + qs(_flags.researchMessage));
  _draftBanner->setVisible(_flags.researchDraftReady);

  // The list itself is redrawn when what it shows changes (the entries,
  // the search text, the width), not on every change of the screen.
  if (libraryShown && !_addMode) {
    _pages->setCurrentWidget(_libraryTab);
  } else if (libraryShown) {
    // Rebuilt on every redraw while it is shown, since its progress, failure text and entry count
    // come from state that may just have changed.
    _addView->rebuild();
    _pages->setCurrentWidget(_addView);
  } else {
    // Page 1 is the add view, which has no tab of its own, so the later tabs sit one further:
    // Identify is tab 1 on page 2, Settings tab 3 on page 4.
    _pages->setCurrentIndex(_tab + 1);
  }
  for (int i = 0; i < 4; ++i) _navButtons[i]->setChecked(i == _tab);
  // Sent last, so listeners find the widgets up to date. A directly connected listener that calls
  // changeFlags enters this method again, so it must not do that on every signal.
  emit shellChanged();
}

void Home::pushPage(QWidget* page) {
  // After the session ended the page is neither shown nor taken over; otherwise addWidget makes
  // the stack its parent.
  if (!page || _ended) return;
  _pageStack->addWidget(page);
  _pageStack->setCurrentWidget(page);
  focusContent();
}

void Home::popPage(QWidget* page) {
  // indexOf gives -1 for a page that is not in the stack and 0 for the main content, so popping a
  // page twice does nothing and the main content cannot be popped.
  if (!page || _pageStack->indexOf(page) <= 0) return;
  _pageStack->removeWidget(page);
  // removeWidget does not delete the page. Deletion waits for the event loop because the call may
  // come from a slot of the page itself.
  page->deleteLater();
  // Shows the topmost page that is left. With main, A and B in the stack, popping A leaves two
  // pages and index 1, so B stays in front.
  _pageStack->setCurrentIndex(_pageStack->count() - 1);
  focusContent();
}

// ---- refresh --------------------------------------------------------------

void Home::refresh(std::function<void(std::exception_ptr)> done) {
  // Here `done` runs before refresh returns, while on the normal path it runs after the background
  // read; callers must cope with both.
  if (_storage.isSuspended() || !_storage.databaseOpen()) {
    if (done) done(nullptr);
    return;
  }
  // Carries the results of one read together, so the list, its index and the thumbnails always
  // belong to each other.
  struct Lists {
    std::shared_ptr<const std::vector<Plant>> plants;
    std::map<std::string, Photo> thumbnails;
    LibraryIndex index;
  };
  // The worker gets only the storage, not `this`, because the screen's members belong to the UI
  // thread. The storage must outlive the read.
  PlantStorage* store = &_storage;
  ui::Background::run(
      this,
      [store]() {
        Lists lists;
        auto plants = std::make_shared<const std::vector<Plant>>(store->allPlants());
        // The index points into the list it was made from, which the shared
        // pointer keeps where it is.
        lists.index = LibraryIndex(*plants);
        lists.plants = std::move(plants);
        // Only the thumbnails may fail quietly. An exception from allPlants above goes to the
        // error callback instead, and the screen keeps its previous lists.
        try {
          lists.thumbnails = readThumbnails(*store);
        } catch (...) {
          lists.thumbnails.clear();  // no thumbnails, no message
        }
        // The reads above free many megabytes in scattered pieces.
        platform::returnFreedMemory();
        return lists;
      },
      [this, done](Lists lists) {
        // When the session ended meanwhile, the lists are dropped but `done` is still called, so
        // its caller is not left waiting.
        if (mounted()) {
          // This may free the previous list, into which the old _libraryIndex still points.
          // Nothing may use the index until it is replaced below.
          _plants = std::move(lists.plants);
          _thumbnails = std::move(lists.thumbnails);
          _libraryIndex = std::move(lists.index);
          // Raised once list, thumbnails and index are in place, so whoever compares generations
          // finds the new data behind a new number.
          ++_plantsGeneration;
          rebuildLibrary();
          updateView();
          emit entriesReplaced();
        }
        if (done) done(nullptr);
      },
      [done](std::exception_ptr error) {
        if (done) done(error);
      });
}

// ---- gates and session ----------------------------------------------------

void Home::authorize(std::function<void(bool)> done, bool forcePassword) {
  _gates->authorize(std::move(done), forcePassword);
}
void Home::_lockEdit() { _gates->_lockEdit(); }
void Home::_adminAccess() { _gates->_adminAccess(); }
void Home::lockAdmin() { _gates->lockAdmin(); }
void Home::_recheckSession() { _gates->_recheckSession(); }
void Home::_logout() { _gates->_logout(); }

void Home::_userPasswordSettings() {
  if (_workflows.userPasswordSettings) _workflows.userPasswordSettings();
}
void Home::_userSetup() {
  if (_workflows.userSetup) _workflows.userSetup();
}
void Home::_loginRecord() {
  if (_workflows.loginRecord) _workflows.loginRecord();
}

void Home::endSession() {
  // Runs while mounted() is still true, so a redraw asked for by the gates still takes effect. The
  // destructor calls closeWindows again later, so it has to bear a second call.
  _gates->closeWindows();
  _ended = true;
  if (_onlineScreen) *_onlineScreen = false;
  if (_sessionTimer) _sessionTimer->stop();
  // The root view may delete this screen inside the call: nothing of it is
  // touched afterwards, and the callback runs from a copy.
  std::function<void()> ended = _onSessionEnded;
  if (ended) ended();
}

// Acts only when the application becomes active. With the storage suspended or its database
// closed, the restore steps and the session check are all skipped. Unlike the timer, this check is
// not limited to offline sessions.
void Home::onApplicationStateChanged(Qt::ApplicationState state) {
  if (state != Qt::ApplicationActive || !mounted()) return;
  if (_storage.isSuspended() || !_storage.databaseOpen()) return;
  if (_workflows.restoreResearch) _workflows.restoreResearch();
  if (_workflows.restoreAudit) _workflows.restoreAudit();
  _recheckSession();
}

}  // namespace hvl
