/*
 * Clicks through the update panel and reads its labels and buttons back by object name. connect()
 * builds a coordinator over local callbacks that serve a signed release and write the package into
 * a temporary folder, and show() builds the panel around a getter for that coordinator. A click
 * therefore runs from panel to coordinator to callback, and the immediate executor lets the tests
 * check the outcome on the next line without waiting. Settings such as preparable and onInstall
 * have to be in place before the connect() or show() that uses them.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <cstdlib>

#include "app/ui/dialog_seam.h"
#include "app/ui/theme.h"
#include "app/update/application_update_coordinator.h"
#include "app/update/ui/application_update_panel.h"
#include "app/update/update_handoff.h"
#include "tests/peers/update_service.h"
#include "tests/support/qt_helpers.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// Builds a release that goes through the real verifier: the manifest text is signed as it stands
// and checked with the matching public key. The package is a run of `size` 'p' bytes, the same
// content the download in connect() writes; change both together, or the file no longer matches
// the release.
VerifiedApplicationRelease release(int64_t size, const std::string& notes) {
  peers::UpdateRelease r;
  r.releaseNotes = notes;
  r.package = std::make_shared<std::string>(size_t(size), 'p');
  const std::string manifest = peers::UpdateService::manifestText(r);
  return ApplicationReleaseVerifier(UpdateChannel::production, peers::UpdateService::publicKey())
      .verify(manifest, peers::UpdateService::sign(manifest));
}

class UpdatePanelTest : public ::testing::Test {
 protected:
  // A coordinator whose service answers with `offered`; the download reports
  // `midway` and lets the test look at the panel before it finishes.
  void connect(int64_t size = 3145728, std::string notes = "Faster library search.") {
    ApplicationUpdateCoordinator::Callbacks callbacks;
    // Captured by value, since the callback runs long after connect() has returned and its
    // parameters are gone.
    callbacks.fetchRelease = [size, notes] { return release(size, notes); };
    // Captures the fixture because `coordinator` is assigned further down; it is read when the
    // download runs.
    callbacks.downloadPackage = [this, size](const VerifiedApplicationRelease& r, const auto&, const auto& progress) {
      // With the default size this is 1048576 of 3145728 bytes, one third.
      progress(ApplicationDownloadProgress{1048576, size});
      if (midway) midway();
      writeFile(dir / "hvl-update-a" / "package.zip", std::string(size_t(size), 'p'));
      // The dereference needs the manifest to hold a candidate for the installed version.
      return VerifiedApplicationPackage{r, *r.manifest.candidateFor(coordinator->installedVersion()),
                                        dir / "hvl-update-a" / "package.zip"};
    };
    callbacks.discardPackage = [](const VerifiedApplicationPackage& p) { fs::remove(p.file); };
    // Without this callback the panel still shows Prepare after a download, but disabled.
    if (preparable)
      callbacks.prepareInstaller = [this](const VerifiedApplicationPackage& p, const auto& authorized) {
        fs::create_directories(dir / "application-updates");
        return UpdateHandoff::prepare(
            coordinator->installedVersion(), p, dir / "application-updates", authorized,
            ApplicationReleaseVerifier(UpdateChannel::production, peers::UpdateService::publicKey()));
      };
    coordinator = std::make_shared<ApplicationUpdateCoordinator>(
        ApplicationVersion::parse("0.4.8+46"), UpdateChannel::production, callbacks, [] { return true; },
        UpdateExecutor::immediate());
  }

  void show() {
    // The getter reads the member at call time, so the panel can be built before a coordinator
    // exists and can pick up a replacement later.
    panel =
        std::make_unique<ApplicationUpdatePanel>([this] { return coordinator; }, QStringLiteral("0.4.8"), onInstall);
    panel->resize(640, 700);
    panel->show();
  }

  template <class W>
  W* child(const char* name) {
    W* w = panel->findChild<W*>(QString::fromUtf8(name));
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the
    // message names the missing child.
    EXPECT_TRUE(w) << name;
    return w;
  }
  QString text(const char* name) { return child<QLabel>(name)->text(); }
  // isHidden() looks at the widget's own state, so a child of a hidden container still counts as
  // visible here.
  bool visible(const char* name) { return !child<QWidget>(name)->isHidden(); }
  // Unlike visible(), this takes in the parents: a widget inside a disabled one is disabled too.
  bool enabled(const char* name) { return child<QWidget>(name)->isEnabled(); }

  void shot(const char* name) {
    const char* folder = std::getenv("HVL_SCREENSHOT_DIR");
    if (!folder) return;
    waitUntil([] { return false; }, 200);
    ASSERT_TRUE(panel->grab().save(QString::fromUtf8(folder) + "/" + name + ".png"));
  }

  // Members are destroyed in reverse order: the panel goes before the coordinator its getter
  // returns, and the folder outlives both.
  TempDir dir;
  std::shared_ptr<ApplicationUpdateCoordinator> coordinator;
  std::unique_ptr<ApplicationUpdatePanel> panel;
  // Looked up when the download runs, so a test may set it after connect().
  std::function<void()> midway;
  // Read once, inside connect(); setting it later has no effect on that coordinator.
  bool preparable = false;
  std::function<void()> onInstall;
};

TEST(UpdatePanelSize, WritesBytesKibAndMib) {
  // The values sit on both sides of the unit limits. The unit follows from the byte count before
  // rounding: 1048575 is below 1 MiB, so it is divided by 1024 and 1023.999 is written as "1024.0
  // KiB".
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},          {1023, "1023 bytes"}, {1024, "1.0 KiB"},
               {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"}, {3145728, "3.0 MiB"}};
  for (const Case& c : cases) EXPECT_EQ(ApplicationUpdatePanel::sizeText(c.bytes).toStdString(), c.text) << c.bytes;
}

TEST_F(UpdatePanelTest, WithoutACoordinatorSaysUpdatesAreNotConfigured) {
  show();
  // With no coordinator to ask, the panel falls back on the version string given to its
  // constructor, which has no build number.
  EXPECT_EQ(text("installedVersion"), "Installed version: 0.4.8");
  EXPECT_EQ(text("releaseChannel"), "Release channel: Not configured");
  EXPECT_TRUE(visible("updatesNotConfigured"));
  EXPECT_FALSE(enabled("checkForUpdatesButton"));
  EXPECT_FALSE(visible("downloadUpdateButton"));
  shot("update-panel-unconfigured");
  // A coordinator connected later is taken up.
  connect();
  // connect() just replaces the fixture's member; sync() makes the panel ask its getter again.
  panel->sync();
  EXPECT_EQ(text("installedVersion"), "Installed version: 0.4.8+46");
  EXPECT_EQ(text("releaseChannel"), "Release channel: PRODUCTION");
  EXPECT_EQ(text("updateStatus"), "Ready to check for application updates.");
  EXPECT_TRUE(enabled("checkForUpdatesButton"));
  shot("update-panel-idle");
}

TEST_F(UpdatePanelTest, FollowsACheckAndADownload) {
  connect();
  show();
  child<QPushButton>("checkForUpdatesButton")->click();
  EXPECT_EQ(text("updateStatus"), "An application update is available.");
  EXPECT_EQ(text("availableVersion"), "Available version: 0.4.9+47");
  EXPECT_EQ(text("downloadSize"), "Download size: 3.0 MiB");
  EXPECT_EQ(text("releaseNotes"), "Faster library search.");
  EXPECT_TRUE(enabled("downloadUpdateButton"));
  shot("update-panel-available");

  bool looked = false;
  // Runs inside the download click below, while the package is still on its way. `looked` proves
  // that it ran, as its expectations would otherwise be skipped unnoticed.
  midway = [&] {
    looked = true;
    EXPECT_EQ(text("updateStatus"), "Downloading and verifying update...");
    EXPECT_EQ(text("updateDownloadText"), "1.0 MiB of 3.0 MiB");
    auto* bar = child<QProgressBar>("updateDownloadProgress");
    // Compared as a ratio, so the test does not depend on the bar's range; the tolerance leaves
    // room for whole-number steps, such as 333 of 1000.
    EXPECT_NEAR(double(bar->value()) / bar->maximum(), 1.0 / 3.0, 0.002);
    EXPECT_TRUE(visible("cancelUpdateButton"));
    EXPECT_FALSE(enabled("checkForUpdatesButton"));
    EXPECT_FALSE(enabled("downloadUpdateButton"));
    shot("update-panel-downloading");
  };
  child<QPushButton>("downloadUpdateButton")->click();
  EXPECT_TRUE(looked);
  EXPECT_EQ(text("updateStatus"), "Update package downloaded and verified.");
  EXPECT_FALSE(visible("downloadUpdateButton"));
  EXPECT_FALSE(visible("cancelUpdateButton"));
  // No installation can be prepared in this build: Install stays disabled.
  EXPECT_TRUE(visible("installUpdateButton"));
  EXPECT_FALSE(enabled("installUpdateButton"));
  EXPECT_TRUE(visible("prepareInstallationButton"));
  EXPECT_FALSE(enabled("prepareInstallationButton"));
  EXPECT_TRUE(enabled("discardDownloadedUpdateButton"));
  // A held package blocks a new check until it is discarded, as the steps below show.
  EXPECT_FALSE(enabled("checkForUpdatesButton"));
  shot("update-panel-downloaded");

  child<QPushButton>("discardDownloadedUpdateButton")->click();
  EXPECT_EQ(text("updateStatus"), "Ready to check for application updates.");
  EXPECT_FALSE(visible("discardDownloadedUpdateButton"));
  EXPECT_TRUE(enabled("checkForUpdatesButton"));
}

TEST_F(UpdatePanelTest, PreparesAfterConfirmationAndDiscardsThePreparedInstallation) {
  preparable = true;
  connect(4096);
  show();
  child<QPushButton>("checkForUpdatesButton")->click();
  child<QPushButton>("downloadUpdateButton")->click();
  ASSERT_TRUE(enabled("prepareInstallationButton"));
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::cancel());
  child<QPushButton>("prepareInstallationButton")->click();
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Prepare Application Update?");
  EXPECT_FALSE(ui::DialogSeam::opened()[0].dismissable);
  // A cancelled confirmation prepares nothing, and the same button can be clicked again.
  EXPECT_FALSE(coordinator->preparedInstallation());

  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  child<QPushButton>("prepareInstallationButton")->click();
  ASSERT_TRUE(coordinator->preparedInstallation());
  EXPECT_TRUE(fs::exists(coordinator->preparedInstallation()->packageFile()));
  EXPECT_FALSE(visible("prepareInstallationButton"));
  EXPECT_TRUE(visible("preparedLine"));
  EXPECT_TRUE(enabled("discardPreparedInstallationButton"));
  // The prepared installation has to be discarded first; after that the download can be discarded
  // again.
  EXPECT_FALSE(enabled("discardDownloadedUpdateButton"));
  shot("update-panel-prepared");

  // Copied before the discard, after which there is no prepared installation left to ask for its
  // folder.
  const fs::path folder = coordinator->preparedInstallation()->folder;
  child<QPushButton>("discardPreparedInstallationButton")->click();
  EXPECT_FALSE(coordinator->preparedInstallation());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(enabled("discardDownloadedUpdateButton"));
  EXPECT_TRUE(visible("prepareInstallationButton"));
}

TEST_F(UpdatePanelTest, OffersInstallOnceAnInstallationIsPrepared) {
  preparable = true;
  int installs = 0;
  onInstall = [&installs] { ++installs; };
  connect(4096);
  show();
  child<QPushButton>("checkForUpdatesButton")->click();
  child<QPushButton>("downloadUpdateButton")->click();
  EXPECT_FALSE(enabled("installUpdateButton"));
  EXPECT_FALSE(visible("installationNotEnabled"));

  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  child<QPushButton>("prepareInstallationButton")->click();
  ASSERT_TRUE(coordinator->preparedInstallation());
  ASSERT_TRUE(enabled("installUpdateButton"));
  child<QPushButton>("installUpdateButton")->click();
  EXPECT_EQ(installs, 1);

  // A refused attempt: the panel says why and Install waits for a change.
  coordinator->refuseInstallation("Invalid managed installation identity.");
  // No sync() comes in between: the panel follows the refusal by itself.
  EXPECT_EQ(text("installationRefusal"), "Installation refused: Invalid managed installation identity.");
  EXPECT_TRUE(visible("installationRefusal"));
  EXPECT_FALSE(enabled("installUpdateButton"));
  shot("update-panel-refused");
  child<QPushButton>("discardPreparedInstallationButton")->click();
  // The earlier answer was used up by the first preparation, so the second dialog needs its own.
  // Preparing anew clears the refusal.
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  child<QPushButton>("prepareInstallationButton")->click();
  EXPECT_FALSE(visible("installationRefusal"));
  EXPECT_TRUE(enabled("installUpdateButton"));
}

TEST_F(UpdatePanelTest, BlankNotesAndFailuresShowTheirFixedTexts) {
  // Three spaces count as no notes, and 1000 bytes stay below the KiB limit of 1024.
  connect(1000, "   ");
  show();
  child<QPushButton>("checkForUpdatesButton")->click();
  EXPECT_EQ(text("releaseNotes"), "No release notes provided.");
  EXPECT_EQ(text("downloadSize"), "Download size: 1000 bytes");

  ApplicationUpdateCoordinator::Callbacks failing;
  // The return type is spelled out because a body that just throws would be deduced as void and
  // not fit the callback.
  failing.fetchRelease = []() -> VerifiedApplicationRelease {
    throw UpdateTrustFailure("Release signature is not trusted.");
  };
  coordinator = std::make_shared<ApplicationUpdateCoordinator>(
      ApplicationVersion::parse("0.4.8+46"), UpdateChannel::production, failing, [] { return true; },
      UpdateExecutor::immediate());
  panel->sync();
  child<QPushButton>("checkForUpdatesButton")->click();
  EXPECT_EQ(text("updateStatus"), "Application update failed.");
  // The lower layer's text never reaches the screen.
  EXPECT_EQ(text("updateMessage"), "Unable to verify application update information.");
  shot("update-panel-failed");
}

}  // namespace
}  // namespace hvl::test
