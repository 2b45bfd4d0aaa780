// The merge of the large-library import cut off: only the import's own copy
// was being written, so the next start finds the library as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/bundles/bundle_format.h"
#include "app/bundles/import_activation.h"
#include "app/bundles/large_import_caller.h"
#include "app/bundles/zip_import_workflow.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/nas_library.h"
#include "app/sync/generation_swap.h"
#include "app/sync/library_sync_record.h"
#include "tests/crash/extracted_import.h"
#include "tests/support/crash_table.h"
#include "tests/support/generation_fixture.h"
#include "tests/support/library_fixture.h"
#include "tests/support/opened_library.h"
#include "tests/support/temp_home.h"
#include "tests/support/workspace.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// Cuts a large-library import in two phases and checks what the next start opens. The preparation
// rows build a library and an extracted bundle under the application support folder, then expect
// the library to hold its one entry after the cut. The activation rows keep an opened library in a
// shared static, run the import through to its swap, and expect the old or the merged library
// depending on the point. The two ids tell the phases' outcomes apart: the local entry must
// survive, and the incoming one appears once the swap has committed.
const std::string kLocalId(32, 'a');
const std::string kIncomingId(32, 'b');

fs::path workspaceIn() { return platform::applicationSupportFolder() / "HVL_ProductionWorkspace"; }
fs::path libraryIn() { return workspaceIn() / "TVN_X12_X21B11_persistent"; }

// The workspace is admitted before the library inside it is opened, and the caller keeps ownership
// of the storage it gets back.
PlantStorage& opened(PlantStorage& storage) {
  HvlProductionStorage::admitWorkspace(workspaceIn());
  storage.open(libraryIn());
  return storage;
}

// Creates a folder holding one marker file and returns its path; the folder may exist already,
// since create_directories accepts that.
fs::path marked(const std::string& name, const std::string& marker, const std::string& text) {
  const fs::path folder = workspaceIn() / name;
  fs::create_directories(folder);
  writeFile(folder / marker, text);
  return folder;
}

