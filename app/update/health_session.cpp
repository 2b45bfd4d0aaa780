/*
 * Shows an outside supervisor that this application can open, check and close its library, using
 * small records in the managed current folder. runManaged() accepts one exact command-line form
 * and passes its token to _runInCurrent(). That checks the folder and database, waits for a drawn
 * frame, publishes health.ready, polls for health.shutdown, closes the library and publishes
 * health.closed before exiting. A failed step throws, so the records after it are not written.
 */
#include "app/update/health_session.h"

#include <regex>

#include "app/base/errors.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/update/managed_evidence.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include "edition_constants.h"

namespace hvl {

std::filesystem::path ApplicationHealth::managedCurrentFolder() {
  return platform::absoluteNormal(std::filesystem::path(std::string(edition::systemRoot)) / "HVL" / "v0.4.8" /
                                  "ManagedInstallation" / "current");
}

bool ApplicationHealth::isManagedHealthRequest(const std::vector<std::string>& args,
                                               const std::filesystem::path& exeFolder) {
  // The option must be the sole argument, with exactly 32 lower-case hex digits. The executable
  // must also sit in the managed current folder, so a copy elsewhere ignores the option.
  static const std::regex option("^--hvl-guarded-health-session=[a-f0-9]{32}$");
  if (args.size() != 1 || !std::regex_match(args[0], option)) return false;
  return platform::absoluteNormal(exeFolder) == managedCurrentFolder();
}

bool ApplicationHealth::isManagedHealthRequest(const std::vector<std::string>& args) {
  return isManagedHealthRequest(args, platform::executableFolder());
}

namespace {

bool realPath(const std::filesystem::path& path) { return platform::resolvesToItself(path); }

// A record of the supervisor: false when absent; anything but the exact text
// in a plain, real file is refused at once rather than waited out.
bool hasRequest(const std::filesystem::path& folder, const std::string& name, const std::string& expected) {
  const std::filesystem::path file = folder / name;
  platform::EntryKind kind = platform::kindOf(file);
  if (kind == platform::EntryKind::absent) return false;
  // The size is compared first, so a file of another length is refused without being read.
  bool exact = kind == platform::EntryKind::file && platform::regularFileSize(file) == expected.size() &&
               realPath(file) && platform::readFile(file, expected.size()) == expected;
  need(exact, "Invalid health request.");
  return true;
}

void publish(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
  const std::filesystem::path file = folder / name;
  need(platform::isAbsent(file), "Health record already exists.");
  std::filesystem::path pending = file;
  pending += ".pending";
  // The rename comes last, so a reader polling for the final name does not see half-written text.
  platform::createExclusive(pending, text);
  platform::moveNoReplace(pending, file);
}

}  // namespace

void ApplicationHealth::runManaged(const std::vector<std::string>& args, PlantStorage& storage,
                                   const HealthSessionHost& host) {
  need(isManagedHealthRequest(args), "Managed health request unavailable.");
  const std::string& option = args[0];
  _runInCurrent(option.substr(option.rfind('=') + 1), managedCurrentFolder(), storage, host);
}

void ApplicationHealth::_runInCurrent(const std::string& token, const std::filesystem::path& current,
                                      PlantStorage& storage, const HealthSessionHost& host) {
  UpdateOwnership(current.parent_path()).validateRoot();
  need(platform::kindOf(current) == platform::EntryKind::directory && realPath(current),
       "Unsafe health fixture directory.");
  need(hasRequest(current, "health.token", token), "Managed health token unavailable.");
  // The permit must already be gone while the recovery marker must still be present; either one in
  // the wrong state stops the session before the database is touched.
  need(platform::isAbsent(current / "hvl-update-health.permit"), "Native health permit not consumed.");
  need(platform::kindOf(current / "hvl-update-recovery.required") == platform::EntryKind::file,
       "Persistent recovery evidence unavailable.");
  need(storage.databaseOpen() && !storage.isSuspended(), "Persistent library unavailable.");
  storage._operation([&] {
    SQLite::Statement integrity(storage.db(), "PRAGMA integrity_check");
    int rows = 0;
    bool ok = false;
    // SQLite answers a sound database with the single row "ok" and a damaged one with rows
    // describing the problems, so both the row count and the text are tested.
    while (integrity.executeStep()) {
      ++rows;
      ok = integrity.getColumnCount() == 1 && integrity.getColumn(0).getString() == "ok";
    }
    need(rows == 1 && ok, "Persistent library integrity failed.");
    SQLite::Statement keys(storage.db(), "PRAGMA foreign_key_check");
    need(!keys.executeStep(), "Persistent library relationships failed.");
    // The counts themselves are not used. Running the queries shows that both tables exist and can
    // be read, as SQLiteCpp throws on an error.
    SQLite::Statement plants(storage.db(), "SELECT COUNT(*) FROM plants");
    plants.executeStep();
    SQLite::Statement photos(storage.db(), "SELECT COUNT(*) FROM photos");
    photos.executeStep();
  });

  host.showVerifying();
  if (!host.waitForFrame(firstFrameWait)) throw TimeoutError("First frame was not drawn.", firstFrameWait);
  // Written before health.ready, so a supervisor that waits for the ready record finds the variant
  // in place.
  publish(current, "health.variant", "new");
  publish(current, "health.ready", token + ":reopened");

  // Monotonic by default: a step of the wall clock neither cuts nor stretches the wait.
  struct SteadyClock final : Clock {
    Micros now() const override { return steadyMicros(); }
  };
  static const SteadyClock steady;
  const Clock& clock = host.clock ? *host.clock : steady;
  const Micros deadline = clock.now() + shutdownWait;
  bool requested = false;
  while (clock.now() < deadline) {
    // Leaves the loop on an exact match, while a record with other text throws from hasRequest()
    // at once.
    if ((requested = hasRequest(current, "health.shutdown", token))) break;
    host.pause(shutdownPoll);
  }
  need(requested, "Health shutdown request timed out.");

  // The reservation must succeed before closing starts, and health.closed follows only once the
  // database reports itself closed. The supervisor can therefore take that record as the end of
  // library use.
  need(storage.reserveApplicationUpdate(), "Persistent library cannot be reserved.");
  storage.closeForApplicationUpdate();
  need(!storage.databaseOpen(), "Persistent library did not close.");
  publish(current, "health.closed", token);
  host.exit(0);
}

}  // namespace hvl
