// Candidate copy: the library is copied while its store is suspended. A cut at
// any point leaves the library as approved (its database closed, no sidecar),
// so the next start opens it; the partial copy stays as evidence and a new
// copy needs a fresh output folder.
#include <gtest/gtest.h>

#include <memory>

#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/library_candidate.h"
#include "app/sync/library_sync_record.h"
#include "tests/support/crash_table.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

fs::path workspace() { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }
fs::path library() { return workspace() / "TVN_X12_X21B11_persistent"; }
fs::path output() { return workspace() / "TVN_X14_crash"; }

// A store opened as a start opens it, with the temporary folder scoped to the workspace.
struct Start {
  Start() {
    HvlProductionStorage::admitWorkspace(workspace());
    store.open(library());
  }
  ~Start() {
    try {
      store.close();
    } catch (...) {
    }
  }
  platform::TemporaryFolderScope scope{workspace()};
  PlantStorage store;
};

std::string inspect(PlantStorage& store) {
  return LibrarySyncRecord::inspectDisposableSyncLibrary(store).inspectionFingerprint();
}

void prepareLibrary(const fs::path& dir) {
  fs::create_directories(workspace());
  writeFile(workspace() / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
  WorkspaceFixture::makeGeneration(library());
  writeFile(library() / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
  Start start;
  LibrarySyncRecord::initializeDisposableSyncMetadata(start.store);
  EntryGenerator generator(5);
  for (int i = 0; i < 3; ++i) {
    Plant plant = generator.next(start.store.deviceId());
    start.store.save(plant, "create");
    start.store.addPhoto(plant, "leaf", tinyPng(), "png", "");
  }
  fs::create_directories(output());
  writeFile(output() / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  writeFile(dir / "approved", inspect(start.store));
}

void materialize(const fs::path& dir) {
  Start start;
  CandidateMaterialization::materializeDisposableApplicationCandidate(start.store, readFile(dir / "approved"),
                                                                      output());
}

// The next start: the library opens and is the approved one; the cut copy
// blocks its folder, and a fresh folder takes a complete copy.
void checkNextStart(const fs::path& dir) {
  EXPECT_TRUE(platform::isAbsent(library() / "plants.sqlite-journal"));
  Start start;
  const std::string approved = readFile(dir / "approved");
  EXPECT_EQ(inspect(start.store), approved);
  EXPECT_EQ(platform::listNames(output()).size(), 2u);  // the marker and the partial candidate
  try {
    CandidateMaterialization::materializeDisposableApplicationCandidate(start.store, approved, output());
    ADD_FAILURE() << "copied over a cut candidate";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Candidate output is not empty");
  }
  const fs::path fresh = workspace() / "TVN_X14_fresh";
  fs::create_directories(fresh);
  writeFile(fresh / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  const LibraryCandidate candidate =
      CandidateMaterialization::materializeDisposableApplicationCandidate(start.store, approved, fresh);
  EXPECT_EQ(candidate.sourceFingerprint, candidate.candidateFingerprint);
}

CrashCase cutAt(const std::string& point, int occurrence = 1) {
  return CrashCase{
      .point = point, .occurrence = occurrence, .prepare = prepareLibrary, .run = materialize, .check = checkNextStart};
}

HVL_CRASH_CASE(CandidateCutWithFoldersMade) { return cutAt("candidate.folders_created"); }
HVL_CRASH_CASE(CandidateCutAfterTheDatabaseCopy) { return cutAt("candidate.file_copied", 1); }
HVL_CRASH_CASE(CandidateCutAmidThePhotographs) { return cutAt("candidate.file_copied", 3); }
HVL_CRASH_CASE(CandidateCutAfterVerification) { return cutAt("candidate.verified"); }
HVL_CRASH_CASE(CandidateCutAfterTheReopen) { return cutAt("candidate.reopened"); }

// Cut right after the suspension: no folder was made, so the same output
// folder takes the copy at the next start.
HVL_CRASH_CASE(CandidateCutRightAfterSuspending) {
  return CrashCase{
      .point = "candidate.suspended", .prepare = prepareLibrary, .run = materialize, .check = [](const fs::path& dir) {
        Start start;
        const std::string approved = readFile(dir / "approved");
        EXPECT_EQ(inspect(start.store), approved);
        EXPECT_EQ(platform::listNames(output()), std::vector<std::string>{"X14_CANDIDATE_ONLY.txt"});
        CandidateMaterialization::materializeDisposableApplicationCandidate(start.store, approved, output());
      }};
}

}  // namespace
}  // namespace hvl::test
