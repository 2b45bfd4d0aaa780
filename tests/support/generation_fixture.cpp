/*
 * Builds libraries, swap workspaces and activation evidence on disk for tests, and lists folder
 * trees so that two states can be compared. buildSwapLayout is the main path: it marks and admits
 * a workspace, fills a library through the storage class and, on request, copies it to a candidate
 * that is then changed. Other helpers write to a generation's database with plain SQL, past the
 * storage class. The listings are sorted, so they do not depend on the order in which the file
 * system returns entries.
 */
#include "tests/support/generation_fixture.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>

#include "app/base/json.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/sync/generation_swap.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace fs = std::filesystem;

void makeTransactionRoot(const fs::path& root) {
  // create_directory makes one level only, so the parent must exist.
  fs::create_directory(root);
  writeFile(root / "R19_DISPOSABLE_ONLY.txt", "TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V1");
}

// Copies the named files and the photos, nothing else. The source must be closed first, because
// SQLite can keep recent changes in side files while a database is open.
void copyGeneration(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  for (const char* name : {"plants.sqlite", "X12_DISPOSABLE_ONLY.txt", "HVL_PRODUCTION_LIBRARY.txt"})
    fs::copy_file(from / name, to / name);
  fs::copy(from / "photos", to / "photos", fs::copy_options::recursive);
}

void execute(const fs::path& generation, const std::string& sql) {
  // Opened without the create flag, so a missing database throws instead of leaving a new empty
  // one.
  SQLite::Database db((generation / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
  db.exec(sql);
}

// Adds one plant with one photo and returns the photo's file name. Both names are fresh tokens, so
// repeated calls with the same latin name do not collide.
std::string addEntryWithPhoto(const fs::path& generation, const std::string& latin) {
  const std::string plant = newToken();
  const std::string file = newToken() + ".png";
  {
    // The inner block closes the statements and then the database before the photo file is
    // written.
    SQLite::Database db((generation / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement insertPlant(db,
                                  "INSERT INTO plants(id,latin,common,fields_json,traits_json,created_at,updated_at,"
                                  "updated_by,deleted) VALUES(?,?,?,'{}','{}',1,1,'fixture',0)");
    insertPlant.bind(1, plant);
    insertPlant.bind(2, latin);
    insertPlant.bind(3, latin + " (common)");
    insertPlant.exec();
    SQLite::Statement insertPhoto(db,
                                  "INSERT INTO photos(id,plant_id,category,file_name,updated_at) "
                                  "VALUES(?,?,'leaf',?,1)");
    insertPhoto.bind(1, newToken());
    insertPhoto.bind(2, plant);
    insertPhoto.bind(3, file);
    insertPhoto.exec();
  }
  // The name appended to the image gives photos of different plants different bytes, and so
  // different hashes.
  writeFile(generation / "photos" / file, tinyPng() + latin);
  return file;
}

SwapLayout buildSwapLayout(const fs::path& workspace, bool withCandidate) {
  fs::create_directories(workspace);
  writeFile(workspace / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
  // The marker has to be written before the workspace is admitted.
  HvlProductionStorage::admitWorkspace(workspace);
  SwapLayout layout{workspace, workspace / "TVN_X12_X21B11_persistent",
                    workspace / "StepR19_X17D_TVN_X12_X21B11_persistent",
                    workspace / "StepR19_X17D_TVN_X12_X21B11_persistent" / "candidate"};
  WorkspaceFixture::makeGeneration(layout.library);
  writeFile(layout.library / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
  {
    PlantStorage store;
    store.open(layout.library);
    EntryGenerator generator(7);
    for (int i = 0; i < 3; ++i) {
      Plant plant = generator.next(store.deviceId());
      store.save(plant, "create");
      // The loop number makes the three images differ: the same PNG bytes followed by 0, 1 or 2.
      store.addPhoto(plant, "leaf", tinyPng() + std::to_string(i), "png", "");
    }
    // Closed here so that the copy below takes a finished database file.
    store.close();
  }
  // The research and audit files live beside the library, never in it.
  writeFile(workspace / "HVL_LibraryAnnex" / "pending_ai_review.json", "{}");
  writeFile(workspace / "HVL_LibraryAnnex" / "library_audits" / "report.json", "{}");
  fs::create_directories(workspace / "HVL_LibraryAnnex" / "backups");
  if (withCandidate) {
    // The root comes first because the candidate lies inside it and copyGeneration does not create
    // parents.
    makeTransactionRoot(layout.root);
    copyGeneration(layout.library, layout.candidate);
    addEntryWithPhoto(layout.candidate, "Quercus phellos");
    std::vector<std::string> photos = platform::listNames(layout.candidate / "photos");
    // Replaces the bytes of one photo under its existing name and leaves the database rows alone.
    // The list cannot be empty, since a photo was added just before.
    writeFile(layout.candidate / "photos" / photos.front(), tinyPng() + "replaced");
  }
  return layout;
}

// All three hashes are plain strings in the order candidate, manifest, source; a swapped pair
// would compile without a warning.
std::string activationEvidence(const std::string& candidateSha256, const std::string& manifestSha256,
                               const std::string& sourceSha256) {
  Json evidence = Json::object();
  evidence["candidate_sha256"] = candidateSha256;
  evidence["format"] = "TVN_X17D_APPLICATION_ACTIVATION_V1";
  evidence["manifest_sha256"] = manifestSha256;
  evidence["production_authorized"] = true;
  evidence["source_sha256"] = sourceSha256;
  return canonicalText(evidence, CanonicalForm::storage);
}

void writePendingEvidence(const fs::path& root, const std::string& candidateSha256, const std::string& manifestSha256,
                          const std::string& sourceSha256) {
  writeFile(root / "X17D_Pending.json", activationEvidence(candidateSha256, manifestSha256, sourceSha256));
}

// Gives one line per entry, such as "photos dir" or "photos/a.png file 70" followed by the hash,
// so a single changed byte changes the list. A missing folder gives the same empty list as an
// empty one.
std::vector<std::string> treeListing(const fs::path& dir) {
  std::vector<std::string> lines;
  if (platform::isAbsent(dir)) return lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path path = it->path();
    const std::string name = fs::relative(path, dir).generic_string();
    switch (platform::kindOf(path)) {
      case platform::EntryKind::file:
        lines.push_back(name + " file " + std::to_string(*platform::regularFileSize(path)) + " " + sha256File(path));
        break;
      case platform::EntryKind::directory:
        lines.push_back(name + " dir");
        break;
      default:
        lines.push_back(name + " other");
        // Entries that are neither file nor folder, links among them, are listed but not entered.
        it.disable_recursion_pending();
        break;
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Finds swap records still under their writing name, meaning the record name plus the suffix. A
// finished journal.json does not match, so an empty result means that none was left half
// published.
std::vector<std::string> unpublishedSwapRecords(const fs::path& dir) {
  std::vector<std::string> found;
  if (platform::isAbsent(dir)) return found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (platform::kindOf(it->path()) == platform::EntryKind::link) it.disable_recursion_pending();
    for (const char* record : {"journal.json", "prepared.flag", "committed.flag"})
      if (it->path().filename() == std::string(record) + std::string(GenerationSwap::writingSuffix))
        found.push_back(fs::relative(it->path(), dir).generic_string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The layout is built in the initialiser, so workspace() must already give its path before the
// constructor body runs.
GenerationFixture::GenerationFixture(bool withCandidate) : _layout(buildSwapLayout(workspace(), withCandidate)) {}

}  // namespace hvl::test
