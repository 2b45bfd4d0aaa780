#pragma once

#include <filesystem>
#include <string>

#include "app/bundles/bundle_format.h"
#include "app/core/plant.h"
#include "tests/support/library_fixture.h"
#include "tests/support/workspace.h"

namespace hvl::test {

// A large import that got as far as its extraction: one incoming entry with a
// photograph extracted in `workspace`, and the marked backup and merge roots
// the import made beside it.
inline void writeExtractedImport(const std::filesystem::path& workspace, const std::string& incomingId) {
  namespace fs = std::filesystem;
  Plant incoming = Plant::empty(incomingId, std::string(32, 'c'), 5);
  incoming.setField(2, "Quercus alba");
  const Photo photo(std::string(32, 'd'), incomingId, "whole", "oak.png", 6);
  const fs::path extraction = workspace / "TVN_X18C6_run";
  fs::create_directories(extraction / "photos");
  writeFile(extraction / "X18C6_IMPORT_ONLY.txt", "TVN_X18C6_DISPOSABLE_FILE_IMPORT_V1");
  writeFile(extraction / "manifest.json", bundle::manifestText(std::string(32, 'c'), {incoming}, {photo}));
  writeFile(extraction / "photos/oak.png", tinyPng());
  for (const char* root : {"TVN_X14_BACKUP_run", "TVN_X14_IMPORT_run"}) {
    fs::create_directories(workspace / root);
    writeFile(workspace / root / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  }
}

}  // namespace hvl::test
