/*
 * Replaces the live library folder with a prepared candidate through renames that a restart can
 * resolve to one side. prepare fingerprints both libraries, writes the journal, copies the
 * candidate to next and publishes prepared.flag last; activate moves the library to previous and
 * next into its place, then publishes committed.flag. Both flags hold the journal's digest, so
 * they vouch for that journal alone. inspectReadOnly derives the standing side from which folders
 * exist and what they hash to, and recoverDisposable moves an uncommitted swap back to the
 * baseline. All of them compare folders by the fingerprint from _validateLibrary.
 */
#include "app/sync/generation_swap.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <set>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/stepwise_file.h"
#include "app/sync/generation_digests.h"
#include "edition_constants.h"

namespace hvl {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

constexpr const char* kDatabase = "plants.sqlite";
constexpr const char* kPhotos = "photos";
// The most page cache a database check takes.
constexpr int64_t kCheckCacheKiB = 128 * 1024;

// Receives the digest at the end of a streamed hash; empty until then.
class StreamingDigestSink {
 public:
  void add(std::string digest) { _digest = std::move(digest); }
  const std::string& digest() const { return _digest; }

 private:
  std::string _digest;
};

struct HashedFile {
  uint64_t bytes = 0;
  std::string sha256;
};

bool absent(const fs::path& path) { return HvlProductionStorage::isPathAbsent(path); }

// The names a generation folder must hold, no more and no fewer. _validateLibrary compares the
// whole listing with this set, so a stray file or a SQLite sidecar beside the database is refused.
// A new entry here also needs the count of four changed there and a line of its own in the
// fingerprint.
const std::set<std::string>& generationEntries() {
  static const std::set<std::string> names{kDatabase, kPhotos, std::string(GenerationSwap::generationMarkerName),
                                           std::string(HvlProductionStorage::libraryMarkerName)};
  return names;
}

// A photographs row names one file directly inside photos/.
bool safeReference(const SQLite::Column& column) {
  if (!column.isText()) return false;
  const std::string name = column.getString();
  if (name.empty() || name == "." || name == "..") return false;
  // The backslash is refused explicitly because on POSIX systems it is an ordinary filename
  // character, which the filename comparison below would let through.
  if (name.find_first_of("/\\:") != std::string::npos) return false;
  return fs::path(name).filename().string() == name;
}

// Letters and digits of ASCII, '_', '.' and '-'.
bool inventoryCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

bool safeInventoryName(const std::string& name) {
  // A damaged database may name anything: the length is checked before the characters.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (!std::all_of(name.begin(), name.end(), inventoryCharacter)) return false;
  return name.back() != '.' && name.back() != ' ';
}

// The photograph names the database references, after its integrity,
// schema and reference checks, on a connection of its own.
std::vector<std::string> checkedReferences(SQLite::Database& db, int64_t databaseBytes) {
  // Room for every page, up to a bound, so that the checks after the
  // integrity check find the pages it read instead of reading them again.
  const int64_t cacheKiB = std::min<int64_t>(databaseBytes / 1024 + 64, kCheckCacheKiB);
  // A negative cache_size is a size in KiB rather than a number of pages. A database of 10 MiB
  // gets 10240 + 64 = 10304 KiB, and one of 200 MiB is held to 131072 KiB.
  db.exec("PRAGMA cache_size=-" + std::to_string(cacheKiB));
  bool intact = false;
  {
    SQLite::Statement check(db, "PRAGMA integrity_check");
    // SQLite answers a sound database with the single row "ok" and a damaged one with rows
    // describing the problems, so the text must match and no second row may follow.
    intact = check.executeStep() && check.getColumn(0).isText() && check.getColumn(0).getString() == "ok" &&
             !check.executeStep();
  }
  if (intact) {
    SQLite::Statement check(db, "PRAGMA foreign_key_check");
    // Each violation is a row of its own, so an empty result is the pass.
    intact = !check.executeStep();
  }
  need(intact, "SQLite integrity failed.");
  {
    // The count is not used. A database without a plants table makes this statement throw, and the
    // callers turn that into a StateError.
    SQLite::Statement count(db, "SELECT COUNT(*) FROM plants");
    count.executeStep();
  }
  {
    SQLite::Statement version(db, "PRAGMA user_version");
    need(version.executeStep() && version.getColumn(0).getInt64() == PlantStorage::kSchemaVersion,
         "Application schema version differs.");
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  SQLite::Statement photos(db, "SELECT file_name FROM photos");
  while (photos.executeStep()) {
    const SQLite::Column column = photos.getColumn(0);
    // The type and name are checked before the insert, which answers false for a name already
    // seen. Two rows naming the same file are therefore refused; the comparison is exact, with
    // case.
    need(safeReference(column) && seen.insert(column.getString()).second, "Unsafe or duplicated photograph reference.");
    names.push_back(column.getString());
  }
  return names;
}

// The same for the database file; the connection is closed when this returns.
std::vector<std::string> checkedReferences(const fs::path& database) {
  try {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY | SQLite::OPEN_PRIVATECACHE | SQLite::OPEN_NOFOLLOW);
    // The size only sets the page cache. If it cannot be had, zero leaves the minimum of 64 KiB
    // and the checks still run.
    return checkedReferences(db, int64_t(platform::regularFileSize(database).value_or(0)));
  } catch (const SQLite::Exception& e) {
    throw StateError(std::string("Invalid fixture SQLite database: ") + e.what());
  }
}

// The streamed digest with the length it was taken at; `guarded` when the
// caller has just found the file plain and resolving to itself.
HashedFile hashStable(const fs::path& file, bool guarded = false) {
  const std::optional<uint64_t> length = platform::regularFileSize(file);
  need(length.has_value(), "Required plain file missing or linked.");
  StreamingDigestSink sink;
  const GenerationDigests::Hashed hashed = guarded ? GenerationDigests::ofGuarded(file) : GenerationDigests::of(file);
  sink.add(hashed.sha256);
  // The length before, the bytes hashed and the length after must all agree. A file that grew,
  // shrank or vanished meanwhile fails, since an empty second length differs from the first.
  need(hashed.bytes == *length && platform::regularFileSize(file) == length,
       "Generation file changed during incremental hashing.");
  return {*length, sink.digest()};
}

}  // namespace

