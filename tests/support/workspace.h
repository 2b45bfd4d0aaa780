#pragma once

#include <filesystem>

#include "tests/support/temp_home.h"

namespace hvl::test {

// A temporary home with a production workspace in its support folder.
// `admit()` admits it; `makeLibraryFolder()` lays out an empty library folder
// (markers, photos/, an empty plants.sqlite file) without opening a database.
class WorkspaceFixture {
 public:
  WorkspaceFixture();
  const TempHome& home() const { return _home; }
  std::filesystem::path workspace() const;
  std::filesystem::path library() const;          // workspace/TVN_X12_X21B11_persistent
  std::filesystem::path transactionRoot() const;  // workspace/StepR19_X17D_TVN_X12_X21B11_persistent
  void admit() const;
  void makeLibraryFolder() const;
  // Lays out a generation folder (marker, photos/, empty database file).
  static void makeGeneration(const std::filesystem::path& dir);

 private:
  TempHome _home;
};

}  // namespace hvl::test
