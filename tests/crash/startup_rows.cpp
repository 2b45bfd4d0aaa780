// First start: the workspace and its first library are built under temporary
// names and moved into place, so a cut leaves nothing a later start refuses.
#include <gtest/gtest.h>

#include "app/core/production_guards.h"
#include "app/core/startup.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "tests/support/crash_table.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// The run's home is fresh, so the support folder is the case's own.
fs::path supportOf(const fs::path&) { return platform::applicationSupportFolder(); }
fs::path workspaceOf(const fs::path& dir) { return supportOf(dir) / "HVL_ProductionWorkspace"; }

HVL_CRASH_CASE(WorkspaceCutBeforeItsMove) {
  return CrashCase{
      .point = "startup.workspace.marked",
      .run = [](const fs::path& dir) { startup::prepareWorkspace(supportOf(dir)); },
      .check =
          [](const fs::path& dir) {
            EXPECT_TRUE(platform::isAbsent(workspaceOf(dir)));
            // The next start makes a proper one beside the leftover temporary folder.
            EXPECT_EQ(startup::prepareWorkspace(supportOf(dir)), workspaceOf(dir));
            EXPECT_EQ(readFile(workspaceOf(dir) / "HVL_WORKSPACE.txt"), "HVL_PRODUCTION_WORKSPACE_V1");
          },
  };
}

HVL_CRASH_CASE(FirstLibraryCutBeforeItsMove) {
  return CrashCase{
      .point = "startup.library.built",
      .prepare = [](const fs::path& dir) { startup::prepareWorkspace(supportOf(dir)); },
      .run = [](const fs::path& dir) { startup::ensureFirstLibrary(workspaceOf(dir)); },
      .check =
          [](const fs::path& dir) {
            const fs::path library = workspaceOf(dir) / "TVN_X12_X21B11_persistent";
            EXPECT_TRUE(platform::isAbsent(library));
            EXPECT_TRUE(startup::ensureFirstLibrary(workspaceOf(dir)));
            HvlProductionStorage::admitWorkspace(workspaceOf(dir));
            HvlProductionStorage::requireLibrary(library);
          },
  };
}

// A record cut after its temporary copy was written is never half-published:
// the final name is absent and the next publication asks for recovery.
HVL_CRASH_CASE(RecordCutBeforeItsMove) {
  return CrashCase{
      .point = "publishRecord.written",
      .run = [](const fs::path& dir) { platform::publishRecord(dir / "record.json", "{}", "Record", ".pending"); },
      .check =
          [](const fs::path& dir) {
            EXPECT_TRUE(platform::isAbsent(dir / "record.json"));
            EXPECT_EQ(readFile(dir / "record.json.pending"), "{}");
            try {
              platform::publishRecord(dir / "record.json", "{}", "Record", ".pending");
              ADD_FAILURE() << "published over a leftover";
            } catch (const std::exception& e) {
              EXPECT_STREQ(e.what(), "Record requires recovery.");
            }
          },
  };
}

}  // namespace
}  // namespace hvl::test
