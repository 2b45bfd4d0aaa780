// The home screen's update hooks: the update session's connection, its
// start-up check and the installation step.
#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/accounts/platform_protected_string_store.h"
#include "app/core/storage.h"
#include "app/shell/home.h"
#include "app/shell/home_gates.h"
#include "app/ui/background.h"
#include "app/ui/dialogs.h"
#include "app/update/application_update_coordinator.h"
#include "app/update/application_update_session.h"
#include "app/update/managed_installation.h"
#include "app/update/ui/install_screens.h"
#include "app/update/ui/update_hooks.h"

namespace hvl {

// ---- updates --------------------------------------------------------------

std::shared_ptr<ApplicationUpdateCoordinator> Home::_connectApplicationUpdates() {
  // Without a mounted screen there is no connection, so callers must be ready for a null
  // coordinator.
  if (!mounted()) return nullptr;
  const ProtectedStringStore* store = environment().vaultStore;
  UpdateConnection connection;
  connection.account = &_account;
  connection.store = store ? store : &PlatformProtectedStringStore::shared();
  // Read from the update's workers: the screen flag mirror, not the widget.
  connection.shown = [online = _onlineScreen] { return online && online->load(); };
  return connectApplicationUpdates(connection);
}

// Starts the session, redraws, then runs two asynchronous steps: a preflight on a worker and, if
// that leaves the matter open, the check itself. The callbacks share ownership of the session but
// hold Home only through a QPointer, since either step may finish after the screen has gone.
void Home::_initializeApplicationUpdates() {
  std::shared_ptr<ApplicationUpdateSession> session = _applicationUpdates;
  session->initialize();
  if (!mounted()) return;
  // The settings tab picks up the coordinator on this redraw.
  updateView();
  QPointer<Home> self(this);
  // The preference is a library read, so it is read off the UI thread; the
  // check itself belongs to the coordinator's thread.
  ui::Background::run(
      this, [session]() { return session->startupPreflight(); },
      [self, session](std::optional<StartupUpdateOutcome> decided) {
        // A value from the preflight means the outcome is already settled, so only an empty
        // optional goes on to the check.
        if (!self || decided) return;
        session->runStartupCheck([self, session](StartupUpdateOutcome outcome) {
          // Any outcome but `checked` ends quietly here, and so does a failed preflight below: a
          // start-up check doesn't trouble the user with its errors.
          if (!self || !self->mounted() || outcome != StartupUpdateOutcome::checked) return;
          auto coordinator = session->coordinator();
          if (coordinator && coordinator->state() == ApplicationUpdateState::updateAvailable)
            ui::notice(self, QStringLiteral("An application update is available. Open Settings to review it."));
        });
      },
      [](std::exception_ptr) {});
}

// Runs a caller's installation step on a worker, with `_flags.installing` set from before the
// start until the posted end step. A second call in that time returns at once, and its `done` is
// not called.
void Home::_installWindowsApplication(std::function<void(ApplicationUpdateSession&)> installation,
                                      std::function<void()> done) {
  if (_flags.installing) return;
  _flags.installing = true;
  updateView();
  std::shared_ptr<ApplicationUpdateSession> session = _applicationUpdates;
  QPointer<Home> self(this);
  // Exceptions from the step are swallowed so that the end step below is still posted. Otherwise
  // the flag would stay set and `done` would not run.
  ui::Background::start([self, session, installation = std::move(installation), done = std::move(done)]() mutable {
    try {
      installation(*session);
    } catch (...) {
    }
    // Posted to the application object and not to Home, because the end step has work to do even
    // when Home is gone: disposing the session and calling `done`.
    ui::Background::post(QCoreApplication::instance(), [self, session, done]() mutable {
      if (self) {
        self->_flags.installing = false;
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

// True when nothing else is using the library and its database is open. `_flags.installing` is
// left out on purpose: the installation sets that flag first and then asks this question again, so
// including it would make every installation refuse itself.
bool Home::_windowsInstallationIdle() const {
  return mounted() && !_flags.busy && !_flags.researchRunning && !_flags.auditRunning && !_flags.batchReviewOpen &&
         !_gates->sessionCheckInProgress() && !_storage.isSuspended() && _storage.databaseOpen();
}

}  // namespace hvl

namespace hvl {

namespace {

// Runs `call` on the UI thread and waits for it: the installation's worker
// reads the coordinator and the home flags only this way, so each read is one
// consistent snapshot. Once the process is ending nothing is asked any more,
// and a wait gives up then, so a worker never holds up the exit.
std::function<void(const std::function<void()>&)> onUiThread(std::shared_ptr<std::atomic<bool>> ending) {
  return [ending](const std::function<void()>& call) {
    QCoreApplication* app = QCoreApplication::instance();
    // On the UI thread the call runs directly. Queuing it and waiting there would block the very
    // thread that has to run it.
    if (!app || QThread::currentThread() == app->thread()) return call();
    // Here `call` is skipped, so a caller that collects a result through it must start from a
    // value that is right for "not asked".
    if (ending->load()) return;
    struct Exchange {
      std::mutex mutex;
      std::condition_variable ran;
      bool done = false;
      bool abandoned = false;
    };
    // Shared between the waiting worker and the queued lambda, because after an abandoned wait the
    // lambda may still be in the queue when the worker has returned.
    auto exchange = std::make_shared<Exchange>();
    // `call` is captured by reference and lives only as long as the waiter. The lambda tests
    // `abandoned` and runs `call` under the same mutex, so the waiter can neither leave halfway
    // through nor have its reference used after it left.
    QMetaObject::invokeMethod(
        app,
        [exchange, &call] {
          std::lock_guard lock(exchange->mutex);
          if (exchange->abandoned) return;
          call();
          exchange->done = true;
          exchange->ran.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(exchange->mutex);
    while (!exchange->done) {
      if (ending->load()) {
        exchange->abandoned = true;
        return;
      }
      // Setting `ending` doesn't notify this condition, so the wait wakes every 50 ms to look at
      // it. If the flag is set just after the test above, the worker notices it about 50 ms later.
      exchange->ran.wait_for(lock, std::chrono::milliseconds(50));
    }
  };
}

}  // namespace

// Checks the preconditions, asks the user, checks again, then runs a ManagedInstallation on a
// worker behind a progress page. It ends either by exiting the process or by returning to the
// usual screen.
void Home::_installWindowsApplication() {
  std::shared_ptr<ApplicationUpdateCoordinator> coordinator =
      _applicationUpdates ? _applicationUpdates->coordinator() : nullptr;
  std::optional<ApplicationUpdateConfiguration> configuration = ApplicationUpdateConfiguration::parse();
  if (_flags.installing || !coordinator || !configuration || !_windowsInstallationIdle() ||
      !coordinator->isAuthorized() || !coordinator->preparedInstallation()) {
    if (mounted()) ui::notice(this, QStringLiteral("Windows installation is unavailable."));
    return;
  }
  // Set before the dialog opens, because the dialog lets events through and a second request could
  // otherwise start meanwhile.
  _flags.installing = true;
  updateView();

  QPointer<Home> self(this);
  // Clears the flag only while the screen is mounted and the database is open. With a closed
  // database the screen stays marked as installing.
  auto finish = [self] {
    if (!self || !self->mounted() || !self->_storage.databaseOpen()) return;
    self->_flags.installing = false;
    self->updateView();
  };
  const bool yes = confirmWindowsInstallation(window());
  // While the dialog was open Home may have gone, work may have begun or the coordinator may have
  // been replaced, so the conditions are tested anew. `!self` has to come before any member is
  // read.
  if (!yes || !self || !mounted() || !_windowsInstallationIdle() || !_applicationUpdates ||
      _applicationUpdates->coordinator() != coordinator || !coordinator->isAuthorized())
    return finish();

  auto ending = std::make_shared<std::atomic<bool>>(false);
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                   [ending] { ending->store(true); });
  // Copied out of Home so that exitNow needs no Home and still works after the screen has been
  // destroyed.
  std::function<void(int)> exitProcess = environment().exitProcess;
  if (!exitProcess) exitProcess = [](int code) { QCoreApplication::exit(code); };
  auto onOwner = onUiThread(ending);
  // Ends the process on the UI thread whichever thread asks for it.
  auto exitRequested = std::make_shared<std::atomic<bool>>(false);
  // The exchange lets only the first caller through. `ending` is set after the exit call, because
  // onOwner skips calls from a worker once it is set, and the exit request itself would be lost.
  auto exitNow = [ending, exitRequested, exitProcess, onOwner] {
    if (exitRequested->exchange(true)) return;
    onOwner([exitProcess] { exitProcess(0); });
    ending->store(true);
  };

  ManagedInstallation::Setup setup;
  setup.coordinator = coordinator;
  setup.storage = &_storage;
  setup.verifier = configuration->verifier;
  setup.root = environment().managedRoot ? UpdateOwnership(*environment().managedRoot) : UpdateOwnership::production();
  // A Home that has gone counts as not idle.
  setup.isInstallationIdle = [self] { return self && self->_windowsInstallationIdle(); };
  setup.stageEvidence = ManagedInstallation::coordinatorStaging(coordinator);
  setup.exitApplication = exitNow;
  setup.makeHandoff = environment().installHandoff;
  if (!setup.makeHandoff)
    setup.makeHandoff = [](const UpdateOwnership& root) { return configuredInstallHandoff(root); };
  setup.onOwner = onOwner;
  auto installation = std::make_shared<ManagedInstallation>(std::move(setup));

  auto* page = new InstallProgressPage(this);
  QPointer<QWidget> shownPage(page);
  pushPage(page);
  page->setFocus();

  PlantStorage* storage = &_storage;
  auto removePage = [self, shownPage] {
    if (self && shownPage) self->popPage(shownPage);
  };
  ui::Background::run(
      this, [installation] { return installation->install(); },
      [self, installation, storage, exitNow, removePage, finish](ShutdownState state) {
        // A terminal installation or a closed database leaves nothing to return to, so the process
        // exits. Otherwise the progress page goes, the status is shown and finish() clears the
        // flag. The failure callback below decides the same way.
        if (installation->terminal() || !storage->databaseOpen()) return exitNow();
        removePage();
        if (self && self->mounted())
          ui::notice(self, QStringLiteral("Installation status: ") + QString::fromUtf8(shutdownStateName(state)));
        finish();
      },
      [self, installation, storage, exitNow, removePage, finish](std::exception_ptr) {
        if (installation->terminal() || !storage->databaseOpen()) return exitNow();
        removePage();
        if (self && self->mounted())
          ui::notice(self, QStringLiteral("Installation could not proceed. Existing evidence has been preserved."));
        finish();
      });
}

}  // namespace hvl
