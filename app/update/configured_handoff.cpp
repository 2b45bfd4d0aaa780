/*
 * Starts an outside updater executable and trades small record files with it, so that it can take
 * over once the library is closed. prepare() checks the installation, stages both helper
 * executables, publishes the request, launches the handoff helper and waits for its ready record.
 * release() then repeats the checks and publishes the go-ahead, while cancel() publishes a
 * withdrawal until that point. The token made in prepare() ties the records and the launched
 * helper to this one handoff, and an object can prepare just once.
 */
#include "app/update/configured_handoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "app/base/errors.h"
#include "app/base/time.h"
#include "app/platform/fault.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/update/managed_evidence.h"
#include "app/update/runtime_inventory.h"
#include "edition_constants.h"
#include "update_helpers.h"
#if HVL_DEV_UPDATE_HELPERS
#include "dev_update_helpers.h"
#endif

namespace hvl {

namespace fs = std::filesystem;

namespace {

// prepare() refuses to start while one of these, or its .pending form, exists. The consumed and
// exit-confirmed records are not written by this class, but they block a new handoff just the
// same.
constexpr const char* kRecords[] = {"process-handoff.request",  "process-handoff.ready",
                                    "process-handoff.release",  "process-handoff.cancel",
                                    "process-handoff.consumed", "process-handoff.exit-confirmed"};

fs::path pendingOf(const fs::path& path) {
  fs::path p = path;
  p += ".pending";
  return p;
}

// Upper case is refused because digests are later compared as plain text.
bool hexDigest(const std::string& digest) {
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An empty path, when the link cannot be resolved, makes _validateRoot() refuse the handoff.
fs::path ownExecutable() {
  std::optional<fs::path> self = platform::resolvedPath("/proc/self/exe");
  return self ? *self : fs::path();
}

// Streams `source` into a new `target` and flushes it; the target is closed on
// every path and left behind on failure as evidence.
void copyFlushed(const fs::path& source, const fs::path& target) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) throw FileSystemError("Unable to read updater helper.", source.string(), errno);
  // O_EXCL fails on an existing target instead of overwriting it, so a partial copy kept from an
  // earlier failure also stops the next attempt.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (out < 0) {
    // Saved first, because close() may change errno.
    const int error = errno;
    ::close(in);
    throw FileSystemError("Unable to create updater helper copy.", target.string(), error);
  }
  std::string buffer(1 << 20, '\0');
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;
    // write() may take less than it was given. If 1000000 of 1048576 bytes are written, the next
    // round sends the remaining 48576.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        // A write of zero bytes sets no errno, so EIO stands in and the loop cannot spin forever.
        error = put < 0 ? errno : EIO;
        break;
      }
      done += put;
    }
    if (error) break;
    faultPoint("update.helper.chunk");
  }
  // Flushing comes before the caller's rename, so the final name is not given to data that failed
  // to reach the disk. The first error is the one kept, and a failing close() counts too.
  if (!error && ::fsync(out) != 0) error = errno;
  ::close(in);
  if (::close(out) != 0 && !error) error = errno;
  if (error) throw FileSystemError("Unable to write updater helper copy.", target.string(), error);
}

}  // namespace

HandoffSetup HandoffSetup::production() {
  const fs::path base = platform::absoluteNormal(fs::path(std::string(edition::systemRoot)) / "HVL" / "v0.4.8");
  HandoffSetup setup;
  setup.approvedRoot = base / "ManagedInstallation";
  setup.installer = base / "Installer";
  setup.runningExecutable = ownExecutable();
  setup.processId = uint64_t(::getpid());
  setup.handoffHelper = {edition::updateHandoffSize, std::string(edition::updateHandoffSha256)};
  setup.supervisorHelper = {edition::updateSupervisorSize, std::string(edition::updateSupervisorSha256)};
#if HVL_DEV_UPDATE_HELPERS
  // The development build trusts the helper stand-ins it built unless it
  // was given identities of its own.
  if constexpr (edition::development) {
    if (setup.handoffHelper.size == 0 && setup.handoffHelper.sha256.empty())
      setup.handoffHelper = {edition::devUpdateHandoffSize, std::string(edition::devUpdateHandoffSha256)};
    if (setup.supervisorHelper.size == 0 && setup.supervisorHelper.sha256.empty())
      setup.supervisorHelper = {edition::devUpdateSupervisorSize, std::string(edition::devUpdateSupervisorSha256)};
  }
#endif
  return setup;
}

ConfiguredHandoff::ConfiguredHandoff(fs::path root, HandoffSetup setup)
    : _root(std::move(root)), _setup(std::move(setup)) {
  // production() leaves both callbacks empty, so they are filled in here and the readiness loop
  // can call them without testing.
  if (!_setup.pause) _setup.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  if (!_setup.monotonicMicros) _setup.monotonicMicros = [] { return int64_t(steadyMicros()); };
}

fs::path ConfiguredHandoff::_record(const std::string& name) const { return platform::absoluteNormal(_root) / name; }

