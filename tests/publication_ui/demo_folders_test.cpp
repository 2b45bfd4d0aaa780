/*
 * Runs the demo folder tool as a separate process and checks that two readers accept its output:
 * the snapshot viewer and the offline stage review. The tool and both readers share one temporary
 * home and one install folder, so the tool has to finish before either reader starts. The viewer
 * loads in the background, so its results are read only after a wait.
 */
#include "tests/support/qt_helpers.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QLabel>
#include <QToolButton>

#include <filesystem>
#include <string>
#include <vector>

#include "app/base/text.h"
#include "app/core/startup.h"
#include "app/platform/folders.h"
#include "app/publication/test_snapshot_data.h"
#include "app/publication/ui/snapshot_viewer.h"
#include "app/sync/offline_stage_chain.h"
#include "app/ui/background.h"
#include "tests/support/snapshot_copy_fixture.h"
#include "tests/support/temp_home.h"

// Passed to posix_spawn, so the tool gets this process's environment as it stands at the call,
// after the temporary home was set up.
extern char** environ;

namespace hvl::test {
namespace {
namespace fs = std::filesystem;

// The demo tool run as scripts/run runs it, in a home of its own.
int runTool(const fs::path& executableFolder) {
  // Local strings provide the writable char pointers that an argument list needs; the null entry
  // ends the list.
  std::string tool = HVL_DEMO_FOLDERS_TOOL;
  std::string folder = executableFolder.string();
  std::vector<char*> argv = {tool.data(), folder.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool ended by a signal has no exit code and gives -1, as a failed start does, so a check for
  // 0 catches both.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Run twice, as two demo runs do: the second replaces the first's folders, so
// each screen still finds exactly one.
TEST(DemoFoldersTest, BothReadOnlyScreensAcceptWhatTheToolWrites) {
  TempHome home;
  const fs::path install = home.root() / "install";
  fs::create_directories(install);
  ASSERT_EQ(runTool(install), 0);
  ASSERT_EQ(runTool(install), 0);

  // The program's temporary folder is the admitted workspace, as after start-up.
  platform::TemporaryFolderScope temporary(startup::prepareWorkspace(platform::applicationSupportFolder()));
  SnapshotViewer viewer;
  viewer.show();
  ASSERT_TRUE(waitUntil([&] { return !viewer.pending(); }));
  ASSERT_NE(viewer.data(), nullptr);
  EXPECT_EQ(viewer.shownEntries().size(), size_t(SnapshotCopy::kEntries));
  // Its photographs are real pictures.
  const std::string entry = SnapshotCopy::entryId(1);
  auto* header = viewer.findChild<QToolButton*>(QString::fromStdString("snapshotEntryHeader_" + entry));
  ASSERT_NE(header, nullptr);
  header->click();
  auto* photo = viewer.findChild<QLabel*>(QString::fromStdString("snapshotPhotoImage_" + SnapshotCopy::photoId(1)));
  ASSERT_NE(photo, nullptr);
  ASSERT_TRUE(waitUntil([&] { return photo->property("photoLoaded").toBool(); }));

  platform::ExecutableFolderScope executable(install);
  const OfflineStageOutcome outcome = reviewExistingApplicationStage();
  // Only the beginning is compared; a mismatch prints the whole summary.
  EXPECT_TRUE(text::startsWith(offlineStageSummary(outcome.counts),
                               "STAGED REVIEW ONLY: 4 plant records (1 deleted), 4 photograph references, 3 distinct "
                               "media files. 2 photographs require attribution review; 2 have unavailable metadata."))
      << offlineStageSummary(outcome.counts);
  EXPECT_FALSE(outcome.display.sections.empty());

  // Lets background work and its queued results finish while the viewer and folder scopes still
  // exist.
  ui::Background::waitForIdle(10000);
  QApplication::processEvents();
}

}  // namespace
}  // namespace hvl::test
