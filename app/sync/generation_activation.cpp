#include "app/sync/generation_activation.h"
#include "app/sync/generation_digests.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "app/base/errors.h"
#include "app/base/on_threads.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/core/type_error.h"
#include "app/platform/fault.h"
#include "app/platform/file_copy.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"
#include "app/platform/stepwise_file.h"
#include "app/platform/token.h"
#include "app/sync/disk_budget.h"
#include "app/sync/generation_record.h"
#include "app/sync/library_candidate.h"
#include "app/sync/publication_snapshot.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

constexpr const char* kLibraryMarkerText = "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1";
constexpr const char* kLibraryMarkerName = "X12_DISPOSABLE_ONLY.txt";

// A new file written in two halves with a fault point between them, so a cut
// can leave the torn file a power loss would; flushed with its folder. What
// was written stays on failure, as evidence.
void writeNewFile(const fs::path& path, std::string_view bytes, std::string_view point) {
  platform::StepwiseFile out(path);
  faultPoint(std::string(point) + "_empty");
  out.write(bytes.substr(0, bytes.size() / 2));
  faultPoint(std::string(point) + "_partial");
  out.write(bytes.substr(bytes.size() / 2));
  out.flushAndClose();
}

bool plainFileOfSize(const fs::path& file, uint64_t least, uint64_t most) {
  const std::optional<uint64_t> size = platform::regularFileSize(file);
  return platform::kindOf(file) == EntryKind::file && platform::resolvesToItself(file) && size && *size >= least &&
         *size <= most;
}

std::vector<std::string> generationInventory() {
  return {std::string(HvlProductionStorage::libraryMarkerName), kLibraryMarkerName,
          std::string(HvlProductionStorage::photosName), std::string(HvlProductionStorage::databaseName)};
}

// The x13_sync_state row of a closed library, through a connection of its own.
struct SyncStateRow {
  int rows = 0;
  bool integerCursor = false;
  int64_t cursor = 0;
  std::string evidence;
};

SyncStateRow readSyncState(const fs::path& database) {
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY | SQLite::OPEN_PRIVATECACHE | SQLite::OPEN_NOFOLLOW);
  SyncStateRow row;
  SQLite::Statement table(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='x13_sync_state'");
  if (!table.executeStep()) return row;
  SQLite::Statement query(db, "SELECT cursor, evidence_sha256 FROM x13_sync_state WHERE id=1");
  while (query.executeStep()) {
    ++row.rows;
    row.integerCursor = query.getColumn(0).isInteger();
    row.cursor = query.getColumn(0).getInt64();
    row.evidence = query.getColumn(1).isText() ? query.getColumn(1).getString() : std::string();
  }
  return row;
}

int64_t legacyReviewRows(const fs::path& database) {
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY | SQLite::OPEN_PRIVATECACHE | SQLite::OPEN_NOFOLLOW);
  SQLite::Statement table(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='x21b15_local_photo_review'");
  if (!table.executeStep()) return 0;
  return db.execAndGet("SELECT COUNT(*) FROM x21b15_local_photo_review").getInt64();
}

void moveEvidence(const fs::path& from, const fs::path& to) { platform::moveNoReplace(from, to); }

// Removes a folder's contents bottom-up without following any link. A
// file's removal frees its blocks, which costs most of the time: the files of
// one folder go on a few threads, one fault point after each (one at a time).
void removeContents(const fs::path& dir, const fs::path& keepLast) {
  std::vector<fs::path> files;
  for (const std::string& name : platform::listNames(dir)) {
    const fs::path entry = dir / name;
    if (entry == keepLast) continue;
    if (platform::kindOf(entry) == EntryKind::directory) {
      removeContents(entry, {});
      fs::remove(entry);
      faultPoint("activation.archive_entry_removed");
    } else {
      files.push_back(entry);
    }
  }
  std::mutex faults;
  const std::vector<std::exception_ptr> failures = onThreads(
      files.size(), files.size() < 8 ? 1 : 4,
      [&](size_t i) {
        fs::remove(files[i]);
        const std::lock_guard lock(faults);
        faultPoint("activation.archive_entry_removed");
      },
      true);
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// The same tree of the same kinds of value in the same order, so the same
// fingerprint. Stricter than ==, which takes 1 and 1.0 for equal although
// their texts differ.
bool identical(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !identical(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!identical(a[i], b[i])) return false;
    return true;
  }
  // 0.0 and -0.0 compare equal but are written apart.
  if (a.is_number_float()) return jsonText(a) == jsonText(b);
  return a == b;
}