bool ConfiguredHandoff::_present(const fs::path& file) { return !platform::isAbsent(file); }

void ConfiguredHandoff::_requireFile(const fs::path& file) {
  need(platform::kindOf(file) == platform::EntryKind::file && platform::resolvesToItself(file),
       "Unsafe process handoff file.");
}

// The length is compared before the content, so a file of another size is never read. Without a
// token of its own the object accepts no record.
void ConfiguredHandoff::_requireToken(const fs::path& file) const {
  _requireFile(file);
  const std::optional<uint64_t> size = platform::regularFileSize(file);
  bool same = _token && size == 32u;
  if (same) same = platform::readFile(file, 32) == *_token;
  need(same, "Process handoff token differs.");
}

// Both prepare() and release() begin here. The root must equal the approved one after
// normalization, and the resolved running executable must be the runner inside root/current, so a
// copy started from elsewhere cannot hand over the installation.
void ConfiguredHandoff::_validateRoot() const {
  const fs::path root = platform::absoluteNormal(_root);
  need(!_setup.approvedRoot.empty() && root == platform::absoluteNormal(_setup.approvedRoot),
       "Unapproved managed installation.");
  UpdateOwnership(root).validateRoot();
  const fs::path application = root / "current" / std::string(UpdateBoundary::runnerExecutable);
  const bool real =
      platform::kindOf(application) == platform::EntryKind::file && platform::resolvesToItself(application);
  const std::optional<fs::path> running =
      _setup.runningExecutable.empty() ? std::nullopt : platform::resolvedPath(_setup.runningExecutable);
  need(real && running && platform::absoluteNormal(*running) == application,
       "HVL must run from its managed installation.");
}

void ConfiguredHandoff::_publish(const std::string& name) {
  need(_token.has_value(), "Process handoff unavailable.");
  const fs::path record = _record(name);
  // The helper watches for the final name. Writing under .pending and then renaming means it finds
  // either no record or a complete one.
  need(!_present(record) && !_present(pendingOf(record)), "Existing handoff evidence.");
  // Exclusive creation flushes the file and its folder, the rename both folders.
  platform::createExclusive(pendingOf(record), *_token);
  faultPoint("update.handoff.pending");
  platform::moveNoReplace(pendingOf(record), record);
  faultPoint("update.handoff.published");
  // Reads the record back, so a publish that returns normally has left this handoff's token under
  // the final name.
  _requireToken(record);
}

// Leaves one verified copy of a helper in the Installer folder. The source must be the named file
// in root/current/updater with the expected size and digest, and the destination must sit directly
// in Installer. Calling it again with a matching copy in place checks that copy and writes
// nothing.
void ConfiguredHandoff::_stageRuntimeHelper(const fs::path& copy, uint64_t size, const std::string& name,
                                            const std::string& digest, const fs::path& source) const {
  need(copy.is_absolute() && source.is_absolute() && hexDigest(digest) && size > 0,
       "Trusted production helper identity unavailable.");
  const fs::path root = platform::absoluteNormal(_root);
  need(platform::absoluteNormal(source) == root / "current" / "updater" / name,
       "Updater helper source is outside the signed runtime.");
  _requireFile(source);
  need(platform::regularFileSize(source) == size, "Updater helper source length differs.");
  const std::string sourceDigest = sha256File(source);
  // Hashing takes time, so the file's kind, path and size are checked again afterwards, before the
  // digest is accepted.
  _requireFile(source);
  need(sourceDigest == digest && platform::regularFileSize(source) == size, "Updater helper source identity differs.");

  const fs::path installer = platform::absoluteNormal(_setup.installer);
  need(platform::kindOf(installer) == platform::EntryKind::directory && platform::resolvesToItself(installer),
       "Trusted Installer directory unavailable.");
  const fs::path target = platform::absoluteNormal(copy);
  need(target.parent_path() == installer, "Updater helper destination is outside Installer.");
  // For HVL-ProductionUpdateHandoff.exe the stem is HVL-ProductionUpdateHandoff, so
  // HVL-ProductionUpdateHandoff-0.4.8+46.exe passes. The four added characters stop the stem and
  // ".exe" from overlapping in a short name.
  const std::string stem = fs::path(name).stem().string();
  const std::string file = target.filename().string();
  need(file.size() >= stem.size() + 4 && file.starts_with(stem) && file.ends_with(".exe"),
       "Updater helper destination name rejected.");

  const platform::EntryKind kind = platform::kindOf(target);
  // An existing copy is never replaced: it either matches in size and digest or stops the handoff.
  if (kind == platform::EntryKind::file) {
    _requireFile(target);
    need(platform::regularFileSize(target) == size, "Existing version-pinned helper length differs.");
    need(sha256File(target) == digest, "Existing version-pinned helper identity differs.");
    return;
  }
  need(kind == platform::EntryKind::absent, "Updater helper destination is not a regular file.");
  const fs::path pending = pendingOf(target);
  // The copy is checked under its pending name, so a short or altered one never gets the name that
  // prepare() launches.
  copyFlushed(source, pending);
  _requireFile(pending);
  need(platform::regularFileSize(pending) == size, "Staged updater helper length differs.");
  need(sha256File(pending) == digest, "Staged updater helper identity differs.");
  platform::moveNoReplace(pending, target);
  faultPoint("update.helper.moved");
  _requireFile(target);
}