std::string_view recoveryResultText(SwapRecoveryResult result) {
  return result == SwapRecoveryResult::candidate ? "R19RecoveryResult.candidate" : "R19RecoveryResult.baseline";
}

std::ostream& operator<<(std::ostream& out, SwapRecoveryResult result) { return out << recoveryResultText(result); }

// Stores the paths without looking at them. The operations begin with _guard, directly or through
// inspectReadOnly, before they change anything.
GenerationSwap::GenerationSwap(fs::path transactionRoot, fs::path library)
    : _root(std::move(transactionRoot)), _library(std::move(library)) {}

fs::path GenerationSwap::_tx() const { return _root / "R19_Transaction"; }
fs::path GenerationSwap::_journal() const { return _tx() / "journal.json"; }
fs::path GenerationSwap::_prepared() const { return _tx() / "prepared.flag"; }
fs::path GenerationSwap::_committed() const { return _tx() / "committed.flag"; }
fs::path GenerationSwap::_next() const { return _tx() / "next"; }
fs::path GenerationSwap::_previous() const { return _tx() / "previous"; }
fs::path GenerationSwap::_uncommitted() const { return _tx() / "uncommitted"; }
fs::path GenerationSwap::_candidate() const { return _root / "candidate"; }

// ---- small guards ----

void GenerationSwap::_expectFile(const fs::path& file) {
  need(platform::kindOf(file) == EntryKind::file, "Required plain file missing or linked.");
}

void GenerationSwap::_expectDir(const fs::path& dir) {
  need(platform::kindOf(dir) == EntryKind::directory, "Required plain directory missing or linked.");
}

fs::path GenerationSwap::_writing(const fs::path& file) {
  fs::path temp = file;
  temp += std::string(writingSuffix);
  return temp;
}