// Whether the text is an object whose last top-level `cursor` and `evidence`
// are not this cursor and evidence, read without building it. Anything the
// whole-value reader might take otherwise (a parse error, another top-level
// value, too deep a nesting) proves nothing.
bool provablyOtherBaseline(const std::string& text, int64_t cursor, const std::string& evidence) {
  bool sameCursor = false;
  bool sameEvidence = false;
  const bool object = scanJsonTopLevel(text, [&](const std::string& name, const Json& value) {
    if (name == "cursor") sameCursor = value.is_number_integer() && jsonInt64(&value) == cursor;
    if (name == "evidence") sameEvidence = value.is_string() && value.get_ref<const std::string&>() == evidence;
  });
  return object && !(sameCursor && sameEvidence);
}

// Older archives go once a new one stands; a failure here leaves them for
// the next completed run and does not undo the activation that just finished.
void removeOlderArchivesQuietly(const fs::path& library, const fs::path& keep) {
  try {
    GenerationActivation::removeOlderArchives(library, keep);
  } catch (const std::exception&) {
  }
}

// The last checks of a completion: the committed library names the approved
// manifest at a cursor of at least 1 (an import: the row it left alone), and
// its accepted baseline files agree; then the root is archived unless the
// caller archives it later. Answers the archive.
std::optional<fs::path> completeCommitted(const fs::path& library, const fs::path& root, const std::string& manifest,
                                          const ActivationOptions& options) {
  HvlProductionStorage::requireTransactionRoot(root);
  const SyncStateRow row = readSyncState(library / std::string(HvlProductionStorage::databaseName));
  needFormat(row.rows == 1, "Committed production synchronization state missing");
  const std::optional<std::pair<int64_t, std::string>>& imported = options.localImportSyncState;
  if (imported)
    needFormat(row.integerCursor && row.cursor == imported->first && row.evidence == imported->second,
               "Committed production manifest evidence differs");
  else
    needFormat(row.integerCursor && row.cursor >= 1 && row.evidence == manifest,
               "Committed production manifest evidence differs");
  if (!imported || row.cursor >= 1) {
    const std::vector<BaselineFile> files =
        GenerationActivation::acceptedBaselineFiles(library, row.cursor, row.evidence, false);
    needFormat(!files.empty(), "Committed production baseline missing");
    needFormat(GenerationActivation::agreeingBaselineFingerprint(files).has_value(),
               "Committed production baseline fingerprint differs");
  }
  faultPoint("activation.baseline_checked");
  if (options.stopBeforeArchive) return std::nullopt;
  const fs::path archive = GenerationActivation::archivePath(root);
  needFormat(platform::isAbsent(archive), "Production transaction archive already exists");
  platform::moveNoReplace(root, archive);
  faultPoint("activation.archived");
  return archive;
}

}  // namespace

std::string GenerationActivation::evidenceText(const std::string& candidateFingerprint,
                                               const std::string& manifestSha256,
                                               const std::string& sourceFingerprint) {
  Json evidence = Json::object();
  evidence["candidate_sha256"] = candidateFingerprint;
  evidence["format"] = std::string(kActivationEvidenceFormat);
  evidence["manifest_sha256"] = manifestSha256;
  evidence["production_authorized"] = true;
  evidence["source_sha256"] = sourceFingerprint;
  return canonicalText(evidence, CanonicalForm::storage);
}

std::string GenerationActivation::generationFingerprint(const fs::path& folder) {
  return readGeneration(folder).fingerprint;
}

fs::path GenerationActivation::archivePath(const fs::path& transactionRoot) {
  const fs::path root = platform::absoluteNormal(transactionRoot);
  return root.parent_path() / (root.filename().string() + "_history_" + newToken());
}

