/*
 * Copies the library into a marked folder under the system's temporary folder and proves that the
 * copy equals the source. The store is checked against an approved inspection, suspended, copied
 * file by file, then reopened and inspected again. Equality rests on generation fingerprints, read
 * before the copy, after it and after the database check. A failed copy reopens the store before
 * the failure is passed on. A second entry point fingerprints a candidate again later, relying on
 * the same folder layout and marker.
 */
#include "app/sync/library_candidate.h"
#include "app/sync/generation_digests.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/file_copy.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"
#include "app/platform/volume.h"
#include "app/sync/disk_budget.h"
#include "app/sync/generation_record.h"
#include "app/sync/library_sync_record.h"

namespace hvl {
namespace fs = std::filesystem;
namespace {

// The folder must be an immediate child of the temporary folder; one nested a level deeper is
// refused.
bool directlyInTemporaryFolder(const fs::path& abs) {
  return platform::onSystemDrive(abs) && platform::samePath(abs.parent_path(), platform::systemTemporaryFolder());
}

// Step 11: the copied database opens read-only, is intact, has the schema
// version of the store, and names only safe photographs that were copied.
// The connection is closed on every path by leaving this function.
void checkCandidateDatabase(const fs::path& candidate) {
  bool valid = false;
  {
    SQLite::Database db((candidate / "plants.sqlite").string(),
                        SQLite::OPEN_READONLY | SQLite::OPEN_PRIVATECACHE | SQLite::OPEN_NOFOLLOW);
    {
      SQLite::Statement check(db, "PRAGMA integrity_check");
      // A sound database yields exactly one row, "ok"; problems come as other rows, so a second
      // row also fails the check.
      valid = check.executeStep() && check.getColumn(0).getString() == "ok" && !check.executeStep();
    }
    if (valid) {
      SQLite::Statement check(db, "PRAGMA foreign_key_check");
      valid = !check.executeStep();
    }
    if (valid) {
      SQLite::Statement version(db, "PRAGMA user_version");
      valid = version.executeStep() && version.getColumn(0).getInt64() == PlantStorage::kSchemaVersion;
    }
    needFormat(valid, "Candidate database integrity or schema differs");
    SQLite::Statement photos(db, "SELECT file_name FROM photos ORDER BY id");
    while (photos.executeStep()) {
      const SQLite::Column name = photos.getColumn(0);
      // SQLite columns can hold any type, so NULL and blobs are refused first. The name is checked
      // before it is joined to a path.
      needFormat(name.isText() && isSafeFileName(name.getString()), "Candidate photograph filename is unsafe");
      requirePlainFile(candidate / "photos" / name.getString());
    }
  }
}

// Repeats the entry checks once the store is suspended, since things may have changed in between.
// It must run before the candidate folder is created, because _requireOutput accepts nothing but
// the marker in the output.
void guardAgain(PlantStorage& storage, const fs::path& output) {
  storage._requireDisposableMaintenanceRoot();
  CandidateMaterialization::_requireOutput(storage, output);
  storage._checkRecovery();
}

// Steps 5 to 12: runs while the store is suspended.
LibraryCandidate copyCandidate(PlantStorage& storage, const fs::path& output) {
  guardAgain(storage, output);
  const fs::path library = storage.root();
  const GenerationRecord source = readGeneration(library);
  requireAvailableCapacity(output, source.totalBytes());

  const fs::path candidate = output / "candidate";
  platform::createDirectory(candidate);
  platform::createDirectory(candidate / "photos");
  faultPoint("candidate.folders_created");
  for (const GenerationFileRecord& record : source.records) {
    const fs::path from = library / record.path;
    const fs::path to = candidate / record.path;
    requirePlainFile(from);
    needFormat(platform::kindOf(to) == platform::EntryKind::absent, "Candidate destination already exists");
    platform::copyFileExclusive(from, to);
    // The cheap checks come first; the file is hashed only when its kind, path and size already
    // agree.
    bool same = platform::kindOf(to) == platform::EntryKind::file && platform::resolvesToItself(to) &&
                platform::regularFileSize(to) == std::optional<uint64_t>(uint64_t(record.bytes));
    same = same && GenerationDigests::of(to).sha256 == record.sha256;
    needFormat(same, "Copied application file differs");
    faultPoint("candidate.file_copied");
  }

  // Reading both sides again shows that the library did not change during the copy and that the
  // copy as a whole matches it.
  const GenerationRecord libraryAfter = readGeneration(library);
  const GenerationRecord copied = readGeneration(candidate);
  needFormat(libraryAfter.fingerprint == source.fingerprint && copied.fingerprint == source.fingerprint,
             "Source or candidate generation changed");
  checkCandidateDatabase(candidate);
  // Opening a database can leave traces in its folder, so both sides are read once more after the
  // check.
  const GenerationRecord libraryChecked = readGeneration(library);
  const GenerationRecord copiedChecked = readGeneration(candidate);
  needFormat(copiedChecked.fingerprint == copied.fingerprint && libraryChecked.fingerprint == source.fingerprint,
             "Candidate validation altered generation bytes");
  faultPoint("candidate.verified");
  return LibraryCandidate{candidate, source.fingerprint, copied.fingerprint};
}

}  // namespace

bool plainMarkerHolds(const fs::path& file, std::string_view text) {
  return platform::kindOf(file) == platform::EntryKind::file && platform::resolvesToItself(file) &&
         HvlProductionStorage::markerHolds(file, text);
}

// True for an empty folder, or for one whose sole entry is the marker with a beginning of its
// text: for "ABCDEF", a file holding "ABC" counts and "ABX" does not. The complete text counts
// too.
bool holdsOnlyUnfinishedMarker(const fs::path& dir, std::string_view markerName, std::string_view text) {
  if (platform::kindOf(dir) != platform::EntryKind::directory || !platform::resolvesToItself(dir)) return false;
  const std::vector<std::string> names = platform::listNames(dir);
  if (names.empty()) return true;
  if (names.size() != 1 || names.front() != markerName) return false;
  const std::optional<std::string> content = platform::readMarker(dir / names.front(), text.size());
  return content && text.substr(0, content->size()) == *content;
}

void guardTempDirectory(const fs::path& folder, std::string_view prefix, std::string_view markerName,
                        std::string_view markerText) {
  const fs::path abs = platform::absoluteNormal(folder);
  needFormat(directlyInTemporaryFolder(abs) && text::startsWith(abs.filename().string(), prefix),
             "Invalid disposable integration directory");
  requirePlainDirectory(abs);
  needFormat(plainMarkerHolds(abs / std::string(markerName), markerText), "Disposable integration marker differs");
}

void CandidateMaterialization::_requireOutput(const PlantStorage& storage, const fs::path& output) {
  static const std::regex name("^TVN_X14_[A-Za-z0-9_-]+$");
  const fs::path abs = platform::absoluteNormal(output);
  needFormat(directlyInTemporaryFolder(abs) && std::regex_match(abs.filename().string(), name) &&
                 !platform::samePath(abs, storage.root()),
             "Invalid disposable candidate output");
  requirePlainDirectory(abs);
  needFormat(plainMarkerHolds(abs / std::string(kCandidateFolder.markerName), kCandidateFolder.markerText),
             "Missing X14 candidate marker");
  // A folder that already received a candidate fails here, so each attempt needs a fresh output
  // folder.
  needFormat(platform::listNames(abs) == std::vector<std::string>{std::string(kCandidateFolder.markerName)},
             "Candidate output is not empty");
}

LibraryCandidate CandidateMaterialization::materializeDisposableApplicationCandidate(
    PlantStorage& storage, const std::string& approvedInspection, const fs::path& output) {
  // Each unchanged file is read once however often the steps check it.
  const GenerationDigests::Scope digests;
  storage._requireDisposableMaintenanceRoot();
  _requireOutput(storage, output);
  storage._checkRecovery();
  requireCandidateCapacity(output, storage.root());
  // Compared before the store is suspended, so a refusal here leaves nothing to reopen.
  needFormat(LibrarySyncRecord::inspectDisposableSyncLibrary(storage).inspectionFingerprint() == approvedInspection,
             "Approved application inspection differs");

  storage.beginDisposableMaintenance();
  faultPoint("candidate.suspended");
  LibraryCandidate candidate;
  try {
    candidate = copyCandidate(storage, output);
  } catch (...) {
    // No generation has been swapped: give the user the library back, then
    // the failure that stopped the copy.
    const std::exception_ptr original = std::current_exception();
    try {
      storage.reopenDisposableMaintenance();
    } catch (...) {
      // Both failures are kept: why the copy stopped, and why the library could not be given back.
      throw CandidateReopenFailure(original, std::current_exception());
    }
    throw;
  }

  storage._checkRecovery();
  storage.reopenDisposableMaintenance();
  faultPoint("candidate.reopened");
  // Runs on the reopened store. A mismatch withholds the result, but the copied folder stays on
  // disk.
  needFormat(LibrarySyncRecord::inspectDisposableSyncLibrary(storage).inspectionFingerprint() == approvedInspection,
             "Original application inspection changed");
  return candidate;
}

LibraryCandidate ImportedGeneration::fingerprintDisposableImportedCandidate(PlantStorage& storage,
                                                                            const LibraryCandidate& candidate) {
  // Each unchanged file is read once however often the steps check it.
  const GenerationDigests::Scope digests;
  storage._requireDisposableMaintenanceRoot();
  storage._checkRecovery();
  const fs::path folder = platform::absoluteNormal(candidate.directory);
  const fs::path parent = folder.parent_path();
  needFormat(folder.filename() == "candidate" &&
                 text::startsWith(parent.filename().string(), kCandidateFolder.prefix) &&
                 platform::samePath(parent.parent_path(), platform::systemTemporaryFolder()),
             "Invalid imported candidate location");
  requirePlainDirectory(parent);
  requirePlainDirectory(folder);
  needFormat(plainMarkerHolds(parent / std::string(kCandidateFolder.markerName), kCandidateFolder.markerText),
             "Missing imported candidate marker");
  // The source fingerprint is carried over as given; the candidate's is computed anew from the
  // files. The two are not compared here.
  return LibraryCandidate{candidate.directory, candidate.sourceFingerprint, readGeneration(folder).fingerprint};
}

// The base class is initialized before the members, so the messages are read before the pointers
// are moved away.
CandidateReopenFailure::CandidateReopenFailure(std::exception_ptr original, std::exception_ptr reopen)
    : Failure(failureTypeName(original), failureMessage(original) + "\n" + failureMessage(reopen)),
      _original(std::move(original)),
      _reopen(std::move(reopen)) {}

std::string CandidateReopenFailure::display() const {
  return describeFailure(_original) + "\n" + describeFailure(_reopen);
}

}  // namespace hvl
