// An installation cut off after the library was reserved and before it was
// closed: the reservation lived only in the ended process, so the next start
// opens the library as usual and the outside side never saw a release.
#include <gtest/gtest.h>

#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/update/windows_install_flow.h"
#include "tests/support/crash_table.h"
#include "tests/support/temp_home.h"
#include "tests/support/workspace.h"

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
            WindowsUpdateShutdown::Steps steps;
            steps.authorized = [] { return true; };
            steps.verifyEvidence = [] {};
            steps.prepareHandoff = [] {};
            steps.reserveLibrary = [&storage] { return storage.reserveApplicationUpdate(); };
            steps.closeLibrary = [&storage] { storage.closeForApplicationUpdate(); };
            steps.releaseUpdater = [dir] { writeFile(dir / "released", "yes"); };
            steps.cancelHandoff = [] {};
            steps.releaseReservation = [&storage] { storage.cancelApplicationUpdateReservation(); };
            steps.exitApplication = [] {};
            WindowsUpdateShutdown(std::move(steps)).begin();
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

}  // namespace
}  // namespace hvl::test