void GenerationActivation::copyGenerationFile(const fs::path& source, const fs::path& destination,
                                              const std::string& expectedFingerprint, bool durableNow) {
  requirePlainDirectory(source);
  needFormat(generationFingerprint(source) == expectedFingerprint && platform::isAbsent(destination),
             "Approved generation changed or destination exists");
  const GenerationRecord record = readGeneration(source);
  platform::createDirectory(destination);
  platform::createDirectory(destination / std::string(HvlProductionStorage::photosName));
  std::vector<fs::path> copies;
  std::vector<std::pair<fs::path, fs::path>> files;
  for (const GenerationFileRecord& file : record.records) {
    const fs::path from = source / file.path;
    const fs::path to = destination / file.path;
    requirePlainFile(from);
    files.emplace_back(from, to);
    copies.push_back(to);
  }
  auto rest = [&](const std::vector<std::pair<fs::path, fs::path>>& photos) {
    GenerationDigests::copyFiles(photos, "activation.candidate_file_copied");
    // Recovery compares these copies with the approved fingerprint, so they
    // must survive a power loss, not only a crash of the process.
    if (durableNow) {
      platform::flushFiles(copies);
      platform::flushDirectory(destination / std::string(HvlProductionStorage::photosName));
      platform::flushDirectory(destination);
    }
    // Settled, the copies are read back once for this check and every later
    // one; inside a presumption that read is the next copy's, which checks them.
    GenerationDigests::awaitSettled(copies);
  };
  // The database first and alone, then the photographs together. The
  // database is checked in memory while the photographs are copied and the
  // copies settle: the swap's check of the copy finds the result by its digest.
  if (files.empty())
    rest({});
  else
    GenerationDigests::copyDatabase(files.front().first, files.front().second, "activation.candidate_file_copied",
                                    uint64_t(kMaxGenerationDatabaseBytes), GenerationSwap::checkedDatabaseBytes, [&] {
                                      rest({files.begin() + 1, files.end()});
                                    });
  for (size_t i = 0; i < copies.size(); ++i) {
    const GenerationFileRecord& source = record.records[i];
    if (GenerationDigests::presume(copies[i], {uint64_t(source.bytes), source.sha256})) continue;
    needFormat(GenerationDigests::of(copies[i]).sha256 == source.sha256, "Application generation copy differs");
  }
  writeNewFile(destination / kLibraryMarkerName, kLibraryMarkerText, "activation.candidate_marker");
  const fs::path root = destination.parent_path();
  HvlProductionStorage::requireTransactionRoot(root);
  need(destination.filename() == kActivationCandidateName, "Unexpected production candidate destination");
  writeNewFile(destination / std::string(HvlProductionStorage::libraryMarkerName),
               HvlProductionStorage::libraryMarkerValue, "activation.candidate_identity");
  HvlProductionStorage::requireGeneration(destination, root);
  needFormat(
      generationFingerprint(source) == expectedFingerprint && generationFingerprint(destination) == expectedFingerprint,
      "Application generation changed during copy");
}

SwapRecoveryResult GenerationActivation::activateDisposableApplication(PlantStorage& storage, const std::string& c,
                                                                       const std::string& m, const std::string& s,
                                                                       const ReconciledCandidate& candidate,
                                                                       bool approveLegacyPhotosForLocalViewing) {
  ActivationOptions options;
  options.approveLegacyPhotosForLocalViewing = approveLegacyPhotosForLocalViewing;
  return activateDisposableApplication(storage, c, m, s, candidate, options);
}

