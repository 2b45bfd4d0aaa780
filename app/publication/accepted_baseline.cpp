/*
 * Writes, finds and restores accepted baselines: JSON records of cursor, evidence, fingerprint and
 * snapshot, kept beside the library folder. A write goes to a temporary file with a random name,
 * is read back and compared, and is then moved to a final name without replacing anything. A read
 * gathers the files that match a cursor and its evidence, and gives out a snapshot only when they
 * agree. The recovery check takes cursor and evidence from the library's database and, when no
 * file matches, rebuilds one from a staged manifest through the same writer.
 */
#include "app/publication/accepted_baseline.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/core/storage.h"
#include "app/core/type_error.h"
#include "app/platform/fault.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/platform/stepwise_file.h"
#include "app/platform/token.h"
#include "app/sync/generation_activation.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

// A new file written in two halves with a fault point between them, flushed
// with its folder. A failure leaves what was written: the temporary name is
// evidence, never deleted.
void writeTemporary(const fs::path& path, std::string_view bytes) {
  platform::StepwiseFile out(path);
  faultPoint("baseline.pending_empty");
  // The split only serves the fault point between the halves: 5 bytes go out as 2 and 3. For a
  // single byte the first half is empty and writes nothing.
  out.write(bytes.substr(0, bytes.size() / 2));
  faultPoint("baseline.pending_partial");
  out.write(bytes.substr(bytes.size() / 2));
  out.flushAndClose();
}

// Takes the list by value so that the records, which carry whole snapshots, can be moved out of
// it.
std::vector<AcceptedBaselineFile> asFiles(std::vector<BaselineFile> found) {
  std::vector<AcceptedBaselineFile> files;
  files.reserve(found.size());
  for (BaselineFile& file : found) files.push_back(AcceptedBaselineFile{file.path, std::move(file.record)});
  return files;
}

// The fingerprint the files share, or none, judged by the same rule as the generation activation.
// The records are copied for this because the caller goes on using its own.
std::optional<std::string> agreement(const std::vector<AcceptedBaselineFile>& files) {
  std::vector<BaselineFile> found;
  for (const AcceptedBaselineFile& file : files) found.push_back(BaselineFile{file.path, file.record});
  return GenerationActivation::agreeingBaselineFingerprint(found);
}

// The answer for a library that was never synchronised: both lists are there, so a reader need not
// handle missing names.
Json emptySnapshot() {
  Json snapshot = Json::object();
  snapshot["plants"] = Json::array();
  snapshot["photos"] = Json::array();
  return snapshot;
}

