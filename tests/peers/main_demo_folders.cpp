// The folders the two read-only NAS screens read, written for scripts/run
// (HVL_DEMO_FOLDERS=1) as the tests write them:
// - a desktop test copy `TVN_L6_DesktopPreview_demo` in the program's
//   temporary folder (the production workspace, made as start-up makes it when
//   it is not there yet), for "View isolated NAS library (read-only)";
// - a completed stage `HalvenorData/NAS_Phase4E1_Stage/ready_<time>_demo`
//   beside the executable, for "Review existing staged metadata (no changes)".
//
//   hvl-demo-folders <executable folder>
//
// Earlier folders of this tool are replaced. It prints "SNAPSHOT_COPY <path>"
// and "STAGE <path>", the folders to remove when the run ends.

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/core/startup.h"
#include "app/platform/folders.h"
#include "app/publication/test_snapshot_data.h"
#include "tests/peers/sample_images.h"
#include "tests/support/snapshot_copy_fixture.h"
#include "tests/support/verified_stage_fixture.h"

namespace {

namespace fs = std::filesystem;
using hvl::test::SnapshotCopy;
using hvl::test::StageContent;

constexpr const char* kOwnName = "_demo";

// Other folders of the same kind make both screens refuse ("exactly one").
void warnAboutOthers(const fs::path& folder, const std::string& prefix, const fs::path& own) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->path() != own && it->path().filename().string().starts_with(prefix))
      std::cerr << "Another folder of this kind makes the screen refuse: " << it->path().string() << "\n";
}

fs::path writeSnapshotCopy() {
  const fs::path workspace = hvl::startup::prepareWorkspace(hvl::platform::applicationSupportFolder());
  const fs::path copy = workspace / (std::string(hvl::TestSnapshotData::folderPrefix) + "demo");
  fs::remove_all(copy);
  SnapshotCopy::write(copy, [](int i) { return hvl::peers::samplePng(320, 240, 6000u + static_cast<uint32_t>(i)); });
  warnAboutOthers(workspace, hvl::TestSnapshotData::folderPrefix, copy);
  return copy;
}

// A small staged snapshot: four oaks (one deleted), four photograph records
// over three files, two without metadata.
StageContent demoStage() {
  StageContent stage = StageContent::empty();
  stage.addPlant("alba", 6, false);
  stage.addPlant("rubra", 3, false);
  stage.addPlant("velutina", 2, true);
  stage.addPlant("coccinea", 1, false);
  const std::string leaf = hvl::peers::samplePng(320, 240, 7001);
  stage.addPhoto("ph-alba-1", "alba", leaf, true);
  stage.addPhoto("ph-alba-2", "alba", hvl::peers::samplePng(320, 240, 7002), false);
  stage.addPhoto("ph-rubra-1", "rubra", leaf, true);
  stage.addPhoto("ph-coccinea-1", "coccinea", hvl::peers::samplePng(320, 240, 7003), false);
  stage.manifest["latest_event_id"] = 12;
  stage.recount();
  return stage;
}

fs::path writeStage(const fs::path& executableFolder) {
  const fs::path stageRoot = executableFolder / "HalvenorData" / "NAS_Phase4E1_Stage";
  std::error_code error;
  for (fs::directory_iterator it(stageRoot, error), end; !error && it != end; it.increment(error))
    if (it->path().filename().string().ends_with(kOwnName)) fs::remove_all(it->path());
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  const fs::path ready = stageRoot / ("ready_" + std::to_string(micros.count()) + kOwnName);
  demoStage().write(ready);
  warnAboutOthers(stageRoot, "ready_", ready);
  return ready;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: hvl-demo-folders <executable folder>\n";
    return 2;
  }
  try {
    const fs::path executableFolder = fs::canonical(argv[1]);
    std::cout << "SNAPSHOT_COPY " << writeSnapshotCopy().string() << "\n";
    std::cout << "STAGE " << writeStage(executableFolder).string() << "\n";
  } catch (const std::exception& error) {
    std::cerr << "hvl-demo-folders: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
