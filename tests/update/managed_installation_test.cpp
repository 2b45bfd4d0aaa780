/*
 * Drives ManagedInstallation::install() from start to end and checks the final state, the order of
 * its outside steps and whether the library is open afterwards. SetUp takes a coordinator through
 * check, download and preparation, and installation() then wires an attempt to it with callbacks
 * that append to calls. The tests steer an attempt through the fixture's fields failing,
 * idleAnswers and authorized, which the callbacks read each time they run. The table shows the
 * turning point: a failure before release is cancelled with the library open, a failure in release
 * leaves it closed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/storage.h"
#include "app/update/application_update_coordinator.h"
#include "app/update/managed_installation.h"
#include "tests/peers/update_service.h"
#include "tests/support/temp_home.h"
#include "tests/support/workspace.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using S = ShutdownState;

// Holds the public key that belongs to UpdateService::sign, so the manifest signed in SetUp
// verifies. The preparation and the attempt itself get the same verifier.
ApplicationReleaseVerifier publisher() {
  return ApplicationReleaseVerifier(UpdateChannel::production, peers::UpdateService::publicKey());
}

// A real library, a coordinator holding a really prepared installation, and a
// handoff that records what the attempt asked of it.
class ManagedInstallationTest : public ::testing::Test {
 protected:
  // The library has to be admitted, filled and opened first, then the coordinator is walked to a
  // prepared installation. The callbacks use coordinator although it is assigned further down;
  // that works because none of them runs before checkForUpdates().
  void SetUp() override {
    ws.admit();
    WorkspaceFixture::makeGeneration(ws.library());
    storage.open(ws.library());

    peers::UpdateRelease r;
    r.package = std::make_shared<std::string>(4096, 'p');
    const std::string manifest = peers::UpdateService::manifestText(r);
    const VerifiedApplicationRelease verified = publisher().verify(manifest, peers::UpdateService::sign(manifest));
    ApplicationUpdateCoordinator::Callbacks callbacks;
    callbacks.fetchRelease = [verified] { return verified; };
    callbacks.downloadPackage = [this](const VerifiedApplicationRelease& v, const auto&, const auto&) {
      // Writes the same 4096 bytes that r.package holds, so the file agrees with the release the
      // manifest was made from.
      fs::create_directories(dir / "hvl-update-a");
      std::ofstream(dir / "hvl-update-a" / "package.zip") << std::string(4096, 'p');
      return VerifiedApplicationPackage{v, *v.manifest.candidateFor(coordinator->installedVersion()),
                                        dir / "hvl-update-a" / "package.zip"};
    };
    callbacks.discardPackage = [](const VerifiedApplicationPackage& p) { fs::remove(p.file); };
    callbacks.fetchTransitionEvidence = [this](const ApplicationVersion& from, const ApplicationVersion& to) {
      transitionAsked = from.text() + " -> " + to.text();
      return TransitionEvidence{};
    };
    callbacks.prepareInstaller = [this](const VerifiedApplicationPackage& p, const auto& authorized) {
      fs::create_directories(dir / "application-updates");
      return UpdateHandoff::prepare(coordinator->installedVersion(), p, dir / "application-updates", authorized,
                                    publisher());
    };
    coordinator = std::make_shared<ApplicationUpdateCoordinator>(
        ApplicationVersion::parse("0.4.8+46"), UpdateChannel::production, callbacks, [this] { return authorized; },
        UpdateExecutor::immediate());
    // Each step needs the result of the one before. The immediate executor lets them follow one
    // another without waiting, and the assertion below stops a test whose preparation did not come
    // about.
    coordinator->checkForUpdates();
    coordinator->downloadUpdate();
    coordinator->prepareWindowsInstallation([](auto, std::exception_ptr) {});
    ASSERT_TRUE(coordinator->preparedInstallation());
  }

  // The callbacks capture the fixture, so fields changed after this call still take effect, and
  // the returned attempt must not outlive the test object.
  ManagedInstallation installation() {
    ManagedInstallation::Setup setup;
    setup.coordinator = coordinator;
    setup.storage = &storage;
    setup.verifier = publisher();
    setup.root = UpdateOwnership(dir / "ManagedInstallation");
    // Counts down one per ask. With 1 the first ask compares 1 > 0 and is true, the second
    // compares 0 > 0 and is false; with 0 even the first is refused.
    setup.isInstallationIdle = [this] { return idleAnswers-- > 0; };
    setup.stageEvidence = [this](const UpdateHandoff& prepared, const UpdateOwnership&, const auto& isAuthorized,
                                 const auto& fetchTransition) {
      calls.push_back("stage");
      EXPECT_EQ(&prepared, coordinator->preparedInstallation().get());
      EXPECT_TRUE(isAuthorized());
      // The fetch asks for the step from the installed version to the offer.
      fetchTransition([] { return true; });
      EXPECT_EQ(transitionAsked, "0.4.8+46 -> " + coordinator->release()->manifest.version.text());
    };
    // The state of the library is recorded at the moment of the exit, so a plain "exit" in calls
    // proves that it was closed before.
    setup.exitApplication = [this] { calls.push_back(storage.databaseOpen() ? "exit with the library open" : "exit"); };
    setup.makeHandoff = [this](const UpdateOwnership&) {
      auto handoff = std::make_shared<InstallHandoff>();
      handoff->prepare = [this](const auto&) {
        calls.push_back("prepare");
        if (failing == "prepare") throw std::runtime_error("Updater readiness timed out.");
      };
      // Both conditions are evaluated here, as the attempt supplies them, and logged before a
      // wanted failure is thrown. released becomes true on success alone, which handoff->released
      // then reports.
      handoff->release = [this](const auto& libraryClosed, const auto& isAuthorized) {
        calls.push_back(libraryClosed() && isAuthorized() ? "release" : "release refused");
        if (failing == "release") throw std::runtime_error("Installation was cancelled.");
        released = true;
      };
      handoff->cancel = [this] { calls.push_back("cancel"); };
      handoff->released = [this] { return released; };
      return handoff;
    };
    return ManagedInstallation(std::move(setup));
  }

  // Destruction runs from the bottom up, so storage goes before ws, whose library it has open.
  WorkspaceFixture ws;
  TempDir dir;
  PlantStorage storage;
  std::shared_ptr<ApplicationUpdateCoordinator> coordinator;
  bool authorized = true;
  int idleAnswers = 1000;
  std::string transitionAsked;
  std::string failing;
  bool released = false;
  std::vector<std::string> calls;
};

// One attempt: the two settings that steer it, then what must hold when install() has returned.
struct InstallCase {
  const char* name;
  std::string failing;
  int idleAnswers;  // the idle gate answers true this many times
  S outcome;
  bool terminal;
  bool libraryOpen;
  std::vector<std::string> calls;
  std::optional<std::string> refusal = std::nullopt;  // what the coordinator then says about Install
};

class InstallTable : public ManagedInstallationTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallTable, EndsInTheStateAndLeavesTheLibraryAsItMust) {
  const InstallCase& c = GetParam();
  // Set ahead of install(), which is when the callbacks read them; SetUp has already run for this
  // case and does not use either.
  failing = c.failing;
  idleAnswers = c.idleAnswers;
  ManagedInstallation attempt = installation();
  EXPECT_EQ(attempt.install(), c.outcome);
  EXPECT_FALSE(attempt.running());
  EXPECT_EQ(attempt.terminal(), c.terminal);
  EXPECT_EQ(storage.databaseOpen(), c.libraryOpen);
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(coordinator->installationRefusal(), c.refusal);
  // A completed or half-released attempt keeps the library closed, so the reservation can be tried
  // just in the cases that ended with it open.
  if (c.libraryOpen) {
    // Nothing stays reserved: the library takes a new reservation.
    EXPECT_FALSE(storage.isUpdateReserved());
    EXPECT_TRUE(storage.reserveApplicationUpdate());
    storage.cancelApplicationUpdateReservation();
  }
}

// In libraryTurnsBusy the single true answer is spent at the start, so the attempt still stages
// and prepares, then has to cancel. In releaseRefused there is neither cancel nor exit: the
// library is closed by then, and the attempt ends as terminal with a restart required. In notIdle
// no step is reached, so calls stays empty.
INSTANTIATE_TEST_SUITE_P(
    Attempts, InstallTable,
    ::testing::Values(
        InstallCase{"completes", "", 1000, S::completed, true, false, {"stage", "prepare", "release", "exit"}},
        InstallCase{"handoffNotReady",
                    "prepare",
                    1000,
                    S::rejected,
                    false,
                    true,
                    {"stage", "prepare", "cancel"},
                    "Updater readiness timed out."},
        // The gate held when the attempt started, not when the
        // library was to be reserved.
        InstallCase{"libraryTurnsBusy",
                    "",
                    1,
                    S::rejected,
                    false,
                    true,
                    {"stage", "prepare", "cancel"},
                    "Library operations are still active."},
        InstallCase{
            "releaseRefused", "release", 1000, S::restartRequired, true, false, {"stage", "prepare", "release"}},
        InstallCase{"notIdle", "", 0, S::rejected, false, true, {}, "Windows installation is unavailable."}),
    [](const auto& info) { return std::string(info.param.name); });

// The idle gate still has answers left and the authorization still holds, so the second refusal
// comes from the attempt having ended.
TEST_F(ManagedInstallationTest, AnInstallationThatEndedTheLibraryCannotRunAgain) {
  ManagedInstallation attempt = installation();
  ASSERT_TRUE(attempt.canInstall());
  EXPECT_EQ(attempt.install(), S::completed);
  EXPECT_FALSE(attempt.canInstall());
  EXPECT_EQ(attempt.install(), S::rejected);
}

TEST_F(ManagedInstallationTest, LosingTheAuthorizationAfterTheHandoffCancelsIt) {
  ManagedInstallation attempt = installation();
  // The authorization is withdrawn from inside the state callback, which places the loss between
  // the handoff's prepare and its release. The coordinator asks through a lambda that reads
  // authorized afresh, so the change counts at once, and calls shows a cancel where release would
  // have followed.
  attempt.onState = [this](S state) {
    if (state == S::quiescing) authorized = false;
  };
  EXPECT_EQ(attempt.install(), S::rejected);
  EXPECT_TRUE(storage.databaseOpen());
  EXPECT_EQ(calls, (std::vector<std::string>{"stage", "prepare", "cancel"}));
}

}  // namespace
}  // namespace hvl::test