// A snapshot refused with a Failure has no fingerprint, and none equals no real one, so the
// comparison in readBackHolds comes out false instead of throwing. Other exceptions pass through.
std::optional<std::string> fingerprintOrNone(const Json& snapshot) {
  try {
    return PublicationSnapshot::fileBackedSnapshotFingerprint(snapshot);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// The top level of a read-back record, decoded without building its
// snapshot: the values of `cursor`, `evidence` and `fingerprint` (the last of
// each counts, as in the whole-value reader) and whether `snapshot` is there.
struct RecordTop {
  // Answers none when the scan reports that the text is no object. A name that does not occur
  // leaves its field null, which then fails the caller's comparison with a number or a string.
  static std::optional<RecordTop> read(const std::string& text) {
    RecordTop top;
    const bool object = scanJsonTopLevel(text, [&](const std::string& name, Json value) {
      if (name == "cursor") top.cursor = std::move(value);
      if (name == "evidence") top.evidence = std::move(value);
      if (name == "fingerprint") top.fingerprint = std::move(value);
      // The value is dropped; only its presence matters here.
      if (name == "snapshot") top.snapshot = true;
    });
    if (!object) return std::nullopt;
    return top;
  }

  Json cursor;
  Json evidence;
  Json fingerprint;
  bool snapshot = false;
};

// The read-back of a record written as `written`: decoded, its cursor,
// evidence and fingerprint must be the record's and its snapshot must have
// that fingerprint. The written bytes, once they passed, are remembered by
// their digest, so the same bytes read again (the second file of an apply,
// its completion check) are not decoded again.
bool readBackHolds(const std::string& back, const std::string& written, int64_t cursor, const std::string& evidence,
                   const std::string& fingerprint) {
  if (back == written) {
    const PublicationSnapshot::BaselineTextTop expected{cursor, evidence, fingerprint, fingerprint};
    const std::string digest = sha256Hex(back);
    // Known bytes cost one hash and a comparison. The stored values are compared as well, so a
    // digest remembered with another cursor or evidence does not pass by itself.
    if (PublicationSnapshot::knownBaselineText(digest) == expected) return true;
    // The snapshot in these bytes is the text whose fingerprint was taken,
    // so only the top level is built.
    const std::optional<RecordTop> top = RecordTop::read(back);
    const bool holds = top && top->cursor == Json(cursor) && top->evidence == Json(evidence) &&
                       top->fingerprint == Json(fingerprint) && top->snapshot;
    if (holds) PublicationSnapshot::rememberBaselineText(digest, expected);
    return holds;
  }
  // Other bytes are not remembered: they may pass here with values the
  // completion check reads more strictly (a cursor of 1.0).
  try {
    const Json read = parseJson(back);
    // A missing name reads as null and matches none of the expected values. The fingerprint is
    // compared twice: as the record states it, and as computed anew from the snapshot that was
    // read.
    return read.is_object() && read.value("cursor", Json()) == Json(cursor) &&
           read.value("evidence", Json()) == Json(evidence) && read.value("fingerprint", Json()) == Json(fingerprint) &&
           read.contains("snapshot") && fingerprintOrNone(read["snapshot"]) == fingerprint;
  } catch (const FormatError&) {
    // Text that the parser refuses is a failed read-back, so the caller answers with its own
    // refusal.
    return false;
  }
}

// Row 1 of the store's x13_sync_state must stand at the cursor; answers its
// evidence.
std::string acceptedStateEvidence(PlantStorage& storage, int64_t cursor) {
  // The query runs inside the storage's operation and hands out plain values only; the checks
  // throw after it has ended.
  const auto [rows, stored, evidence] = storage._operation([&] {
    SQLite::Statement query(storage.db(), "SELECT cursor, evidence_sha256 FROM x13_sync_state WHERE id=1");
    int count = 0;
    int64_t at = -1;
    std::string text;
    while (query.executeStep()) {
      ++count;
      at = query.getColumn(0).getInt64();
      text = query.getColumn(1).getString();
    }
    return std::tuple<int, int64_t, std::string>(count, at, text);
  });
  // The row count is checked first: without a row, `stored` would still hold its starting value of
  // -1.
  need(rows == 1, "Accepted persistent cursor differs.");
  need(stored == cursor, "Accepted persistent cursor differs.");
  return evidence;
}

// Asked before a table is queried where it may be missing, since preparing a statement on a
// missing table throws.
bool tableExists(SQLite::Database& db, const char* name) {
  SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  query.bind(1, name);
  return query.executeStep();
}

// Every plain snapshot.json below the verified stage folders of the workspace
// (links never followed) whose bytes hash to the manifest digest.
std::vector<fs::path> stagedSnapshotsOf(const fs::path& workspace, const std::string& manifest) {
  std::vector<fs::path> found;
  for (const std::string& name : platform::listNames(workspace)) {
    if (!text::startsWith(name, "TVN_X17_STAGE_X21B12_")) continue;
    const fs::path stage = workspace / name;
    if (platform::kindOf(stage) != EntryKind::directory) continue;
    std::error_code error;
    // With an error code the iterator does not throw but ends the loop. The check after the loop
    // then raises the error, because a stage listed in part must not pass for one with fewer
    // matches: rebuild counts on exactly one.
    for (auto it = fs::recursive_directory_iterator(stage, fs::directory_options::none, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const fs::path path = it->path();
      // The name and the kind are tested first, so only candidates are read and hashed.
      if (path.filename() != "snapshot.json" || platform::kindOf(path) != EntryKind::file) continue;
      if (sha256File(path) == manifest) found.push_back(path);
    }
    if (error) throw FileSystemError("Cannot list stage folder", stage.string(), error.value());
  }
  return found;
}

// The committed revision ledger: plant id -> server revision.
std::map<std::string, int64_t> revisionLedger(SQLite::Database& db) {
  std::set<std::string> columns;
  {
    SQLite::Statement info(db, "PRAGMA table_info(x13_server_revisions)");
    while (info.executeStep()) columns.insert(info.getColumn(1).getString());
  }
  need(columns.count("plant_id") && columns.count("server_revision"), "Recovery revision ledger schema differs.");
  std::map<std::string, int64_t> ledger;
  SQLite::Statement rows(
      db, "SELECT plant_id AS recovery_id, server_revision AS recovery_revision FROM x13_server_revisions");
  while (rows.executeStep()) {
    const SQLite::Column id = rows.getColumn(0);
    const SQLite::Column revision = rows.getColumn(1);
    // SQLite can store a value of another type than its column declares, so the type is checked on
    // each value. Otherwise a text revision would be converted to a number without notice.
    need(id.isText() && revision.isInteger(), "Recovery revision ledger is invalid.");
    // emplace reports false for an id already present, which refuses a plant listed twice.
    need(ledger.emplace(id.getString(), revision.getInt64()).second, "Recovery revision ledger is invalid.");
  }
  return ledger;
}

// The manifest's plant id -> revision, each entry naming exactly one of each.
std::map<std::string, int64_t> manifestRevisions(const Json& manifest) {
  const Json plants = manifest.value("plants", Json());
  need(plants.is_array(), "Recovered manifest revision identity differs.");
  std::map<std::string, int64_t> revisions;
  for (const Json& entry : plants) {
    need(entry.is_object(), "Recovered manifest revision identity differs.");
    // An entry may carry its values itself or in a nested `plant` object. Without one, an empty
    // object stands in and the lookups below find nothing in it.
    const Json inner = entry.contains("plant") && entry["plant"].is_object() ? entry["plant"] : Json::object();
    // The set folds repeats together: `id` and `plant_id` both "a" count as one id and pass, while
    // "a" and "b" count as two and are refused, as is an entry with none.
    std::set<std::string> ids;
    auto addId = [&](const Json& holder, const char* key) {
      if (holder.contains(key) && holder[key].is_string() && !holder[key].get<std::string>().empty())
        ids.insert(holder[key].get<std::string>());
    };
    addId(entry, "id");
    addId(entry, "plant_id");
    addId(inner, "id");
    // The same rule for revisions: 3 in the entry and 3 in its plant pass, 3 and 4 do not. Values
    // that are not integers are passed over.
    std::set<int64_t> numbers;
    auto addRevision = [&](const Json& holder, const char* key) {
      if (holder.contains(key) && holder[key].is_number_integer()) numbers.insert(holder[key].get<int64_t>());
    };
    addRevision(entry, "revision");
    addRevision(entry, "server_revision");
    addRevision(inner, "revision");
    addRevision(inner, "server_revision");
    need(ids.size() == 1 && numbers.size() == 1, "Recovered manifest revision identity differs.");
    // A second entry for a plant is refused even when it names the same revision.
    need(revisions.emplace(*ids.begin(), *numbers.begin()).second, "Duplicate recovered manifest revision.");
  }
  return revisions;
}

// Rebuilds the missing file of cursor C and evidence V from the completed
// evidence and the one staged manifest of its digest.
AcceptedBaselineFile rebuild(const fs::path& library, const fs::path& root, SQLite::Database& db, int64_t cursor,
                             const std::string& evidence) {
  const fs::path completed = root / std::string(kActivationCompletedName);
  need(platform::kindOf(completed) == EntryKind::file, "Completed recovery evidence unavailable.");
  const Json record = parseJson(platform::readFile(completed));
  if (!record.is_object()) throw TypeError("Completed recovery evidence is not a JSON object");
  // Both marks must hold before anything else in the record is used; a missing name reads as null
  // and is refused.
  need(record.value("production_authorized", Json()) == true &&
           record.value("format", Json()) == kActivationEvidenceFormat,
       "Committed baseline recovery identity differs.");
  static const std::regex digest("^[a-f0-9]{64}$");
  const Json manifestValue = record.value("manifest_sha256", Json());
  // Exactly 64 lowercase hexadecimal characters, because the value is compared as text with
  // digests computed below; an uppercase one is refused here.
  need(manifestValue.is_string() && std::regex_match(manifestValue.get<std::string>(), digest),
       "Committed manifest fingerprint invalid.");
  const std::string manifest = manifestValue.get<std::string>();

  const fs::path workspace = platform::absoluteNormal(library).parent_path();
  const std::vector<fs::path> found = stagedSnapshotsOf(workspace, manifest);
  // Two staged copies are refused just as none is, although their bytes share the digest.
  need(found.size() == 1, "Unique approved recovery snapshot unavailable.");
  const std::string bytes = platform::readFile(found.front());
  // The search hashed the file and this is a second read, so the bytes now held are hashed again.
  // Everything below works on them and does not return to the file.
  need(sha256Hex(bytes) == manifest, "Recovery snapshot changed during preparation.");
  const Json manifestJson = parseJson(bytes);
  if (!manifestJson.is_object()) throw TypeError("Recovery snapshot is not a JSON object");
  const Json latest = manifestJson.value("latest_event_id", Json());
  // The manifest must end at the very event the database stands at; an earlier or later one would
  // pair the library with a snapshot of another state.
  need(latest.is_number_integer() && latest.get<int64_t>() == cursor,
       "Recovery snapshot cursor differs from committed database.");
  const Json snapshot = StageReconciliation::snapshotFromVerifiedManifest(manifestJson, true);

  const std::map<std::string, int64_t> ledger = revisionLedger(db);
  const std::string hash = sha256Hex(bytes);
  // Three sources must name one manifest: the completed evidence, the staged bytes and the
  // synchronization state in the database.
  need(hash == manifest && hash == evidence, "Committed manifest evidence differs.");
  size_t bound = 0;
  {
    SQLite::Statement rows(db, "SELECT evidence_sha256 FROM x13_server_revisions");
    while (rows.executeStep()) {
      // Each revision row must have been recorded under this manifest; one row with another digest
      // refuses the whole recovery.
      need(rows.getColumn(0).isText() && rows.getColumn(0).getString() == hash,
           "Committed revision ledger manifest binding differs.");
      ++bound;
    }
  }
  // The ledger refused duplicates, so its size is the number of rows it read. Equal counts show
  // that both queries saw as many rows: 3 plants need 3 bound rows.
  need(bound == ledger.size(), "Committed revision ledger manifest binding differs.");
  // The maps must be equal as a whole, so a plant that only one side knows is refused as well as a
  // differing revision.
  need(manifestRevisions(manifestJson) == ledger, "Approved snapshot and committed revisions differ.");

  // Nothing has been written up to here. The ordinary writer is used, so the rebuilt file gets the
  // same read-back and a new name of its own.
  const fs::path written =
      writeAcceptedBaseline(library, cursor, hash, snapshot,
                            BaselineWriteRefusals{"Recovered synchronization baseline differs.",
                                                  "Recovered baseline destination already exists."});
  // The record is parsed from the published file and not taken from memory, so the caller's
  // agreement check judges what is on disk.
  return AcceptedBaselineFile{written, parseJson(platform::readFile(written))};
}

}  // namespace

// writeAcceptedBaseline builds the start of its file names from the same two parts; change both
// together.
std::string acceptedBaselinePrefix(const fs::path& library) {
  return platform::absoluteNormal(library).filename().string() + std::string(kAcceptedBaselineInfix);
}

// The record as a JSON value. acceptedBaselineText writes the same four names as text, so a change
// of fields belongs in both.
Json acceptedBaselineRecord(int64_t cursor, const std::string& evidence, const Json& snapshot) {
  Json record = Json::object();
  record["cursor"] = cursor;
  record["evidence"] = evidence;
  record["fingerprint"] = PublicationSnapshot::fileBackedSnapshotFingerprint(snapshot);
  record["snapshot"] = snapshot;
  return record;
}

// Writes the snapshot out once and takes the fingerprint with that text at hand. Records for it
// can then be put together without walking the whole tree again.
BaselineSnapshot::BaselineSnapshot(const Json& snapshot) {
  try {
    text = jsonText(snapshot);
  } catch (...) {
    // Refused as the record's own writing would be: after its fingerprint.
    PublicationSnapshot::fileBackedSnapshotFingerprint(snapshot);
    // Reached only when the fingerprint raised nothing itself; the error from jsonText then goes
    // on.
    throw;
  }
  fingerprint = PublicationSnapshot::fileBackedSnapshotFingerprint(snapshot, text);
}

std::string acceptedBaselineText(int64_t cursor, const std::string& evidence, const BaselineSnapshot& snapshot) {
  std::string text;
  // The names, punctuation and quotes take 54 characters, which leaves 10 of the 64 for the
  // cursor's digits. A longer cursor or escaped characters only make the string grow.
  text.reserve(snapshot.text.size() + evidence.size() + snapshot.fingerprint.size() + 64);
  text += "{\"cursor\":" + std::to_string(cursor) + ",\"evidence\":";
  appendJsonString(text, evidence);
  text += ",\"fingerprint\":";
  appendJsonString(text, snapshot.fingerprint);
  text += ",\"snapshot\":";
  // Pasted in as it is, without parsing. readBackHolds relies on this: equal bytes hold the very
  // text whose fingerprint was taken.
  text += snapshot.text;
  text += '}';
  return text;
}

// Joined in the same way, but it names the manifest digest and carries no fingerprint, so it
// cannot stand in for a baseline record.
std::string acceptedRecordText(int64_t cursor, const std::string& manifestSha256, const BaselineSnapshot& snapshot) {
  std::string text;
  text.reserve(snapshot.text.size() + manifestSha256.size() + 64);
  text += "{\"cursor\":" + std::to_string(cursor) + ",\"manifest_sha256\":";
  appendJsonString(text, manifestSha256);
  text += ",\"snapshot\":";
  text += snapshot.text;
  text += '}';
  return text;
}

// Prepares the snapshot for this one write. A caller that needs several records of one snapshot
// saves work by building the BaselineSnapshot itself.
fs::path writeAcceptedBaseline(const fs::path& library, int64_t cursor, const std::string& evidence,
                               const Json& snapshot, const BaselineWriteRefusals& refusals) {
  return writeAcceptedBaseline(library, cursor, evidence, BaselineSnapshot(snapshot), refusals);
}

fs::path writeAcceptedBaseline(const fs::path& library, int64_t cursor, const std::string& evidence,
                               const BaselineSnapshot& snapshot, const BaselineWriteRefusals& refusals) {
  const fs::path lib = platform::absoluteNormal(library);
  // For a library folder `lib` at cursor 7 the name is `lib`, the infix, `7_`, a token and
  // `.json`. The token lets several baselines of one cursor lie side by side.
  const fs::path finalPath = lib.parent_path() / (lib.filename().string() + std::string(kAcceptedBaselineInfix) +
                                                  std::to_string(cursor) + "_" + newToken() + ".json");
  const std::string written = acceptedBaselineText(cursor, evidence, snapshot);
  // In the same folder as the final name, so publishing is a move within one folder.
  const fs::path temporary = lib.parent_path() / (std::string(kPendingBaselinePrefix) + newToken() + ".json");
  writeTemporary(temporary, written);
  faultPoint("baseline.pending_written");

  // Checked from the file before it gets its final name. When this refuses, the temporary file
  // stays where it is and nothing is published.
  need(readBackHolds(platform::readFile(temporary), written, cursor, evidence, snapshot.fingerprint),
       refusals.verification);
  // This check refuses early; the move refuses as well, which covers a name that appears between
  // the two steps.
  need(platform::isAbsent(finalPath), refusals.destination);
  try {
    platform::moveNoReplace(temporary, finalPath);
  } catch (const FileSystemError& e) {
    // A name taken in the meantime gets the same refusal as one found by the check. Other errors
    // keep their own type and text.
    if (e.osError() == EEXIST) throw StateError(refusals.destination);
    throw;
  }
  faultPoint("baseline.published");
  return finalPath;
}

// Runs the read-back check on the text alone, with no file involved. The result is dropped on
// purpose: what counts is that bytes which pass are remembered, so a later write with the same
// cursor, evidence and snapshot needs only a hash to check its read-back.
void decodeAcceptedBaselineAhead(int64_t cursor, const std::string& evidence, const BaselineSnapshot& snapshot) {
  const std::string text = acceptedBaselineText(cursor, evidence, snapshot);
  readBackHolds(text, text, cursor, evidence, snapshot.fingerprint);
}

fs::path persistAcceptedBaseline(PlantStorage& storage, const Json& snapshot, int64_t cursor) {
  // The evidence comes from the database and not from the caller, and a store that stands at
  // another cursor is refused before any file is created.
  const std::string evidence = acceptedStateEvidence(storage, cursor);
  return writeAcceptedBaseline(storage.root(), cursor, evidence, snapshot);
}

fs::path persistAcceptedBaseline(PlantStorage& storage, const BaselineSnapshot& snapshot, int64_t cursor) {
  // Same order as above, for a snapshot already prepared.
  const std::string evidence = acceptedStateEvidence(storage, cursor);
  return writeAcceptedBaseline(storage.root(), cursor, evidence, snapshot);
}

std::vector<AcceptedBaselineFile> matchingAcceptedBaselines(const fs::path& library, int64_t cursor,
                                                            const std::string& evidence) {
  return asFiles(GenerationActivation::acceptedBaselineFiles(library, cursor, evidence));
}

Json agreeingAcceptedSnapshot(const std::vector<AcceptedBaselineFile>& files, const std::string& disagreement) {
  // No file at all is refused with the same text as files that disagree; a caller who wants to
  // tell them apart checks for an empty list first.
  need(!files.empty() && agreement(files).has_value(), disagreement);
  // Once the files agree any of them would do, so the first is taken.
  return files.front().record["snapshot"];
}

Json acceptedSnapshotForCursor(const fs::path& library, int64_t cursor, const std::string& evidence) {
  const std::vector<AcceptedBaselineFile> files = matchingAcceptedBaselines(library, cursor, evidence);
  // Tested here so that a missing baseline gets a message of its own instead of the one for
  // disagreement.
  need(!files.empty(), "No accepted baseline matches the persistent library cursor.");
  return agreeingAcceptedSnapshot(files, "Persistent synchronization baseline differs.");
}

Json checkRecoveredBaseline(const fs::path& library, const fs::path& transactionRoot) {
  // Opened for reading only, so a missing database is an error and is not created. The connection
  // stays open until the end because rebuild reads the revision ledger through it.
  SQLite::Database db((library / "plants.sqlite").string(),
                      SQLite::OPEN_READONLY | SQLite::OPEN_PRIVATECACHE | SQLite::OPEN_NOFOLLOW);
  int rows = 0;
  bool integer = false;
  int64_t cursor = 0;
  std::string evidence;
  if (tableExists(db, "x13_sync_state")) {
    SQLite::Statement query(db, "SELECT cursor, evidence_sha256 FROM x13_sync_state WHERE id=1");
    while (query.executeStep()) {
      ++rows;
      // The stored type is noted apart from the value, since getInt64 would turn the text "12"
      // into 12.
      integer = query.getColumn(0).isInteger();
      cursor = query.getColumn(0).getInt64();
      evidence = query.getColumn(1).isText() ? query.getColumn(1).getString() : std::string();
    }
  }
  need(rows == 1, "Recovered synchronization state is unavailable.");
  // A library that was never synchronised (an import) stands at cursor 0
  // without revisions and has no accepted baseline to check.
  if (integer && cursor == 0 && tableExists(db, "x13_server_revisions") &&
      db.execAndGet("SELECT COUNT(*) FROM x13_server_revisions").getInt64() == 0)
    return emptySnapshot();
  // Also refuses a cursor of 0 when the library has revisions or lacks the revision table, along
  // with negative and non-integer ones.
  need(integer && cursor >= 1, "Recovered synchronization cursor differs.");
  std::vector<AcceptedBaselineFile> files = matchingAcceptedBaselines(library, cursor, evidence);
  // Rebuilt only when no file matches; existing files that disagree are not repaired but refused
  // below. The rebuilt record passes through the same agreement check as found ones.
  if (files.empty()) files.push_back(rebuild(library, transactionRoot, db, cursor, evidence));
  return agreeingAcceptedSnapshot(files, "Recovered persistent baseline fingerprint differs.");
}

fs::path archiveRecoveredTransaction(const fs::path& transactionRoot) {
  const fs::path archive = GenerationActivation::archivePath(transactionRoot);
  need(platform::isAbsent(archive), "Recovered transaction archive already exists.");
  // A name taken after the check makes the move fail with its own error and not with the refusal
  // above.
  platform::moveNoReplace(transactionRoot, archive);
  return archive;
}

}  // namespace hvl
