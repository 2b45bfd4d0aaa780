/*
 * Lays out, inside a temporary home's support folder, the marker files and folders that library
 * tests start from. The paths all derive from workspace(), so the library and its transaction root
 * are siblings in that one folder.
 */
#include "tests/support/workspace.h"

#include "app/core/production_guards.h"

namespace hvl::test {
namespace fs = std::filesystem;

WorkspaceFixture::WorkspaceFixture() {
  fs::create_directories(workspace());
  writeFile(workspace() / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
}

fs::path WorkspaceFixture::workspace() const { return _home.supportFolder() / "HVL_ProductionWorkspace"; }
fs::path WorkspaceFixture::library() const { return workspace() / "TVN_X12_X21B11_persistent"; }
fs::path WorkspaceFixture::transactionRoot() const { return workspace() / "StepR19_X17D_TVN_X12_X21B11_persistent"; }

void WorkspaceFixture::admit() const { HvlProductionStorage::admitWorkspace(workspace()); }

void WorkspaceFixture::makeGeneration(const fs::path& dir) {
  fs::create_directories(dir / "photos");
  writeFile(dir / "HVL_PRODUCTION_LIBRARY.txt", "HVL_PRODUCTION_LIBRARY_V1");
  writeFile(dir / "plants.sqlite", "");
}

void WorkspaceFixture::makeLibraryFolder() const {
  makeGeneration(library());
  // Only a library folder gets this second marker here; a folder made by makeGeneration alone
  // lacks it.
  writeFile(library() / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
}

}  // namespace hvl::test
