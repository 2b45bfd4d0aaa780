/*
 * Finds a disposable library copy in the temporary folder and loads it into memory once it has
 * passed a fixed series of checks. They run from the location and marker through file kinds, the
 * provenance inventory and the database to the counts and the photo files, and the first that
 * fails throws. Photographs wait in a local list and move into the per-entry map one by one as
 * their files are checked, so a caller gets either the whole data or an exception.
 */
#include "app/publication/test_snapshot_data.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <regex>
#include <set>
#include <system_error>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/core/sql_row.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"

namespace hvl {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::kindOf;

namespace {

// Exact sizes, not limits: the 94 entries include the 1 deleted one, which leaves 93 live. The
// photograph count is demanded of both the provenance inventory and the photos table, so another
// test copy may need these numbers changed.
constexpr size_t kEntries = 94;
constexpr size_t kDeleted = 1;
constexpr size_t kPhotographs = 97;

const char* kNotExactlyOne = "Expected exactly one guarded disposable desktop preview in Temp.";
const char* kUnsafeLocation = "Refusing an unsafe snapshot location.";
const char* kIncomplete = "Incomplete or unguarded disposable snapshot.";
const char* kInventory = "Unexpected photo provenance inventory.";
const char* kUnreviewed = "Unreviewed or duplicate photo provenance.";
const char* kDatabase = "Disposable database validation failed.";
const char* kCounts = "Unexpected disposable library counts.";
const char* kUnsafePhoto = "Missing or unsafe disposable photo.";

bool startsWith(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

// The first column of a pragma that must answer with exactly one row.
SqlValue singleRow(SQLite::Database& db, const char* pragma) {
  SQLite::Statement query(db, pragma);
  need(query.executeStep(), "No element");
  SqlRow row = SqlRow::read(query);
  // A damaged database can answer integrity_check with several rows, so a second row is refused
  // here before load compares any value.
  need(!query.executeStep(), "Too many elements");
  return row.size() > 0 ? row.value(0) : SqlValue{};
}

}  // namespace

const std::vector<Photo>& TestSnapshotData::photographsOf(const std::string& entryId) const {
  // Static, so the reference returned for an unknown id stays valid after the call. For a known id
  // the reference points into the map and lasts only as long as this object's data.
  static const std::vector<Photo> none;
  auto found = photographsByEntry.find(entryId);
  return found == photographsByEntry.end() ? none : found->second;
}

fs::path TestSnapshotData::findTestCopy() {
  std::vector<fs::path> found;
  std::error_code error;
  // The error_code forms do not throw; a failed step ends the loop and leaves its code in error,
  // which is reported below. Without that check a half-read folder could pass for one with a
  // single copy.
  for (fs::directory_iterator it(platform::systemTemporaryFolder(), error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& candidate = it->path();
    // Kept apart from error: a candidate that cannot be examined counts as no match and does not
    // end the search.
    std::error_code ignored;
    if (!startsWith(candidate.filename().string(), folderPrefix)) continue;
    if (!fs::is_directory(candidate, ignored) || !fs::is_regular_file(candidate / markerName, ignored)) continue;
    found.push_back(candidate);
  }
  if (error)
    throw FileSystemError("Cannot list the temporary folder.", platform::systemTemporaryFolder().string(),
                          error.value());
  needFormat(found.size() == 1, kNotExactlyOne);
  return found.front();
}

TestSnapshotData TestSnapshotData::load(const fs::path& folder) {
  const fs::path temp = platform::absoluteNormal(platform::systemTemporaryFolder());
  const fs::path dir = platform::absoluteNormal(folder);
  // The parent must be the temporary folder itself, so a copy nested one level deeper is refused
  // even with the right name.
  needFormat(dir.parent_path() == temp && startsWith(dir.filename().string(), folderPrefix) &&
                 kindOf(dir) == EntryKind::directory,
             kUnsafeLocation);

  // Kinds are read without following links, in the order the refusal names them.
  const fs::path provenance = dir / "original_photo_metadata.json";
  const fs::path database = dir / "plants.sqlite";
  const fs::path photos = dir / "photos";
  std::optional<std::string> marker = platform::readMarker(dir / markerName);
  needFormat(marker && marker->find(markerSentence) != std::string::npos, kIncomplete);
  needFormat(kindOf(database) == EntryKind::file, kIncomplete);
  needFormat(kindOf(provenance) == EntryKind::file, kIncomplete);
  needFormat(kindOf(photos) == EntryKind::directory, kIncomplete);
  std::optional<uint64_t> provenanceSize = platform::regularFileSize(provenance);
  // No size at all is refused like too large a one; a file of exactly maxProvenanceBytes still
  // passes.
  needFormat(provenanceSize && *provenanceSize <= maxProvenanceBytes, kIncomplete);

  // Bounded again while reading: the file may have grown since it was measured.
  Json inventory = parseJson(platform::readFile(provenance, maxProvenanceBytes));
  needFormat(inventory.is_array() && inventory.size() == kPhotographs, kInventory);
  std::set<std::string> provenanceIds;
  for (const Json& item : inventory) {
    needFormat(item.is_object(), kUnreviewed);
    auto id = item.find("id");
    auto reviewed = item.find("attribution_review_required");
    needFormat(id != item.end() && id->is_string(), kUnreviewed);
    needFormat(reviewed != item.end() && reviewed->is_boolean() && reviewed->get<bool>(), kUnreviewed);
    // Insert reports false for an id seen before. With the size check above, this leaves exactly
    // 97 distinct ids, which the count check after the database relies on.
    needFormat(provenanceIds.insert(id->get<std::string>()).second, kUnreviewed);
  }

  TestSnapshotData data;
  std::vector<Photo> photographs;
  {
    // Read-only and never following a final link; closed when this scope ends, also on failure.
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY | SQLite::OPEN_PRIVATECACHE | SQLite::OPEN_NOFOLLOW);
    SqlValue version = singleRow(db, "PRAGMA user_version");
    SqlValue integrity = singleRow(db, "PRAGMA integrity_check");
    bool foreignKeysHold = !SQLite::Statement(db, "PRAGMA foreign_key_check").executeStep();
    needFormat(version == SqlValue{int64_t{2}} && integrity == SqlValue{std::string("ok")} && foreignKeysHold,
               kDatabase);

    SQLite::Statement plants(db, "SELECT * FROM plants ORDER BY latin COLLATE NOCASE");
    while (plants.executeStep()) data.entries.push_back(Plant::fromRow(SqlRow::read(plants)));
    SQLite::Statement photoRows(db, "SELECT * FROM photos");
    while (photoRows.executeStep()) photographs.push_back(Photo::fromRow(SqlRow::read(photoRows)));
  }

  std::set<std::string> entryIds;
  size_t deleted = 0;
  for (const Plant& entry : data.entries) {
    entryIds.insert(entry.id);
    if (entry.deleted) ++deleted;
  }
  std::set<std::string> photoIds;
  bool allProvenanced = true;
  for (const Photo& photo : photographs) {
    photoIds.insert(photo.id());
    allProvenanced = allProvenanced && provenanceIds.contains(photo.id());
  }
  // Looking from photographs to provenance is enough: 97 distinct photo ids, all found among 97
  // distinct provenance ids, leave no provenance record without its photograph.
  needFormat(data.entries.size() == kEntries && deleted == kDeleted && photographs.size() == kPhotographs &&
                 photoIds.size() == kPhotographs && allProvenanced,
             kCounts);

  // Sixty-four lowercase hex digits leave no room for a slash or a dot, so the name joined to the
  // photos folder cannot lead out of it.
  static const std::regex fileName("^[a-f0-9]{64}$");
  for (Photo& photo : photographs) {
    needFormat(entryIds.contains(photo.plant_id()) && std::regex_match(photo.file_name(), fileName) &&
                   kindOf(photos / photo.file_name()) == EntryKind::file,
               kUnsafePhoto);
    // Has to follow the checks, since it empties photo. The key can still be read from photo here,
    // because std::move only casts and the contents move inside push_back.
    data.photographsByEntry[photo.plant_id()].push_back(std::move(photo));
  }
  data.photoFolder = photos;
  return data;
}

}  // namespace hvl
