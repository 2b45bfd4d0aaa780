/*
 * Opens the persistent library for synchronization, at most once per process while the workspace
 * lock is held. openPersistent checks the configuration, takes the file lock, refuses leftovers of
 * interrupted work, opens the store, seeds sync metadata if the library is empty and reads back
 * the cursor. The lock lives in a process-wide slot guarded by a mutex and is put there only as
 * the last step, so a failed opening leaves the slot empty.
 */
#include "app/publication/x21b15_nas_download.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <mutex>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/file_lock.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/sync/r19_disposable_atomic_swap.h"
#include "app/sync/x13_application_sync.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

std::mutex& lockMutex() {
  static std::mutex m;
  return m;
}
// Read or changed only with lockMutex held; null means that this process does not hold the
// workspace.
std::unique_ptr<platform::FileLock>& workspaceLock() {
  static std::unique_ptr<platform::FileLock> lock;
  return lock;
}

constexpr std::string_view kBaselinePrefix = "TVN_X12_X21B11_persistent_rc_baseline_";

// The table name is joined into the SQL because SQLite cannot bind identifiers, so pass only fixed
// names. A table that does not exist makes the statement throw.
int64_t countRows(SQLite::Database& db, const char* table) {
  SQLite::Statement query(db, std::string("SELECT COUNT(*) AS total FROM ") + table);
  query.executeStep();
  return query.getColumn(0).getInt64();
}

}  // namespace

X21B15NasDownload::X21B15NasDownload(std::unique_ptr<PlantStorage> storage) : _storage(std::move(storage)) {
  acceptedSnapshot = Json::object();
  acceptedSnapshot["plants"] = Json::array();
  acceptedSnapshot["photos"] = Json::array();
}

// Defined here because the header only forward-declares PlantStorage, and unique_ptr needs the
// complete type to delete it.
X21B15NasDownload::~X21B15NasDownload() = default;

bool X21B15NasDownload::workspaceLockHeld() {
  std::lock_guard lock(lockMutex());
  return workspaceLock() != nullptr;
}

void X21B15NasDownload::releaseWorkspaceLockForTesting() {
  std::lock_guard lock(lockMutex());
  workspaceLock().reset();
}

