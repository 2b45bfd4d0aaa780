/*
 * Decides whether this edition may synchronize, which NAS hosts it may talk to, and which
 * directories count as its production storage. Most checks throw on failure instead of returning a
 * result. admitWorkspace has to succeed once before the library, generation and transaction checks
 * can pass, because they build their expected paths from the admitted workspace. The admitted path
 * and the test identity are process-wide state behind one mutex.
 */
#include "app/core/production_guards.h"

#include <mutex>
#include <regex>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/net/url.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "edition_constants.h"

namespace hvl {
namespace {

using platform::EntryKind;

// One mutex guards both values below. It is not recursive, so code holding it must not call
// current() or admittedWorkspace(), which lock it themselves.
std::mutex& stateMutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& admitted() {
  static std::optional<fs::path> value;
  return value;
}
std::optional<HvlNasConfiguration::Identity>& identityOverride() {
  static std::optional<HvlNasConfiguration::Identity> value;
  return value;
}

// Goes through requireWorkspace, so each call checks the workspace directory and its marker again
// and fails if nothing has been admitted.
fs::path inWorkspace(std::string_view name) { return HvlProductionStorage::requireWorkspace() / std::string(name); }

// Accepts exactly 64 lowercase hex digits; uppercase A to F is refused.
bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// ---- edition ----

bool HvlEditionConfiguration::editionAdmitted() {
  return edition::name == "production" || edition::name == "development";
}

void HvlEditionConfiguration::requireDevelopmentRuntime() {
  throw StateError("This synchronization runtime has not been authorized for the selected application edition.");
}

void HvlEditionConfiguration::requireAdmittedEdition() {
  if (!editionAdmitted()) requireDevelopmentRuntime();
}

// ---- NAS identity ----

HvlNasConfiguration::Identity HvlNasConfiguration::current() {
  std::lock_guard lock(stateMutex());
  // An override replaces the whole identity, not single fields. Setting it to nullopt brings the
  // built-in edition constants back.
  if (identityOverride()) return *identityOverride();
  return Identity{false, std::string(edition::authHost), std::string(edition::syncHost),
                  std::string(edition::sourceSha256)};
}

void HvlNasConfiguration::overrideForTesting(std::optional<Identity> identity) {
  std::lock_guard lock(stateMutex());
  identityOverride() = std::move(identity);
}

bool HvlNasConfiguration::validHost(std::string_view host) {
  static const std::regex shape("^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$");
  std::string h(host);
  if (!std::regex_match(h, shape)) return false;
  // The pattern above allows dots anywhere inside the name, so empty labels such as "a..b" need
  // this separate test.
  if (h.find("..") != std::string::npos) return false;
  // The leading dot forces a label boundary. With a domain of "example.test", "nas.example.test"
  // passes, while "example.test" and "myexample.test" do not.
  std::string suffix = "." + std::string(edition::domain);
  return text::endsWith(h, suffix) && h.size() > suffix.size();
}

void HvlNasConfiguration::requireNasConfiguration() {
  Identity id = current();
  need(!id.standalone, "Standalone applications do not use NAS synchronization.");
  need(validHost(id.authHost) && validHost(id.syncHost) && isHexDigest(id.sourceSha256),
       "Explicit independent production NAS identity required.");
}

std::string HvlNasConfiguration::authHost() {
  requireNasConfiguration();
  return current().authHost;
}
std::string HvlNasConfiguration::syncHost() {
  requireNasConfiguration();
  return current().syncHost;
}
std::string HvlNasConfiguration::authOrigin() { return "https://" + authHost() + "/"; }
std::string HvlNasConfiguration::syncOrigin() { return "https://" + syncHost() + "/"; }
std::string HvlNasConfiguration::serviceIdentity() {
  requireNasConfiguration();
  return std::string(edition::syncServiceIdentity);
}
std::string HvlNasConfiguration::sourceSha256() {
  requireNasConfiguration();
  return current().sourceSha256;
}
bool HvlNasConfiguration::expectsProductionData() {
  requireNasConfiguration();
  return true;
}

bool HvlNasConfiguration::acceptsSyncOrigin(std::string_view uri) {
  // An unusable NAS configuration throws here; false is returned only for an address that does not
  // match.
  std::string host = syncHost();
  auto url = net::parseUrl(uri);
  if (!url) return false;
  // The path is checked as written: the URL library fills in a missing one and
  // removes dot segments ("https://host", "https://host/a/..").
  size_t authority = uri.find("://");
  size_t path = authority == std::string_view::npos ? authority : uri.find_first_of("/?#", authority + 3);
  bool rootPath = path != std::string_view::npos && uri.substr(path) == "/";
  // Only the address's host is lowercased, since validHost has already limited the configured one
  // to lowercase.
  return url->scheme == "https" && text::asciiLower(url->host) == host && url->defaultPort() && rootPath &&
         url->path == "/" && !url->user && !url->password && !url->query && !url->fragment;
}

// ---- production storage ----

void HvlProductionStorage::requireDirectory(const fs::path& dir) {
  need(platform::kindOf(dir) == EntryKind::directory, "Production storage directory missing or linked.");
  need(platform::resolvesToItself(dir), "Redirected production storage rejected.");
}

// An absent file, another kind of entry or invalid UTF-8 gives false, not an error. Trimming lets
// a marker end with a line break.
bool HvlProductionStorage::markerHolds(const fs::path& file, std::string_view value) {
  if (platform::kindOf(file) != EntryKind::file) return false;
  auto content = platform::readMarker(file, 1024);
  return content && text::isValidUtf8(*content) && text::trim(*content) == value;
}

void HvlProductionStorage::requireMarker(const fs::path& dir, std::string_view name, std::string_view value) {
  need(markerHolds(dir / std::string(name), value), "Production storage identity marker differs.");
}

fs::path HvlProductionStorage::expectedWorkspace() {
  HvlNasConfiguration::requireNasConfiguration();
  fs::path support;
  try {
    support = platform::applicationSupportFolder();
  } catch (const Failure&) {
    throw StateError("Application support directory unavailable.");
  }
  need(platform::kindOf(support) == EntryKind::directory, "Application support directory unavailable.");
  auto resolved = platform::resolvedPath(support);
  need(resolved.has_value(), "Application support directory unavailable.");
  // Only the support folder is resolved. The workspace name is appended as it is, and
  // admitWorkspace checks the directory itself for redirection.
  return *resolved / std::string(HvlEditionConfiguration::workspaceName);
}

void HvlProductionStorage::admitWorkspace(const fs::path& dir) {
  fs::path expected = expectedWorkspace();
  requireDirectory(dir);
  need(platform::samePath(dir, expected), "Workspace is outside the approved production application directory.");
  requireMarker(dir, HvlEditionConfiguration::workspaceMarkerName, HvlEditionConfiguration::workspaceMarkerValue);
  // The lock is taken only now because expectedWorkspace reads the NAS identity under the same
  // mutex and would deadlock. A failed check above leaves an earlier admission in place.
  std::lock_guard lock(stateMutex());
  admitted() = platform::absoluteNormal(dir);
}

std::optional<fs::path> HvlProductionStorage::admittedWorkspace() {
  std::lock_guard lock(stateMutex());
  return admitted();
}

void HvlProductionStorage::resetForTesting() {
  std::lock_guard lock(stateMutex());
  admitted().reset();
}

// Admission alone is not relied on: the directory and marker are read again on each call, since
// either may have changed on disk meanwhile.
fs::path HvlProductionStorage::requireWorkspace() {
  auto dir = admittedWorkspace();
  need(dir.has_value(), "Production workspace has not been admitted.");
  requireDirectory(*dir);
  requireMarker(*dir, HvlEditionConfiguration::workspaceMarkerName, HvlEditionConfiguration::workspaceMarkerValue);
  return *dir;
}

void HvlProductionStorage::requireLibrary(const fs::path& dir) {
  need(platform::samePath(dir, inWorkspace(libraryName)), "Production library location differs.");
  requireDirectory(dir);
  requireMarker(dir, libraryMarkerName, libraryMarkerValue);
  need(platform::kindOf(dir / std::string(databaseName)) == EntryKind::file,
       "Production library database missing or linked.");
  requireDirectory(dir / std::string(photosName));
}

// Looser than requireLibrary: the directory may be absent, and its marker, database and
// photographs are not looked at.
void HvlProductionStorage::requireActiveLibraryPath(const fs::path& dir) {
  need(platform::samePath(dir, inWorkspace(libraryName)), "Production active library path differs.");
  EntryKind kind = platform::kindOf(dir);
  need(kind == EntryKind::absent || kind == EntryKind::directory, "Invalid production active library location.");
  if (kind == EntryKind::directory) requireDirectory(dir);
}

void HvlProductionStorage::requireTransactionRoot(const fs::path& dir) {
  need(platform::samePath(dir, inWorkspace(transactionRootName)), "Production activation transaction path differs.");
  requireDirectory(dir);
}

// A generation may sit in one of five places: the active library, "candidate" under the
// transaction root, or "next", "previous" or "uncommitted" under R19_Transaction. Besides its
// place, it needs the library marker, a database file and a photographs directory.
void HvlProductionStorage::requireGeneration(const fs::path& generation, const fs::path& transactionRoot) {
  requireTransactionRoot(transactionRoot);
  requireDirectory(generation);
  const fs::path active = inWorkspace(libraryName);
  const fs::path tx = transactionRoot / "R19_Transaction";
  const bool approved =
      platform::samePath(generation, active) || platform::samePath(generation, transactionRoot / "candidate") ||
      platform::samePath(generation, tx / "next") || platform::samePath(generation, tx / "previous") ||
      platform::samePath(generation, tx / "uncommitted");
  need(approved, "Generation is outside the approved production transaction.");
  requireMarker(generation, libraryMarkerName, libraryMarkerValue);
  need(platform::kindOf(generation / std::string(databaseName)) == EntryKind::file,
       "Production generation database missing or linked.");
  requireDirectory(generation / std::string(photosName));
}

// The source must be a complete generation, but the target needs only to be a directory, as it has
// no marker yet and would fail requireGeneration. The marker is read back at the end to confirm
// what was written.
void HvlProductionStorage::copyGenerationIdentity(const fs::path& target, const fs::path& source,
                                                  const fs::path& transactionRoot) {
  requireGeneration(source, transactionRoot);
  requireTransactionRoot(transactionRoot);
  requireDirectory(target);
  const fs::path active = inWorkspace(libraryName);
  // "next" is also a valid source location, so the test against the source is needed to stop a
  // generation being copied onto itself.
  need(!platform::samePath(target, source) && !platform::samePath(target, active) &&
           platform::samePath(target, transactionRoot / "R19_Transaction" / "next"),
       "Production generation copy destination differs.");
  const fs::path marker = target / std::string(libraryMarkerName);
  need(platform::isAbsent(marker), "Refusing to overwrite production generation identity.");
  std::string bytes = platform::readFile(source / std::string(libraryMarkerName), 1024);
  try {
    platform::createExclusive(marker, bytes);
  } catch (const FileSystemError&) {
    // Someone put a marker there between the check and the write.
    need(false, "Refusing to overwrite production generation identity.");
  }
  requireMarker(target, libraryMarkerName, libraryMarkerValue);
}

// Reports a wrong location by throwing, so a normal return means the path was accepted.
bool HvlProductionStorage::isDisposableRoot(const fs::path& library) {
  requireActiveLibraryPath(library);
  return true;
}

bool HvlProductionStorage::isPathAbsent(const fs::path& path) { return platform::isAbsent(path); }

void HvlProductionStorage::checkPendingActivation(const fs::path& library) {
  // The library path is checked first, before the transaction root is derived from it. Anything
  // found under the pending name stops the caller until it has been recovered.
  if (isDisposableRoot(library) && !isPathAbsent(transactionRootOf(library) / std::string(pendingActivationName)))
    throw StateError("Disposable application activation requires explicit recovery.");
}

// ---- generation swap paths ----

fs::path HvlProductionStorage::transactionRootOf(const fs::path& library) {
  // Only the last component of the library path is used: a library named "Main" gives
  // StepR19_X17D_Main directly inside the workspace, wherever the given path lies. The directory
  // need not exist.
  fs::path workspace = platform::absoluteNormal(HvlProductionStorage::requireWorkspace());
  return workspace / ("StepR19_X17D_" + platform::absoluteNormal(library).filename().string());
}

}  // namespace hvl
