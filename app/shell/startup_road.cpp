#include "app/shell/startup_road.h"

#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <cstdio>

#include <memory>

#include "app/base/errors.h"
#include "app/base/time.h"
#include "app/core/assets.h"
#include "app/core/catalog.h"
#include "app/core/production_guards.h"
#include "app/core/startup.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/publication/nas_library.h"
#include "app/research/nc_cpp_batches.h"
#include "app/shell/startup_recovery_blocked_app.h"
#include "app/shell/talvin_app.h"
#include "app/ui/background.h"
#include "app/ui/theme.h"
#include "app/update/health_session.h"

namespace hvl {
namespace {

// Everything start-up opens lives as long as the process.
std::unique_ptr<platform::TemporaryFolderScope> gTemporaryScope;
std::unique_ptr<NasLibrary> gNasDownload;

void showBlocked(QMainWindow& window, std::exception_ptr error) {
  startup::writeDiagnostic(error, nowMicros());
  startup::reportToDebugOutput(error);
  window.setCentralWidget(new StartupRecoveryBlockedApp(startup::blockedMessage(error), &window));
}

// The health session's screen: one centred line, drawn before the session
// says it is ready; its waits keep the event loop running.
HealthSessionHost healthHost(QMainWindow& window) {
  HealthSessionHost host;
  host.showVerifying = [&window] {
    auto* label = new QLabel(QStringLiteral("Verifying installed Hortavel update..."), &window);
    label->setObjectName(QStringLiteral("verifyingUpdate"));
    label->setAlignment(Qt::AlignCenter);
    label->setLayoutDirection(Qt::LeftToRight);
    window.setCentralWidget(label);
    window.show();
  };
  host.waitForFrame = [&window](Micros timeout) {
    QElapsedTimer waited;
    waited.start();
    while (!window.isVisible() || !window.centralWidget()->isVisible()) {
      if (waited.nsecsElapsed() / 1000 >= timeout) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // A synchronous paint: the frame exists once this returns.
    window.centralWidget()->repaint();
    return true;
  };
  host.pause = [](Micros micros) {
    QEventLoop loop;
    QTimer::singleShot(int(micros / 1000), &loop, &QEventLoop::quit);
    loop.exec();
  };
  host.exit = [](int code) {
    // The library is closed; nothing else holds state worth a clean-up.
    std::fflush(nullptr);
    ::_exit(code);
  };
  return host;
}

// The opener reads the whole database to check it: that runs on a worker
// while the window shows the login screen, and the root gets the library only
// once every check passed. A refusal replaces the root by the recovery screen.
void openOnAWorker(QPointer<QMainWindow> shown, QPointer<TalvinApp> waiting) {
  ui::Background::run(
      waiting, [] { return NasLibrary::openPersistent(); },
      [shown, waiting](std::unique_ptr<NasLibrary> opened) {
        gNasDownload = std::move(opened);
        try {
          waiting->libraryOpened(*gNasDownload);
        } catch (...) {
          // The library stays open, as after any failure once it was opened.
          showBlocked(*shown, std::current_exception());
        }
      },
      [shown](std::exception_ptr error) {
        // The opener has already closed what it opened.
        if (shown) showBlocked(*shown, error);
      });
}

// Starts the opening once the window's first frame is drawn, so the check
// does not compete with it; a window that draws nothing for a second (never
// shown) does not hold the library back.
class OpenAfterFirstFrame : public QObject {
 public:
  OpenAfterFirstFrame(QMainWindow& window, TalvinApp& root) : QObject(&root), _window(&window), _root(&root) {
    QCoreApplication::instance()->installEventFilter(this);
    QTimer::singleShot(kLatestStartMs, this, [this] { start(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // After the paint, once the frame is out.
    if (event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == _window)
      QTimer::singleShot(0, this, [this] { start(); });
    return false;
  }

 private:
  static constexpr int kLatestStartMs = 1000;

  void start() {
    if (_started) return;
    _started = true;
    QCoreApplication::instance()->removeEventFilter(this);
    openOnAWorker(_window, _root);
  }

  QPointer<QMainWindow> _window;
  QPointer<TalvinApp> _root;
  bool _started = false;
};

}  // namespace

void runStartupRoad(QMainWindow& window, const std::vector<std::string>& args) {
  // Both depend only on constants of the build; they run before the guarded
  // section, and in this edition they pass.
  try {
    HvlEditionConfiguration::requireAdmittedEdition();
    HvlNasConfiguration::requireNasConfiguration();
  } catch (...) {
    showBlocked(window, std::current_exception());
    return;
  }

  // From here the program's temporary folder is the admitted workspace.
  gTemporaryScope = std::make_unique<platform::TemporaryFolderScope>(platform::originalTemporaryFolder());
  ui::applyTheme(ui::ThemeMode::system, ui::defaultAccent());
  try {
    const auto workspace = startup::prepareWorkspace(platform::applicationSupportFolder());
    gTemporaryScope->set(workspace);
    HvlProductionStorage::admitWorkspace(workspace);
    startup::ensureFirstLibrary(workspace);
    Catalog::load(assetsFolder());
    NcCppBatches::load(assetsFolder());
    if (ApplicationHealth::isManagedHealthRequest(args)) {
      gNasDownload = NasLibrary::openPersistent();
      ApplicationHealth::runManaged(args, gNasDownload->storage(), healthHost(window));
      return;
    }
    auto* root = new TalvinApp(TalvinApp::Opening{}, &window);
    window.setCentralWidget(root);
    new OpenAfterFirstFrame(window, *root);
  } catch (...) {
    showBlocked(window, std::current_exception());
  }
}

NasLibrary* startedLibrary() { return gNasDownload.get(); }

void resetStartupForTesting() {
  // Screens' store reads may still run on workers; the store outlives them.
  ui::Background::waitForIdle();
  gNasDownload.reset();
  NasLibrary::releaseWorkspaceLockForTesting();
  gTemporaryScope.reset();
  HvlProductionStorage::resetForTesting();
}

}  // namespace hvl