void ConfiguredHandoff::_verifyHelper() const {
  const fs::path updater = platform::absoluteNormal(_root) / "current" / "updater";
  const fs::path installer = platform::absoluteNormal(_setup.installer);
  const HelperIdentity& handoff = _setup.handoffHelper;
  const HelperIdentity& supervisor = _setup.supervisorHelper;
  _stageRuntimeHelper(installer / kHandoffCopy, handoff.size, kHandoffSource, handoff.sha256, updater / kHandoffSource);
  _stageRuntimeHelper(installer / kSupervisorCopy, supervisor.size, kSupervisorSource, supervisor.sha256,
                      updater / kSupervisorSource);
  // The handoff copy is checked once more after both are staged, because it is the one prepare()
  // starts; staging the supervisor took time in between.
  const fs::path started = installer / kHandoffCopy;
  _requireFile(started);
  need(platform::regularFileSize(started) == handoff.size, "Updater handoff length differs.");
  const std::string digest = sha256File(started);
  _requireFile(started);
  need(digest == handoff.sha256 && platform::regularFileSize(started) == handoff.size,
       "Updater handoff identity differs.");
}

void ConfiguredHandoff::prepare(const std::function<bool()>& authorized) {
  _validateRoot();
  // The token stays set after a failed attempt too, so a retry needs a new object.
  need(!_token.has_value() && authorized(), "Process handoff unavailable.");
  for (const char* name : kRecords)
    need(!_present(_record(name)) && !_present(pendingOf(_record(name))),
         "Existing installation handoff requires recovery.");
  // Done before any record exists: a helper that fails its checks leaves no request behind.
  _verifyHelper();
  need(authorized(), "Installation authorization expired.");
  // Captured before the launch, so the helper gets this process's id together with its creation
  // time. An id alone could later belong to another process.
  platform::ProcessExit self = platform::ProcessExit::capture(_setup.runningExecutable, _setup.processId);
  try {
    _token = newToken();
    _publish("process-handoff.request");
    const platform::ProcessIdentity& identity = self.identity();
    const fs::path root = platform::absoluteNormal(_root);
    platform::startDetached(platform::absoluteNormal(_setup.installer) / kHandoffCopy,
                            {"--configured-production-handoff", root.string(), *_token,
                             std::to_string(identity.processId), std::to_string(identity.creationTime), "60"},
                            root);
    // Set once the start has returned without an error; release() refuses without it.
    _launched = true;
    const int64_t started = _setup.monotonicMicros();
    for (;;) {
      // The window is 10000000 microseconds, or 10 seconds, with 50 ms pauses, so about 200 looks
      // at most. The time is tested before the record, so a ready record first seen after the
      // window does not count, and lost authorization ends the wait at the next round.
      need(_setup.monotonicMicros() - started < kReadinessMicros, "Updater readiness timed out.");
      need(authorized(), "Updater readiness unavailable.");
      if (_present(_record("process-handoff.ready"))) break;
      _setup.pause(kReadinessLook);
    }
    _requireToken(_record("process-handoff.ready"));
  } catch (...) {
    // The helper may already be running, so the failure is also published as a cancel record. If
    // that fails, its error replaces the first one; an error from close() is dropped so that it
    // cannot hide either.
    std::exception_ptr failure = std::current_exception();
    try {
      cancel();
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      self.close();
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  self.close();
}

void ConfiguredHandoff::release(const std::function<bool()>& libraryClosed, const std::function<bool()>& authorized) {
  _validateRoot();
  need(!_released && _launched && authorized() && libraryClosed(), "Installation release unavailable.");
  _requireToken(_record("process-handoff.ready"));
  need(!_present(_record("process-handoff.cancel")), "Installation was cancelled.");
  // Hashing the helpers takes a while, so authorization and the closed library are tested on both
  // sides of it.
  _verifyHelper();
  need(_launched && authorized() && libraryClosed(), "Installation release unavailable.");
  // A cancel may have landed while the helpers were checked.
  need(!_present(_record("process-handoff.cancel")), "Installation was cancelled.");
  _publish("process-handoff.release");
  // Set after the publish succeeded; from here on cancel() does nothing.
  _released = true;
}

// Does nothing before a token exists or after release. A repeated cancel checks the record already
// there, since _publish() would refuse an existing one.
void ConfiguredHandoff::cancel() {
  if (!_token || _released) return;
  const fs::path record = _record("process-handoff.cancel");
  if (_present(record))
    _requireToken(record);
  else
    _publish("process-handoff.cancel");
}

}  // namespace hvl