// Written under a temporary name in the same folder and renamed into place,
// so a crash leaves the final name absent or whole. The temporary file takes
// two writes with a fault point between them, so the crash table can meet
// the torn one a power loss would leave.
void GenerationSwap::_newFile(const fs::path& file, std::string_view text, std::string_view faultName) {
  const fs::path temp = _writing(file);
  // A leftover temporary file blocks the write just as a published record does; recoverDisposable
  // clears such leftovers through _removeUnpublished.
  need(absent(file) && absent(temp), "Refusing to overwrite evidence.");
  std::optional<platform::StepwiseFile> out;
  try {
    out.emplace(temp);
  } catch (const FileSystemError& e) {
    // The name may be created by someone else between the check above and this open, so EEXIST
    // gets the same error as that check.
    if (e.osError() == EEXIST) throw StateError("Refusing to overwrite evidence.");
    throw;
  }
  // The second write takes the odd byte: 65 bytes go out as 32 and then 33.
  const size_t half = text.size() / 2;
  out->write(text.substr(0, half));
  faultPoint(std::string(faultName) + "_partial");
  out->write(text.substr(half));
  out->flushAndClose();
  faultPoint(std::string(faultName) + "_written");
  // The limit is one byte above the expected length, so a file with extra bytes at its end cannot
  // pass as equal. This happens before the rename, so a record that reads back wrongly never gets
  // its final name.
  need(platform::readFile(temp, text.size() + 1) == text, "Transaction record did not read back.");
  try {
    platform::moveNoReplace(temp, file);
  } catch (const FileSystemError& e) {
    if (e.osError() == EEXIST) throw StateError("Refusing to overwrite evidence.");
    throw;
  }
  faultPoint(faultName);
}

// A temporary record whose final name never appeared is what a crash inside
// _newFile leaves; its content vouches for nothing, so it goes.
void GenerationSwap::_removeUnpublished() const {
  bool removed = false;
  for (const fs::path& file : {_journal(), _prepared(), _committed()}) {
    const fs::path temp = _writing(file);
    if (absent(temp)) continue;
    // Publishing is a rename, so a crash in _newFile cannot leave the temporary and the final name
    // together. Finding both, or a link or folder under the temporary name, stops recovery before
    // this file is deleted.
    need(absent(file) && platform::kindOf(temp) == EntryKind::file, "Linked or wrongly typed transaction artifact.");
    if (::unlink(temp.c_str()) != 0) throw FileSystemError("Cannot delete file", temp.string(), errno);
    removed = true;
  }
  // The removals are flushed before recovery moves any folder; the flush is skipped when nothing
  // was removed.
  if (removed) platform::flushDirectory(_tx());
  faultPoint("swap.unpublished_removed");
}

std::string GenerationSwap::_digest(const fs::path& file) {
  _expectFile(file);
  return hashStable(file).sha256;
}

// Confirms the library path and the transaction root first, then that the root carries its marker.
// The marker text is trimmed before the comparison, so a final newline does not matter.
void GenerationSwap::_guard() const {
  HvlProductionStorage::requireActiveLibraryPath(_library);
  HvlProductionStorage::requireTransactionRoot(_root);
  const fs::path marker = _root / std::string(markerName);
  _expectFile(marker);
  const std::string text = platform::readFile(marker);
  need(text::trim(text) == markerValue, "Production activation transaction marker invalid.");
}

// ---- generations ----