SwapRecoveryResult GenerationActivation::activateDisposableApplication(PlantStorage& storage, const std::string& c,
                                                                       const std::string& m, const std::string& s,
                                                                       const ReconciledCandidate& candidate,
                                                                       const ActivationOptions& options) {
  // Each unchanged file is read once however often the steps check it.
  const GenerationDigests::Scope digests;
  const bool approveLegacyPhotosForLocalViewing = options.approveLegacyPhotosForLocalViewing;
  storage._requireDisposableMaintenanceRoot();
  storage._checkRecovery();
  needFormat(candidate.legacyPhotoReviewCount == 0 || approveLegacyPhotosForLocalViewing,
             "Explicit local-only photograph review approval required");
  needFormat(candidate.candidateFingerprint == c && candidate.sourceFingerprint == s && candidate.manifestSha256 == m &&
                 isDigest(c) && isDigest(s) && isDigest(m),
             "Application activation approval differs");
  const fs::path directory = platform::absoluteNormal(candidate.directory);
  guardTempDirectory(directory.parent_path(), kCandidateFolder);
  needFormat(directory.filename() == kActivationCandidateName && generationFingerprint(directory) == c,
             "Candidate generation differs");
  needFormat(
      legacyReviewRows(directory / std::string(HvlProductionStorage::databaseName)) == candidate.legacyPhotoReviewCount,
      "Candidate legacy photograph review count differs");
  const fs::path library = storage.root();
  const fs::path root = GenerationSwap::applicationTransactionRoot(library);
  needFormat(platform::isAbsent(root), "Existing application transaction must be preserved");

  storage.beginDisposableMaintenance();
  faultPoint("activation.suspended");
  try {
    // Until the root exists nothing on disk has changed: a failure here hands
    // the library back before it is reported.
    storage._requireDisposableMaintenanceRoot();
    needFormat(generationFingerprint(library) == s, "Active application generation changed after preparation");
    std::vector<std::string> expected = generationInventory();
    std::sort(expected.begin(), expected.end());
    needFormat(platform::listNames(library) == expected, "Unsupported disposable application root inventory");
    needFormat(platform::isAbsent(root), "Transaction appeared unexpectedly");
  } catch (...) {
    const std::exception_ptr original = std::current_exception();
    try {
      storage.reopenDisposableMaintenance();
    } catch (...) {
      throw CandidateReopenFailure(original, std::current_exception());
    }
    throw;
  }

  platform::createDirectory(root);
  faultPoint("activation.root_created");
  writeNewFile(root / kActivationRootMarkerName, kActivationRootMarkerText, "activation.root_marker");
  faultPoint("activation.root_marked");
  writeNewFile(root / kActivationPendingName, evidenceText(c, m, s), "activation.pending");
  faultPoint("activation.pending_written");
  GenerationSwap swap(root, library);
  {
    // The candidate copy is read back by the swap's copy of it to next, in
    // the same pass, and flushed with next: until prepared.flag, which comes
    // only after both are durable and checked, a cut is set aside at start.
    const GenerationDigests::Presumption presumption;
    {
      // The live database is checked while the candidate is copied; the
      // swap's check of it takes the result while the file is unchanged.
      const fs::path live = library / std::string(HvlProductionStorage::databaseName);
      const GenerationDigests::CheckAhead liveCheck(live, [live] { return GenerationSwap::checkedDatabaseFile(live); });
      copyGenerationFile(directory, root / kActivationCandidateName, c, false);
    }
    faultPoint("activation.candidate_copied");
    swap.prepare();
  }
  faultPoint("activation.prepared");
  swap.activate();
  faultPoint("activation.swapped");
  return recoverDisposableApplication(storage, c, m, s, options);
}

SwapRecoveryResult GenerationActivation::recoverDisposableApplication(PlantStorage& storage, const std::string& c,
                                                                      const std::string& m, const std::string& s,
                                                                      const ActivationOptions& options) {
  bool productionRoot = false;
  try {
    productionRoot = HvlProductionStorage::isDisposableRoot(storage.root());
  } catch (const StateError&) {
  }
  needFormat(productionRoot && storage.isSuspended() && !storage.databaseOpen(),
             "Explicit recovery requires suspended disposable storage");
  const fs::path library = storage.root();
  const fs::path root = GenerationSwap::applicationTransactionRoot(library);
  requirePlainDirectory(root);
  const fs::path pending = root / kActivationPendingName;
  const fs::path completed = root / kActivationCompletedName;
  needFormat(plainFileOfSize(pending, 1, 4096), "Invalid application transaction binding size");
  needFormat(platform::readFile(pending, 4096) == evidenceText(c, m, s), "Application recovery approval differs");
  const fs::path copy = root / kActivationCandidateName;
  needFormat(generationFingerprint(copy) == c, "Independent candidate changed before recovery");

  GenerationSwap swap(root, library);
  const SwapRecoveryResult found = swap.inspectReadOnly();
  const fs::path previous = root / "R19_Transaction" / "previous";
  const fs::path baselinePlace = platform::isAbsent(previous) ? library : previous;
  needFormat(generationFingerprint(baselinePlace) == s, "Approved baseline generation differs");
  const SwapRecoveryResult outcome =
      found == SwapRecoveryResult::candidate ? found : GenerationSwap(root, library).recoverDisposable();
  bool agrees = outcome == found &&
                generationFingerprint(library) == (outcome == SwapRecoveryResult::candidate ? c : s) &&
                generationFingerprint(copy) == c;
  if (agrees && found == SwapRecoveryResult::baseline)
    agrees = GenerationSwap(root, library).inspectReadOnly() == outcome;
  needFormat(agrees, "Application generation recovery differs");

  needFormat(platform::isAbsent(completed), "Completed evidence already exists");
  moveEvidence(pending, completed);
  faultPoint("activation.completed_named");
  std::optional<fs::path> archived;
  if (outcome == SwapRecoveryResult::candidate) {
    archived = completeCommitted(library, root, m, options);
    if (!archived) return outcome;
  }
  reopenAfterCompletion(storage);
  if (archived) removeOlderArchivesQuietly(library, *archived);
  return outcome;
}

