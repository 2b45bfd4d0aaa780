// An installation cut off after the library was reserved and before it was
// closed: the reservation lived only in the ended process, so the next start
// opens the library as usual and the outside side never saw a release.
#include <gtest/gtest.h>

#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/update/managed_evidence.h"
#include "app/update/managed_installation.h"
#include "tests/support/crash_table.h"
#include "tests/support/temp_home.h"
#include "tests/support/workspace.h"
#include "tests/update/managed_root.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

fs::path workspaceOf(const fs::path&) { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }
fs::path libraryOf(const fs::path& dir) { return workspaceOf(dir) / "TVN_X12_X21B11_persistent"; }

HVL_CRASH_CASE(InstallCutBeforeTheLibraryCloses) {
  return CrashCase{
      .point = "install.before-close",
      .prepare =
          [](const fs::path& dir) {
            fs::create_directories(workspaceOf(dir));
            writeFile(workspaceOf(dir) / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
            WorkspaceFixture::makeGeneration(libraryOf(dir));
          },
      .run =
          [](const fs::path& dir) {
            HvlProductionStorage::admitWorkspace(workspaceOf(dir));
            PlantStorage storage;
            storage.open(libraryOf(dir));
            UpdateShutdown::Steps steps;
            steps.authorized = [] { return true; };
            steps.verifyEvidence = [] {};
            steps.prepareHandoff = [] {};
            steps.reserveLibrary = [&storage] { return storage.reserveApplicationUpdate(); };
            steps.closeLibrary = [&storage] { storage.closeForApplicationUpdate(); };
            steps.releaseUpdater = [dir] { writeFile(dir / "released", "yes"); };
            steps.cancelHandoff = [] {};
            steps.releaseReservation = [&storage] { storage.cancelApplicationUpdateReservation(); };
            steps.exitApplication = [] {};
            UpdateShutdown(std::move(steps)).begin();
          },
      .check =
          [](const fs::path& dir) {
            EXPECT_TRUE(platform::isAbsent(dir / "released"));
            HvlProductionStorage::admitWorkspace(workspaceOf(dir));
            PlantStorage storage;
            storage.open(libraryOf(dir));
            EXPECT_TRUE(storage.databaseOpen());
            EXPECT_FALSE(storage.isUpdateReserved());
            EXPECT_TRUE(storage.reserveApplicationUpdate());
          },
  };
}

// A sweep of an abandoned attempt cut off after some files went: what is
// left still reads as abandoned, so the next attempt sweeps it and runs.
HVL_CRASH_CASE(SweepOfAnAbandonedAttemptCutOff) {
  return CrashCase{
      .point = "update.sweep.removed",
      .occurrence = 3,
      .prepare =
          [](const fs::path& dir) {
            ManagedRootFixture m(dir);
            ManagedEvidence::retrievePublisherEvidence(m.transition, m.owner, [] { return true; });
            writeFile(m.root / "package.zip", *m.release.package);
            writeFile(m.root / "manifest.json.pending", "{}");
            const std::string token(32, 'a');
            for (const char* record : {"process-handoff.request", "process-handoff.ready", "process-handoff.cancel"})
              writeFile(m.root / record, token);
            fs::last_write_time(m.root / "process-handoff.request",
                                fs::file_time_type::clock::now() - std::chrono::minutes(5));
          },
      .run =
          [](const fs::path& dir) {
            ManagedRootFixture m(dir);  // the same root again, rebuilt alike
            ManagedEvidence::sweepAbandonedAttempt(m.owner, dir / "HVL" / "v0.4.8" / "Installer");
          },
      .check =
          [](const fs::path& dir) {
            ManagedRootFixture m(dir);  // the same root again, rebuilt alike
            EXPECT_TRUE(ManagedEvidence::sweepAbandonedAttempt(m.owner, dir / "HVL" / "v0.4.8" / "Installer"));
            ManagedEvidence::retrievePublisherEvidence(m.transition, m.owner, [] { return true; });
            ManagedEvidence::stage(m.prepared, m.owner, [] { return true; });
            EXPECT_EQ(readFile(m.root / "package.zip"), *m.release.package);
            EXPECT_TRUE(platform::isAbsent(m.root / "process-handoff.request"));
          },
  };
}

}  // namespace
}  // namespace hvl::test