std::string GenerationSwap::_validateLibrary(const fs::path& generation) const {
  // The folder's shape is checked first, then the database, then the photographs, and the lines
  // are hashed last, so a fingerprint is returned only for a folder that passed every check. It
  // covers names, lengths and digests, which is how prepare, activate and recovery tell the
  // baseline from the candidate.
  HvlProductionStorage::requireGeneration(generation, _root);
  _expectDir(generation);
  const std::vector<std::string> names = platform::listNames(generation);
  need(std::set<std::string>(names.begin(), names.end()) == generationEntries() && names.size() == 4,
       "Unexpected library generation inventory.");
  need(platform::resolvesToItself(generation), "Linked application library.");

  const fs::path marker = generation / std::string(generationMarkerName);
  _expectFile(marker);
  const std::optional<uint64_t> markerSize = platform::regularFileSize(marker);
  // The size is bounded before the read, so a large file under the marker's name is refused
  // without being loaded.
  need(markerSize && *markerSize <= 1024 && text::trim(platform::readFile(marker, 1024)) == generationMarkerValue,
       "Application library marker differs.");

  const fs::path database = generation / kDatabase;
  const fs::path photos = generation / kPhotos;
  _expectFile(database);
  _expectDir(photos);
  std::vector<std::string> files = platform::listNames(photos);
  // The fingerprint takes the photographs in this order, so it must not depend on how the folder
  // happens to be listed.
  std::sort(files.begin(), files.end());
  // Every digest the fingerprint takes, the database's first, is read on a
  // few threads before the checks meet them in order.
  std::vector<fs::path> hashed{database, marker, generation / std::string(HvlProductionStorage::libraryMarkerName)};
  for (const std::string& name : files) hashed.push_back(photos / name);
  GenerationDigests::readAhead(hashed);
  const std::vector<std::string> references =
      GenerationDigests::checkedDatabase(database, [&] { return checkedReferences(database); });

  std::set<std::string> listed;
  for (const std::string& name : files) {
    const fs::path file = photos / name;
    need(platform::kindOf(file) == EntryKind::file && safeInventoryName(name) && listed.insert(name).second &&
             platform::resolvesToItself(file),
         "Unsafe photograph inventory.");
  }
  // The rule runs one way: a database row without its file fails, while a file without a row is
  // accepted and enters the fingerprint below.
  for (const std::string& name : references) need(listed.count(name) == 1, "Photograph inventory mismatch.");

  std::string lines;
  auto line = [&](const std::string& name, const fs::path& file, bool guarded = false) {
    const HashedFile hashed = hashStable(file, guarded);
    if (!lines.empty()) lines += '\n';
    // A line reads name:length:digest, for example photos/a.jpg:10: and then the digest, and lines
    // are joined by a newline with none at the end. The photograph names passed safeInventoryName,
    // which admits neither a colon nor a newline, so a name cannot imitate another field or line.
    lines += name + ":" + std::to_string(hashed.bytes) + ":" + hashed.sha256;
  };
  line(kDatabase, database);
  line(std::string(generationMarkerName), marker);
  line(std::string(HvlProductionStorage::libraryMarkerName),
       generation / std::string(HvlProductionStorage::libraryMarkerName));
  // The photographs passed the plain-file and resolution checks just above.
  for (const std::string& name : files) line("photos/" + name, photos / name, true);
  return sha256Hex(lines);
}

void GenerationSwap::_copyLibrary(const fs::path& source, const fs::path& destination) const {
  need(absent(destination), "Destination exists; no overwrite.");
  // Kept as the reference for both sides. After the copy, source and destination must each still
  // give this value, so a source that changed while it was being copied fails as well.
  const std::string expected = _validateLibrary(source);
  platform::createDirectory(destination);
  faultPoint("swap.next_created");
  std::vector<fs::path> copies;
  // A source whose digest was taken on trust is checked by the read that copies it.
  auto copy = [&](const std::vector<std::pair<fs::path, fs::path>>& pairs) {
    GenerationDigests::copyFiles(pairs, "swap.next_file_copied");
    for (const auto& pair : pairs) copies.push_back(pair.second);
  };
  copy({{source / std::string(generationMarkerName), destination / std::string(generationMarkerName)}});
  HvlProductionStorage::copyGenerationIdentity(destination, source, _root);
  platform::createDirectory(destination / kPhotos);
  // The database first, then the photographs, together: the largest file
  // starts first and the others share the threads beside it.
  std::vector<std::pair<fs::path, fs::path>> files{{source / kDatabase, destination / kDatabase}};
  for (const std::string& name : platform::listNames(source / kPhotos)) {
    need(platform::kindOf(source / kPhotos / name) == EntryKind::file, "Unsafe input.");
    files.emplace_back(source / kPhotos / name, destination / kPhotos / name);
  }
  copy(files);
  // Made durable before prepared.flag vouches for the copy and its source
  // (whose flush the activation leaves to this one, so both share it).
  std::vector<fs::path> durable = copies;
  // Each copy leads back to its source by its path below the destination: next/photos/a.jpg gives
  // photos/a.jpg, and with the candidate as source that is candidate/photos/a.jpg.
  for (const fs::path& copy : copies) durable.push_back(source / copy.lexically_relative(destination));
  // The library marker is handled by copyGenerationIdentity and is not among the copies, so the
  // loop above does not reach its source.
  durable.push_back(source / std::string(HvlProductionStorage::libraryMarkerName));
  platform::flushFiles(durable);
  // Flushing a file does not by itself make its name in the folder durable, so the folders follow
  // the files, the inner one before the one that holds it.
  for (const fs::path& folder : {source / kPhotos, source, destination / kPhotos, destination})
    platform::flushDirectory(folder);
  // Settled, the copy is read once for this check and for activate's.
  GenerationDigests::awaitSettled(copies);
  need(_validateLibrary(destination) == expected && _validateLibrary(source) == expected,
       "Copied candidate differs from source.");
}