void GenerationActivation::reopenAfterCompletion(PlantStorage& storage) {
  const fs::path root = GenerationSwap::applicationTransactionRoot(storage.root());
  const fs::path pending = root / kActivationPendingName;
  const fs::path completed = root / kActivationCompletedName;
  std::optional<PlantStorage::CheckedDatabase> checked;
  if (const auto state = GenerationDigests::checkedState(storage.root() / HvlProductionStorage::databaseName))
    checked = PlantStorage::CheckedDatabase{state->first, state->second};
  try {
    storage.reopenDisposableMaintenance(checked);
  } catch (...) {
    // The store refuses to open while the pending name exists, so the
    // evidence goes back to it only while the root still stands.
    if (platform::isAbsent(pending) && platform::kindOf(completed) == EntryKind::file) moveEvidence(completed, pending);
    throw;
  }
  faultPoint("activation.reopened");
}

void GenerationActivation::archiveCompletedDisposableActivation(PlantStorage& storage,
                                                                const ReconciledCandidate& candidate) {
  storage._requireDisposableMaintenanceRoot();
  storage._checkRecovery();
  const fs::path library = storage.root();
  const fs::path root = GenerationSwap::applicationTransactionRoot(library);
  requirePlainDirectory(root);
  const fs::path completed = root / kActivationCompletedName;
  needFormat(plainFileOfSize(completed, 1, 4096), "Invalid completed transaction evidence");
  bool matches = false;
  try {
    const Json evidence = parseJson(platform::readFile(completed, 4096));
    matches = evidence.is_object() && evidence.value("format", Json()) == kActivationEvidenceFormat &&
              evidence.value("production_authorized", Json()) == true &&
              evidence.value("source_sha256", Json()) == candidate.sourceFingerprint &&
              evidence.value("candidate_sha256", Json()) == candidate.candidateFingerprint &&
              evidence.value("manifest_sha256", Json()) == candidate.manifestSha256;
  } catch (const FormatError&) {
  }
  matches = matches && GenerationSwap(root, library).inspectReadOnly() == SwapRecoveryResult::candidate;
  needFormat(matches, "Completed transaction does not match the approved download");
  const fs::path archive = archivePath(root);
  needFormat(platform::isAbsent(archive), "Transaction archive already exists");
  platform::moveNoReplace(root, archive);
  removeOlderArchivesQuietly(library, archive);
}

void GenerationActivation::removeOlderArchives(const fs::path& library, const fs::path& keep) {
  const fs::path root = GenerationSwap::applicationTransactionRoot(library);
  if (!platform::isAbsent(root)) return;
  const fs::path workspace = root.parent_path();
  const std::string prefix = root.filename().string() + "_history_";
  for (const std::string& name : platform::listNames(workspace)) {
    const fs::path archive = workspace / name;
    if (!text::startsWith(name, prefix) || platform::samePath(archive, keep)) continue;
    if (platform::kindOf(archive) != EntryKind::directory || !platform::resolvesToItself(archive)) continue;
    const fs::path marker = archive / kActivationRootMarkerName;
    if (!plainMarkerHolds(marker, kActivationRootMarkerText)) continue;
    removeContents(archive, marker);
    fs::remove(marker);
    fs::remove(archive);
    platform::flushDirectory(workspace);
  }
}

