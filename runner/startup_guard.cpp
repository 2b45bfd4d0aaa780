/*
 * Decides whether the runner may start around an update, from the command-line tail, the
 * executable's path and small files in the installation. An ordinary start needs the recovery
 * marker absent; a guarded one needs it present, along with the other files its location calls
 * for. The guarded path parses the token, picks the managed or the fixture location by the
 * executable's path, and checks folders and files there. The one-time permit is matched and
 * removed last, so a refusal at an earlier check leaves it in place.
 */
#include "runner/startup_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/base/text.h"
#include "app/platform/file_descriptor.h"
#include "edition_constants.h"
#include "runner/executable_path.h"

namespace hvl::runner {

namespace fs = std::filesystem;

namespace {

// Also sizes the read buffer in FileHoldsExactly, which has one byte more to notice a longer file.
constexpr size_t kMaxGuardFileBytes = 128;
constexpr std::string_view kInstallationMarker = "HVL_V048_MANAGED_PRODUCTION_INSTALLATION_V1";
constexpr std::string_view kOwnershipFixture = "HVL_V048_INSTALL_OWNERSHIP_FIXTURE";
constexpr std::string_view kSessionFixture = "HVL_V048_APPLICATION_HEALTH_FIXTURE";
constexpr std::string_view kProbeFixture = "HVL_V048_GUARDED_HEALTH_FIXTURE";
constexpr std::string_view kRecoveryMarker = "hvl-update-recovery.required";
constexpr std::string_view kExecutableName = "halvenor";

// Empty text passes, so callers check the length themselves.
bool isLowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isToken(std::string_view text) { return text.size() == 32 && isLowerHex(text); }

// Leaving out '/' and '.' keeps the name to a single folder directly under the fixture folder.
bool isOwnershipName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A directory itself, not a link to one.
bool isPlainDirectory(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Present, and neither a folder nor a link.
bool isPresentNonFolder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode);
}

bool productionRoad(const std::string& token, const fs::path& root) {
  fs::path current = root / "current";
  if (!isPlainDirectory(root) || !isPlainDirectory(current)) return false;
  if (!FileHoldsExactly(root / "HVL_INSTALLATION.txt", kInstallationMarker, false)) return false;
  // A session runs while recovery is still marked as required, so the marker that stops an
  // ordinary start must be present here.
  if (!isPresentNonFolder(current / std::string(kRecoveryMarker))) return false;
  if (!FileHoldsExactly(current / "health.token", token, false)) return false;
  return FileHoldsExactly(current / "hvl-update-health.permit", token, true);
}

// Accepts only an executable at temp/R/halvenor, where R must fit one of the fixture name
// patterns; then the files in its folder must match. A probe needs no health.token: its token is
// compared with the permit only.
bool fixtureRoad(bool session, const std::string& token, const std::string& executable, const fs::path& temp) {
  const std::string prefix = temp.string() + "/";
  const std::string suffix = "/" + std::string(kExecutableName);
  // The length test is needed beside the other two. With temp "/t", the path "/t/halvenor" has
  // both the prefix "/t/" and the suffix "/halvenor", sharing one slash, but its 11 characters are
  // not more than 3 + 9. Without the test, the cut for R would start past the end of the folder
  // text and throw.
  if (executable.size() <= prefix.size() + suffix.size() || !text::startsWith(executable, prefix) ||
      !text::endsWith(executable, suffix))
    return false;
  const std::string folder = executable.substr(0, executable.size() - suffix.size());  // D
  const std::string relative = folder.substr(prefix.size());                           // R

  constexpr std::string_view ownerPrefix = "HVL_5F4C2D_";
  constexpr std::string_view ownerSuffix = "/current";
  bool owned = session && relative.size() > ownerPrefix.size() + ownerSuffix.size() &&
               text::startsWith(relative, ownerPrefix) && text::endsWith(relative, ownerSuffix);
  if (owned) {
    // For "HVL_5F4C2D_a/current", 20 characters less 11 and 8 leave the one-character name "a".
    std::string_view name = std::string_view(relative).substr(
        ownerPrefix.size(), relative.size() - ownerPrefix.size() - ownerSuffix.size());
    if (!isOwnershipName(name)) return false;
    fs::path owner = folder.substr(0, folder.size() - ownerSuffix.size());
    if (!isPlainDirectory(owner)) return false;
    if (!FileHoldsExactly(owner / "DISPOSABLE_ONLY.txt", kOwnershipFixture, false)) return false;
  } else {
    std::string_view form = session ? "HVL_5F4C4C_" : "HVL_5F4C5G_";
    // 11 characters of form plus 32 hex digits make exactly 43, so no deeper folder can match.
    if (relative.size() != form.size() + 32 || !text::startsWith(relative, form) ||
        !isLowerHex(std::string_view(relative).substr(form.size())))
      return false;
  }

  if (!isPlainDirectory(temp) || !isPlainDirectory(folder)) return false;
  const fs::path d = folder;
  if (!FileHoldsExactly(d / "DISPOSABLE_ONLY.txt", session ? kSessionFixture : kProbeFixture, false)) return false;
  if (!isPresentNonFolder(d / std::string(kRecoveryMarker))) return false;
  if (session && !FileHoldsExactly(d / "health.token", token, false)) return false;
  return FileHoldsExactly(d / "hvl-update-health.permit", token, true);
}

}  // namespace