// A library of one entry, an extracted bundle of one new entry with a
// photograph, and the job's two empty candidate roots.
void prepareImport(const fs::path&) {
  fs::create_directories(workspaceIn());
  writeFile(workspaceIn() / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
  WorkspaceFixture::makeGeneration(libraryIn());
  writeFile(libraryIn() / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
  PlantStorage storage;
  opened(storage);
  // Sync metadata is recorded while the library is still empty, with revision zero and no entries,
  // so the entry saved below comes after that baseline.
  LibrarySyncRecord::initializeDisposableSyncMetadata(storage);
  LibrarySyncRecord::recordDisposableServerRevisions(storage, LibrarySyncRecord::revisionEvidenceFingerprint(0, {}), 0,
                                                     {});
  Plant plant = Plant::empty(kLocalId, storage.deviceId());
  plant.setField(2, "Acer rubrum");
  storage.save(plant, "create");
  // Closed here so that the run opens the library afresh from its files.
  storage.close();

  Plant incoming = Plant::empty(kIncomingId, std::string(32, 'c'), 5);
  incoming.setField(2, "Quercus alba");
  // The photograph carries the incoming entry's id and the name oak.png, the same name the image
  // is written under in the photos folder below.
  const Photo photo(std::string(32, 'd'), kIncomingId, "whole", "oak.png", 6);
  const fs::path extraction = marked("TVN_X18C6_run", "X18C6_IMPORT_ONLY.txt", "TVN_X18C6_DISPOSABLE_FILE_IMPORT_V1");
  writeFile(extraction / "manifest.json", bundle::manifestText(std::string(32, 'c'), {incoming}, {photo}));
  fs::create_directories(extraction / "photos");
  writeFile(extraction / "photos/oak.png", tinyPng());
  for (const char* root : {"TVN_X14_backup", "TVN_X14_import"})
    marked(root, "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
}

void runPreparation(const fs::path&) {
  // Declared before the storage, so it is destroyed after it and stays in force for the whole
  // preparation.
  platform::TemporaryFolderScope scope(workspaceIn());
  PlantStorage storage;
  opened(storage);
  const FileImportPreview preview =
      FileBackedImport::inspectDisposableFileBackup(storage, workspaceIn() / "TVN_X18C6_run");
  ZipImportWorkflow::prepareDisposableZipImport(storage, workspaceIn() / "TVN_X14_backup",
                                                workspaceIn() / "TVN_X14_import", {}, preview);
}

// One entry in total and no incoming id together show that the local entry is the one left. The
// integrity check then looks at the database itself, where SQLite answers with a single "ok" row
// if it finds no damage.
void checkUnchanged(const fs::path&) {
  PlantStorage storage;
  opened(storage);
  EXPECT_EQ(storage.allPlants(true).size(), 1u);
  EXPECT_FALSE(storage.byId(kIncomingId));
  storage._operation([&] {
    SQLite::Statement check(storage.db(), "PRAGMA integrity_check");
    ASSERT_TRUE(check.executeStep());
    EXPECT_EQ(check.getColumn(0).getString(), "ok");
  });
}

}  // namespace

// The fields are given in order: point, occurrence, prepare, run, check. Occurrence 1 cuts at the
// first time the point is reached.
HVL_CRASH_CASE(LargeImportCutWhileCopyingAPhotograph) {
  return CrashCase{"import.photo.copied", 1, prepareImport, runPreparation, checkUnchanged};
}

HVL_CRASH_CASE(LargeImportCutBeforeTheMergeCommits) {
  return CrashCase{"import.merge.commit", 1, prepareImport, runPreparation, checkUnchanged};
}

namespace {

// The activation of an import, cut off, judged by the next start's opener:
// an uncommitted swap is rolled back onto the old library, a committed one
// opens the merged copy; the sync state is the one the import started from.
std::unique_ptr<OpenedLibrary>& site() {
  // The case's callbacks receive just a path, so the opened library passes between them through
  // this static. It is empty until prepareActivation fills it, and nextStartOpens empties it again
  // for the next row.
  static std::unique_ptr<OpenedLibrary> s;
  return s;
}

void prepareActivation(const fs::path&) {
  site() = std::make_unique<OpenedLibrary>();
  OpenedLibrary& lib = *site();
  Plant plant = Plant::empty(kLocalId, lib.nas->storage().deviceId());
  plant.setField(2, "Acer rubrum");
  lib.nas->storage().save(plant, "create");
  const fs::path workspace = lib.ws.workspace();
  writeExtractedImport(workspace, kIncomingId);
}

// Each step feeds the next: the preview goes into the job, the job yields the prepared import, and
// the binding is derived from that same prepared import before activation.
void runActivation(const fs::path&) {
  OpenedLibrary& lib = *site();
  PlantStorage& storage = lib.nas->storage();
  const fs::path workspace = lib.ws.workspace();
  LargeImportJob job;
  job.backupRoot = workspace / "TVN_X14_BACKUP_run";
  job.importRoot = workspace / "TVN_X14_IMPORT_run";
  job.preview = FileBackedImport::inspectDisposableFileBackup(storage, workspace / "TVN_X18C6_run");
  LargeImportCaller caller(storage);
  const PreparedImport prepared = caller._prepareCompletion({}, job);
  caller._activateCompletion(prepared, ImportActivation::disposableImportBinding(prepared));
}

void nextStartOpens(const std::string& point, bool imported) {
  OpenedLibrary& lib = *site();
  // Runs on every way out, including a failed ASSERT, which returns early. The library goes first,
  // then the workspace lock, then the fixture, so the next row starts with none of them held.
  struct Reset {
    ~Reset() {
      if (site()) site()->nas.reset();
      NasLibrary::releaseWorkspaceLockForTesting();
      site().reset();
    }
  } reset;
  // This process still holds the library and the lock from the preparation; both are given up
  // before opening, as a new start would hold neither.
  lib.nas.reset();
  NasLibrary::releaseWorkspaceLockForTesting();
  std::string refusal;
  try {
    lib.nas = NasLibrary::openPersistent();
  } catch (const Failure& e) {
    refusal = e.message();
  }
  std::printf("[ import cut ] %-36s %s\n", point.c_str(), refusal.empty() ? "opened" : ("refused: " + refusal).c_str());
  // Must stop here on a refusal: the library pointer was reset above and is dereferenced next.
  ASSERT_EQ(refusal, "");
  PlantStorage& storage = lib.nas->storage();
  const fs::path transaction = GenerationSwap::applicationTransactionRoot(lib.ws.library());
  EXPECT_TRUE(platform::isAbsent(transaction));
  for (const std::string& name : platform::listNames(lib.ws.workspace()))
    EXPECT_FALSE(text::startsWith(name, transaction.filename().string() + "_rolledback_")) << name;
  EXPECT_EQ(unpublishedSwapRecords(lib.ws.workspace()), std::vector<std::string>{});
  EXPECT_EQ(lib.nas->cursor, 0);
  EXPECT_TRUE(storage.byId(kLocalId).has_value()) << "the local entry was lost";
  EXPECT_EQ(storage.byId(kIncomingId).has_value(), imported);
  // The local entry has no photograph, so the count is one with the import and zero without it.
  EXPECT_EQ(storage.everyPhoto().size(), imported ? 1u : 0u);
}

// The lambda copies both values because it runs after this function has returned.
CrashCase activationCut(const std::string& point, bool imported) {
  return CrashCase{point, 1, prepareActivation, runActivation,
                   [point, imported](const fs::path&) { nextStartOpens(point, imported); }};
}

}  // namespace

// A root that never moved the live library is set aside by the next start.
HVL_CRASH_CASE(LargeImportActivationCutAmidItsCandidateCopy) {
  return activationCut("activation.candidate_file_copied", false);
}
HVL_CRASH_CASE(LargeImportActivationCutAmidItsNextCopy) { return activationCut("swap.next_file_copied", false); }
HVL_CRASH_CASE(LargeImportActivationCutBeforeItsJournalRename) { return activationCut("swap.journal_written", false); }
HVL_CRASH_CASE(LargeImportActivationCutBeforeItsPreparedFlagRename) {
  return activationCut("swap.prepared_written", false);
}
HVL_CRASH_CASE(LargeImportActivationCutBeforeItsSwapCommits) { return activationCut("swap.prepared", false); }
// Moved in but never committed: rolled back to the library before the import.
HVL_CRASH_CASE(LargeImportActivationCutBeforeItsCommitFlagRename) {
  return activationCut("swap.committed_written", false);
}
// The outcome turns here: with "swap.committed_written" the old library is still expected, while
// from "swap.committed" on the merged one is.
HVL_CRASH_CASE(LargeImportActivationCutOnceItsSwapCommitted) { return activationCut("swap.committed", true); }
HVL_CRASH_CASE(LargeImportActivationCutOnceArchived) { return activationCut("activation.archived", true); }

}  // namespace hvl::test