std::vector<std::string> GenerationSwap::checkedDatabaseFile(const fs::path& database) {
  return checkedReferences(database);
}

// Runs the same checks as checkedDatabaseFile over a database held in memory, with the same error
// text, so the result can stand for a file of those bytes. SQLite is not told to free or resize
// the buffer; it stays the caller's and must not change during the call.
std::vector<std::string> GenerationSwap::checkedDatabaseBytes(std::string_view bytes) {
  try {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Read-only over the caller's bytes, which outlive the connection.
    const int status =
        sqlite3_deserialize(db.getHandle(), "main", reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                            sqlite3_int64(bytes.size()), sqlite3_int64(bytes.size()), SQLITE_DESERIALIZE_READONLY);
    if (status != SQLITE_OK) throw SQLite::Exception(db.getHandle(), status);
    return checkedReferences(db, int64_t(bytes.size()));
  } catch (const SQLite::Exception& e) {
    throw StateError(std::string("Invalid fixture SQLite database: ") + e.what());
  }
}

// ---- journal ----

std::string GenerationSwap::journalText(const std::string& baselineSha256, const std::string& candidateSha256) {
  // _load accepts exactly these six keys, with the three switches false, so a field added or
  // changed here must be changed there too. The flags hold the digest of the written text, so the
  // journal must not be rewritten once one of them is published.
  Json journal = Json::object();
  journal["format"] = std::string(journalFormat);
  journal["baseline_sha256"] = baselineSha256;
  journal["candidate_sha256"] = candidateSha256;
  journal["production_apply"] = false;
  journal["publish"] = false;
  journal["automatic_recovery"] = false;
  return jsonText(journal);
}

Json GenerationSwap::_load() const {
  _expectDir(_tx());
  _expectFile(_journal());
  const Json journal = parseJson(platform::readFile(_journal()));
  auto text = [&](const char* key) { return journal.contains(key) && journal.at(key).is_string(); };
  auto isFalse = [&](const char* key) {
    return journal.contains(key) && journal.at(key).is_boolean() && !journal.at(key).get<bool>();
  };
  need(journal.is_object() && journal.size() == 6 && text("format") &&
           journal.at("format").get<std::string>() == journalFormat && text("baseline_sha256") &&
           text("candidate_sha256") && isFalse("production_apply") && isFalse("publish") &&
           isFalse("automatic_recovery"),
       "Invalid R19 transaction journal.");

  static const std::set<std::string> folders{"next", "previous", "uncommitted"};
  static const std::set<std::string> files{"journal.json", "prepared.flag", "committed.flag"};
  const std::vector<std::string> names = platform::listNames(_tx());
  const std::set<std::string> present(names.begin(), names.end());
  // A temporary record stands only while its final name is absent: the
  // rename that publishes it removes it in the same step.
  auto unpublished = [&](const std::string& name) {
    // With the suffix cut off, the rest must be one of the three record names, and that record
    // must not exist yet. A temporary beside its published record is therefore an unknown
    // artifact.
    if (!text::endsWith(name, writingSuffix)) return false;
    const std::string final = name.substr(0, name.size() - writingSuffix.size());
    return files.count(final) == 1 && present.count(final) == 0;
  };
  for (const std::string& name : names)
    need(folders.count(name) || files.count(name) || unpublished(name),
         "Unknown transaction artifact; recovery blocked.");
  for (const std::string& name : names)
    need(platform::kindOf(_tx() / name) == (folders.count(name) ? EntryKind::directory : EntryKind::file),
         "Linked or wrongly typed transaction artifact.");

  // This makes prepared.flag mandatory: a crash inside prepare before the flag is published leaves
  // a folder that _load refuses. The digest ties the flag to the exact bytes of the journal, so a
  // journal edited afterwards fails here.
  _expectFile(_prepared());
  need(platform::readFile(_prepared()) == _digest(_journal()), "Prepared journal fingerprint mismatch.");
  return journal;
}

// ---- operations ----

