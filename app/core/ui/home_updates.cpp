// The home screen's update hooks: the update session's connection, its
// start-up check and the installation step.
#include <QCoreApplication>
#include <QPointer>

#include "app/core/storage.h"
#include "app/core/ui/home.h"
#include "app/core/ui/home_gates.h"
#include "app/ui/background.h"
#include "app/update/application_update_session.h"

namespace hvl {

// ---- updates --------------------------------------------------------------

std::shared_ptr<ApplicationUpdateCoordinator> Home::_connectApplicationUpdates() {
  // No update configuration is built into this edition yet, so there is no
  // coordinator to connect.
  return nullptr;
}

void Home::_initializeApplicationUpdates() {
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