ActivationEvidence GenerationActivation::readOpenerEvidence(const fs::path& root) {
  const fs::path pending = root / kActivationPendingName;
  const fs::path completed = root / kActivationCompletedName;
  const bool hasPending = !platform::isAbsent(pending);
  need(hasPending != !platform::isAbsent(completed), "Missing or conflicting production activation evidence.");
  ActivationEvidence found;
  found.file = hasPending ? pending : completed;
  found.completed = !hasPending;
  need(plainFileOfSize(found.file, 1, 4096), "Invalid production activation evidence.");
  found.text = platform::readFile(found.file, 4096);
  const Json evidence = parseJson(found.text);
  if (!evidence.is_object()) throw TypeError("Production activation evidence is not a JSON object");
  need(evidence.value("format", Json()) == kActivationEvidenceFormat &&
           evidence.value("production_authorized", Json()) == true,
       "Production activation identity differs.");
  auto text = [&](const char* key) {
    const Json value = evidence.value(key, Json());
    if (!value.is_string()) throw TypeError(std::string("Production activation evidence ") + key + " is not a text");
    return value.get<std::string>();
  };
  found.sourceSha256 = text("source_sha256");
  found.candidateSha256 = text("candidate_sha256");
  found.manifestSha256 = text("manifest_sha256");
  return found;
}

std::vector<BaselineFile> GenerationActivation::acceptedBaselineFiles(const fs::path& library, int64_t cursor,
                                                                      const std::string& evidence, bool snapshots) {
  const fs::path lib = platform::absoluteNormal(library);
  const fs::path workspace = lib.parent_path();
  const std::string prefix = lib.filename().string() + "_rc_baseline_";
  std::vector<BaselineFile> kept;
  for (const std::string& name : platform::listNames(workspace)) {
    if (!text::startsWith(name, prefix)) continue;
    const fs::path file = workspace / name;
    if (platform::kindOf(file) != EntryKind::file) continue;
    const std::string text = platform::readFile(file);
    // Apply checks the files it has just written: their bytes were decoded
    // when they were read back.
    if (!snapshots)
      if (const auto known = PublicationSnapshot::knownBaselineText(sha256Hex(text))) {
        if (known->cursor != cursor || known->evidence != evidence) continue;
        Json top = Json::object();
        top["cursor"] = known->cursor;
        top["evidence"] = known->evidence;
        top["fingerprint"] = known->fingerprint;
        kept.push_back(BaselineFile{file, std::move(top), known->snapshotFingerprint});
        continue;
      }
    // Most files name older cursors: those are told apart without building them.
    if (provablyOtherBaseline(text, cursor, evidence)) continue;
    Json record = parseJson(text, "Accepted baseline is not valid JSON");
    if (!record.is_object()) throw TypeError("Accepted baseline is not a JSON object");
    const Json& at = record.contains("cursor") ? record["cursor"] : Json();
    const bool sameCursor = at.is_number_integer() && at.get<int64_t>() == cursor;
    const bool sameEvidence = record.contains("evidence") && record["evidence"] == evidence;
    if (sameCursor && sameEvidence) kept.push_back(BaselineFile{file, std::move(record), std::nullopt});
  }
  return kept;
}

std::optional<std::string> GenerationActivation::agreeingBaselineFingerprint(const std::vector<BaselineFile>& files) {
  auto fingerprintOf = [](const BaselineFile& file) -> std::optional<std::string> {
    if (file.snapshotFingerprint) return file.snapshotFingerprint;
    const Json& record = file.record;
    if (!record.contains("snapshot")) return std::nullopt;
    try {
      return PublicationSnapshot::fileBackedSnapshotFingerprint(record["snapshot"]);
    } catch (const Failure&) {
      return std::nullopt;
    }
  };
  if (files.empty()) return std::nullopt;
  const Json& firstRecord = files.front().record;
  const std::optional<std::string> first = fingerprintOf(files.front());
  if (!first) return std::nullopt;
  for (const BaselineFile& file : files) {
    if (file.record.value("fingerprint", Json()) != *first) return std::nullopt;
    // The fingerprint depends on the snapshot alone: an equal snapshot (the
    // usual case, the same baseline written twice) has the first one's.
    const bool sameSnapshot = file.record.contains("snapshot") && firstRecord.contains("snapshot") &&
                              identical(file.record["snapshot"], firstRecord["snapshot"]);
    if (!sameSnapshot && fingerprintOf(file) != first) return std::nullopt;
  }
  return first;
}

}  // namespace hvl