void GenerationSwap::prepare() const {
  _guard();
  // Any earlier transaction folder blocks a new one, even one already brought back to the
  // baseline, as recoverDisposable leaves the folder in place.
  need(absent(_tx()), "Existing transaction; never overwrite.");
  const std::string baseline = _validateLibrary(_library);
  const std::string candidate = _validateLibrary(_candidate());
  // Recovery tells the two sides apart by fingerprint; if both were equal, it could not say which
  // generation stands in which folder.
  need(baseline != candidate, "Candidate must differ from baseline.");
  platform::createDirectory(_tx());
  faultPoint("swap.tx_created");
  _newFile(_journal(), journalText(baseline, candidate), "swap.journal");
  _copyLibrary(_candidate(), _next());
  faultPoint("swap.next_copied");
  // The flag vouches for the candidate too: every byte of it was read.
  need(!GenerationDigests::unreadPresumption(_candidate()), "Copied candidate differs from source.");
  _newFile(_prepared(), _digest(_journal()), "swap.prepared");
}

void GenerationSwap::activate() const {
  _guard();
  const Json journal = _load();
  const std::string baseline = journal.at("baseline_sha256").get<std::string>();
  const std::string candidate = journal.at("candidate_sha256").get<std::string>();
  // An earlier activate leaves previous and committed.flag, and a rollback leaves uncommitted.
  // Starting again from any of them would move folders that no longer have the roles this method
  // assumes.
  need(absent(_previous()) && absent(_uncommitted()) && absent(_committed()), "Swap already progressed; use recover.");
  need(_validateLibrary(_library) == baseline && _validateLibrary(_next()) == candidate &&
           _validateLibrary(_candidate()) == candidate,
       "Prepared inputs changed.");

  // Between the two renames the library path does not exist. A stop there leaves previous and
  // next, a state inspectReadOnly recognises and recoverDisposable undoes with one rename.
  platform::moveNoReplace(_library, _previous());
  faultPoint("swap.baseline_moved");
  platform::moveNoReplace(_next(), _library);
  faultPoint("swap.candidate_moved");

  // The flag below is the commit point. A failure or crash before it leaves the swap uncommitted,
  // with the baseline held in previous; once the flag is published, recovery keeps the candidate.
  need(_validateLibrary(_library) == candidate && _validateLibrary(_previous()) == baseline &&
           _validateLibrary(_candidate()) == candidate,
       "Commit boundary preflight failed; no marker written.");
  _newFile(_committed(), _digest(_journal()), "swap.committed");
}

// Answers which side stands without moving anything, and throws when the folders fit no known
// state. The answer baseline means that no swap is committed, even while the candidate already
// sits at the library path.
SwapRecoveryResult GenerationSwap::inspectReadOnly() const {
  _guard();
  // Without a transaction folder there is no recorded fingerprint to compare with, so the library
  // only has to pass validation.
  if (absent(_tx())) {
    _validateLibrary(_library);
    return SwapRecoveryResult::baseline;
  }
  const Json journal = _load();
  const std::string baseline = journal.at("baseline_sha256").get<std::string>();
  const std::string candidate = journal.at("candidate_sha256").get<std::string>();
  // Required of committed and uncommitted states alike, so a changed candidate folder stops
  // recovery even when the library itself still matches.
  need(_validateLibrary(_candidate()) == candidate, "Independent candidate changed after preparation.");

  if (!absent(_committed())) {
    _expectFile(_committed());
    need(platform::readFile(_committed()) == _digest(_journal()), "Committed journal fingerprint differs.");
    const std::string active = _validateLibrary(_library);
    const std::string previous = _validateLibrary(_previous());
    need(active == candidate,
         "Committed active generation fingerprint differs.\nExpected: " + candidate + "\nActual: " + active);
    need(previous == baseline,
         "Previous generation fingerprint differs.\nExpected: " + baseline + "\nActual: " + previous);
    // By the time of the commit next has been renamed to the library, and uncommitted is made only
    // by a rollback, so neither may stand beside the flag.
    need(absent(_next()), "Unexpected next generation remains.");
    need(absent(_uncommitted()), "Unexpected uncommitted generation remains.");
    return SwapRecoveryResult::candidate;
  }

  // The uncommitted shapes: what must be absent, what must hold the baseline,
  // what must hold the candidate.
  struct Shape {
    std::vector<fs::path> absent;
    fs::path baseline;
    fs::path candidate;
  };
  const Shape shapes[] = {
      {{_previous(), _uncommitted()}, _library, _next()},  // prepared, not yet swapped
      {{_library, _uncommitted()}, _previous(), _next()},  // baseline moved out
      {{_next(), _uncommitted()}, _previous(), _library},  // candidate moved in, not committed
      {{_library, _next()}, _previous(), _uncommitted()},  // rolling back
      {{_previous(), _next()}, _library, _uncommitted()},  // rolled back
  };
  for (const Shape& shape : shapes) {
    // Absence alone selects a shape. After activate's first rename, previous exists while library
    // and uncommitted are absent, so the first row is passed over and the second is validated. If
    // a selected shape lacks a folder it expects, _validateLibrary throws instead of letting the
    // next row be tried.
    if (!std::all_of(shape.absent.begin(), shape.absent.end(), absent)) continue;
    if (_validateLibrary(shape.baseline) == baseline && _validateLibrary(shape.candidate) == candidate)
      return SwapRecoveryResult::baseline;
  }
  throw StateError("Unknown or corrupt transaction state; no recovery authorized.");
}

