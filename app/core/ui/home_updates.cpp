// The home screen's update hooks: the update session's connection, its
// start-up check and the installation step.
#include <QCoreApplication>
#include <QPointer>

#include "app/accounts/platform_protected_string_store.h"
#include "app/core/storage.h"
#include "app/core/ui/home.h"
#include "app/core/ui/home_gates.h"
#include "app/ui/background.h"
#include "app/ui/dialogs.h"
#include "app/update/application_update_coordinator.h"
#include "app/update/application_update_session.h"
#include "app/update/ui/update_hooks.h"

namespace hvl {

// ---- updates --------------------------------------------------------------

std::shared_ptr<ApplicationUpdateCoordinator> Home::_connectApplicationUpdates() {
  if (!mounted()) return nullptr;
  const ProtectedStringStore* store = environment().vaultStore;
  UpdateConnection connection;
  connection.account = &_account;
  connection.store = store ? store : &PlatformProtectedStringStore::shared();
  // Read from the update's workers: the screen flag mirror, not the widget.
  connection.shown = [online = _onlineScreen] { return online && online->load(); };
  return connectApplicationUpdates(connection);
}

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
        if (!self || decided) return;
        session->runStartupCheck([self, session](StartupUpdateOutcome outcome) {
          if (!self || !self->mounted() || outcome != StartupUpdateOutcome::checked) return;
          auto coordinator = session->coordinator();
          if (coordinator && coordinator->state() == ApplicationUpdateState::updateAvailable)
            ui::notice(self, QStringLiteral("An application update is available. Open Settings to review it."));
        });
      },
      [](std::exception_ptr) {});
}

void Home::_installWindowsApplication(std::function<void(ApplicationUpdateSession&)> installation,
                                      std::function<void()> done) {
  if (_flags.installing) return;
  _flags.installing = true;
  updateView();
  std::shared_ptr<ApplicationUpdateSession> session = _applicationUpdates;
  QPointer<Home> self(this);
  ui::Background::start([self, session, installation = std::move(installation), done = std::move(done)]() mutable {
    try {
      installation(*session);
    } catch (...) {
    }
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

bool Home::_windowsInstallationIdle() const {
  return mounted() && !_flags.busy && !_flags.researchRunning && !_flags.auditRunning && !_flags.batchReviewOpen &&
         !_gates->sessionCheckInProgress() && !_storage.isSuspended() && _storage.databaseOpen();
}

}  // namespace hvl