std::unique_ptr<X21B15NasDownload> X21B15NasDownload::openPersistent() {
  HvlProductionStorage::requireWorkspace();
  HvlNasConfiguration::requireNasConfiguration();

  // Held until the function returns, so a second thread waits for the first opening to end and
  // then fails the check below if it succeeded.
  std::unique_lock guard(lockMutex());
  need(workspaceLock() == nullptr, "Persistent isolated release candidate required.");

  const fs::path workspace = platform::systemTemporaryFolder();
  need(workspace.filename() == std::string(HvlEditionConfiguration::workspaceName) &&
           HvlProductionStorage::markerHolds(workspace / std::string(HvlEditionConfiguration::workspaceMarkerName),
                                             HvlEditionConfiguration::workspaceMarkerValue),
       "Persistent candidate workspace differs.");

  const fs::path lockFile = workspace / "HVL_V048.lock";
  // Checked before the lock is taken, as locking through a link would lock some other file.
  need(platform::kindOf(lockFile) != EntryKind::link, "Linked workspace lock rejected.");
  // Declared before `storage`, so on a failure the store is destroyed first and the file lock is
  // released after it.
  std::unique_ptr<platform::FileLock> lock = platform::FileLock::tryAcquire(lockFile);
  if (!lock) throw FileSystemError("Workspace lock is held by another process", lockFile.string(), EAGAIN);

  const fs::path library = workspace / std::string(HvlProductionStorage::libraryName);
  auto storage = std::make_unique<PlantStorage>();
  try {
    for (const std::string& name : platform::listNames(workspace)) {
      if (!text::startsWith(name, "TVN_X10B_X21B12_")) continue;
      need(platform::kindOf(workspace / name) == EntryKind::directory, "Invalid publication directory.");
      // No outbox of this build can be read yet; one that may hold a pending
      // batch is kept for recovery rather than opened over.
      need(false, "Pending TEST publication requires recovery before reopening.");
    }

    // Checked before the library is opened, so that a half-done swap is not hidden by new writes.
    const fs::path transactionRoot = R19DisposableAtomicSwap::applicationTransactionRoot(library);
    // Restart recovery of a generation swap is not available in this build.
    need(platform::isAbsent(transactionRoot), "Unarchived application transaction requires recovery.");

    need(!platform::isAbsent(library),
         "Production library initialization or migration must complete before synchronization starts.");
    need(platform::kindOf(library) == EntryKind::directory && platform::resolvesToItself(library) &&
             !platform::isAbsent(library / std::string(HvlProductionStorage::databaseName)),
         "Persistent library database missing or linked.");
    HvlProductionStorage::requireLibrary(library);

    storage->open(library);

    // Answers whether sync metadata is already there; false means the library is empty and may be
    // seeded.
    bool seeded = storage->_operation([&] {
      SQLite::Database& db = storage->db();
      bool hasState = false, hasRevisions = false;
      {
        SQLite::Statement tables(
            db,
            "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('x13_sync_state','x13_server_revisions')");
        while (tables.executeStep()) {
          const std::string name = tables.getColumn(0).getString();
          if (name == "x13_sync_state") hasState = true;
          if (name == "x13_server_revisions") hasRevisions = true;
        }
      }
      // One state row is enough to count as seeded, and the row counts below are then skipped.
      if (hasState && countRows(db, "x13_sync_state") > 0) return true;
      // The revisions table is counted only if it exists, since querying a missing one would
      // throw.
      const int64_t rows = countRows(db, "plants") + countRows(db, "photos") +
                           (hasRevisions ? countRows(db, "x13_server_revisions") : 0);
      bool baseline = false;
      for (const std::string& name : platform::listNames(workspace))
        if (text::startsWith(name, kBaselinePrefix)) baseline = true;
      // Seeding at cursor 0 is allowed only on an empty library with no baseline file. Three
      // plants and no state row, for example, are refused, because seeding would hide that their
      // history is lost.
      need(rows == 0 && !baseline,
           "Existing library has incomplete synchronization metadata. Preserve it for recovery.");
      return false;
    });
    if (!seeded) {
      X13ApplicationSync::initializeDisposableSyncMetadata(*storage);
      X13ApplicationSync::recordDisposableServerRevisions(
          *storage, X13ApplicationSync::revisionEvidenceFingerprint(0, {}), 0, {});
    }

    // Ownership moves to the result, leaving `storage` null; from here a failure skips the close
    // below and the result's destructor disposes of the store.
    auto result = std::make_unique<X21B15NasDownload>(std::move(storage));
    result->cursor = result->storage()._operation([&] {
      SQLite::Statement state(result->storage().db(), "SELECT cursor FROM x13_sync_state WHERE id=1");
      int rows = 0;
      int64_t cursor = 0;
      while (state.executeStep()) {
        ++rows;
        cursor = state.getColumn(0).getInt64();
      }
      // Reads the cursor back from the store instead of assuming the seeded value; no row is an
      // error, not a cursor of 0.
      need(rows == 1, "Recovered synchronization state is unavailable.");
      return cursor;
    });
    // An accepted server snapshot needs its baseline file, which no step of
    // this build writes yet.
    need(result->cursor == 0, "No accepted baseline matches the persistent library cursor.");
    // Last step that can matter to others: until now the lock was local and any exception released
    // it.
    workspaceLock() = std::move(lock);
    return result;
  } catch (...) {
    // An error from close is swallowed so that the caller gets the exception that stopped the
    // opening.
    if (storage) {
      try {
        storage->close();
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace hvl