// The full inspection runs first, so folders are moved only from a known state; a committed swap
// or a missing transaction folder is returned as it stands. The method can be called again after a
// stop, because each of its renames leads to another state that inspectReadOnly recognises.
SwapRecoveryResult GenerationSwap::recoverDisposable() const {
  const SwapRecoveryResult standing = inspectReadOnly();
  if (standing == SwapRecoveryResult::candidate) return standing;
  if (absent(_tx())) return standing;
  const Json journal = _load();
  const std::string baseline = journal.at("baseline_sha256").get<std::string>();
  // _load has just required journal.json and prepared.flag, so the temporary that can still be
  // found here is the one of committed.flag.
  _removeUnpublished();

  // The library path is empty after activate's first rename, or after the first of the two renames
  // in the branch below. Moving previous back finishes both cases.
  if (absent(_library)) {
    need(_validateLibrary(_previous()) == baseline, "Missing baseline.");
    platform::moveNoReplace(_previous(), _library);
    faultPoint("swap.recover_baseline_restored");
  } else if (!absent(_previous())) {
    // Library and previous both standing is the swap whose candidate moved in without a commit.
    // The candidate is set aside as uncommitted rather than deleted, so that name must be free.
    // When previous is absent, neither branch runs, as the baseline is already in place.
    need(absent(_uncommitted()), "Uncommitted evidence collision.");
    platform::moveNoReplace(_library, _uncommitted());
    faultPoint("swap.recover_candidate_moved_out");
    platform::moveNoReplace(_previous(), _library);
    faultPoint("swap.recover_baseline_restored");
  }
  need(_validateLibrary(_library) == baseline, "Recovered baseline did not validate.");
  return SwapRecoveryResult::baseline;
}

// ---- paths ----

fs::path GenerationSwap::applicationTransactionRoot(const fs::path& library) {
  return HvlProductionStorage::transactionRootOf(library);
}

fs::path GenerationSwap::fixtureParent() {
  return platform::absoluteNormal(fs::path(std::string(edition::systemRoot)) / "HVL" / "v0.4.8-build" / "Testing" /
                                  "PersistentTransactions");
}

fs::path GenerationSwap::fixtureParentFolder(const fs::path& dir, bool publicationOutbox) {
  const fs::path abs = platform::absoluteNormal(dir);
  const fs::path parent = fixtureParent();
  // A folder that is not directly inside the fixture parent gets the system temporary folder as
  // its answer, and none of the name and marker checks below apply to it.
  if (abs.parent_path() != parent) return platform::systemTemporaryFolder();
  static const std::regex generationName("^(TVN_X12_|StepR19_X17D_TVN_X12_)[A-Za-z0-9_-]+$");
  static const std::regex outboxName("^TVN_X10B_[A-Za-z0-9_-]+$");
  const std::string name = abs.filename().string();
  // The whole name must match, with at least one character after the prefix: TVN_X12_a1 passes and
  // TVN_X12_ alone does not. Names beginning with TVN_X10B_ pass only when the caller sets
  // publicationOutbox.
  need(std::regex_match(name, generationName) || (publicationOutbox && std::regex_match(name, outboxName)),
       "Invalid persistent disposable transaction name");
  need(platform::kindOf(parent) == EntryKind::directory && platform::resolvesToItself(parent),
       "Persistent fixture parent missing or linked");
  const fs::path marker = parent / fixtureMarkerName;
  need(platform::kindOf(marker) == EntryKind::file && platform::resolvesToItself(marker) &&
           HvlProductionStorage::markerHolds(marker, fixtureMarkerValue),
       "Persistent fixture marker differs");
  return parent;
}

}  // namespace hvl