// Normalised as text, without reading the disk, because the executable is later compared with
// these paths as plain strings.
GuardLocations GuardLocations::edition() {
  fs::path root = fs::path(std::string(edition::systemRoot)).lexically_normal() / "HVL";
  return {root / "v0.4.8" / "ManagedInstallation", root / "v0.4.8-build" / "Temp"};
}

// Works through one open folder descriptor, so the read, the recheck and the removal concern the
// same folder even if its path is renamed meanwhile.
bool FileHoldsExactly(const fs::path& path, std::string_view expected, bool consume) {
  if (expected.size() > kMaxGuardFileBytes) return false;
  fs::path parent = path.parent_path();
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  platform::FileDescriptor folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return false;
  // O_NONBLOCK: a FIFO in the file's place must not stall the start.
  platform::FileDescriptor file(
      ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return false;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      uint64_t(info.st_size) != expected.size())
    return false;
  char buffer[kMaxGuardFileBytes + 1];
  // Asking for one byte more than expected shows a file that grew after fstat.
  ssize_t n = ::read(file.get(), buffer, expected.size() + 1);
  if (n < 0 || size_t(n) != expected.size() || std::string_view(buffer, size_t(n)) != expected) return false;
  if (!consume) return true;
  // Remove the name only while it still names the file that was read.
  struct stat now {};
  if (::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != info.st_dev ||
      now.st_ino != info.st_ino)
    return false;
  return ::unlinkat(folder.get(), name.c_str(), 0) == 0;
}

bool IsUpdateRecoveryClear() {
  auto executable = executablePath();
  return executable && IsUpdateRecoveryClear(*executable);
}

bool IsUpdateRecoveryClear(const std::string& executable) {
  auto marker = besideExecutable(executable, kRecoveryMarker);
  if (!marker) return false;
  struct stat info {};
  if (::lstat(marker->c_str(), &info) == 0) return false;
  // Other errors, such as a denied search, leave the marker's absence unproven.
  if (errno != ENOENT) return false;
  // ENOENT also comes from a missing folder on the way, which proves nothing.
  fs::path folder = fs::path(*marker).parent_path();
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool AcceptGuardedHealthOption(const std::optional<std::string>& tail) {
  auto executable = executablePath();
  if (!tail || !executable) return false;
  return AcceptGuardedHealthOption(tail, *executable, GuardLocations::edition());
}

bool AcceptGuardedHealthOption(const std::optional<std::string>& tail, const std::string& executable,
                               const GuardLocations& locations) {
  if (!tail) return false;
  bool session = text::startsWith(*tail, kSessionPrefix);
  if (!session && !text::startsWith(*tail, kProbePrefix)) return false;
  std::string token = tail->substr(session ? kSessionPrefix.size() : kProbePrefix.size());
  if (!isToken(token)) return false;
  if (executable.empty() || executable.size() > 32767) return false;

  if (session) {
    const std::string production = (locations.managedRoot / "current" / std::string(kExecutableName)).string();
    // At the managed path the answer is final: a failure there does not go on to the fixture
    // rules. A probe never takes this branch.
    if (executable == production) return productionRoad(token, locations.managedRoot);
  }
  return fixtureRoad(session, token, executable, locations.fixtureTemp);
}

}  // namespace hvl::runner
