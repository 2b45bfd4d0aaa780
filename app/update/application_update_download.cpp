/*
 * Streams a release's package to disk, proves its length and digest, and later removes such
 * packages again. A download works in a freshly named folder: bytes are hashed as they land in
 * package.partial, the file is renamed once length and digest agree, and the renamed file is then
 * read back and hashed a second time. Refusals travel as exceptions, and the download's own catch
 * block clears its folder on the way out. The clean-up half works from paths alone and repeats the
 * folder name prefix in its patterns, so a change of prefix has to be made in both halves.
 */
#include "app/update/application_update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <system_error>

#include "app/base/sha256.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/update/update_file.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

void failDownload(const char* message) { throw ApplicationDownloadFailure(message); }

}  // namespace

ApplicationDownloadFailure::ApplicationDownloadFailure(std::string message)
    : Failure("ApplicationDownloadFailure", std::move(message)) {}

std::string ApplicationDownloadFailure::display() const { return message(); }

// Tests run from cheap to costly, so a file of the wrong length is refused without being hashed.
// The digests are compared as text, and a parsed manifest holds its digest in lowercase.
void VerifiedApplicationPackage::verifyPersistedFile() const {
  std::optional<uint64_t> size = platform::regularFileSize(file);
  if (!size) failDownload("Verified application package is missing.");
  if (*size != uint64_t(package.sizeBytes)) failDownload("Persisted application package length differs.");
  if (sha256File(file) != package.sha256) failDownload("Persisted application package digest differs.");
}

VerifiedApplicationPackage ApplicationUpdateDownloader::download(
    const std::function<bool()>& cancelled, const ApplicationVersion& installed,
    const std::function<void(const ApplicationDownloadProgress&)>& progress, const VerifiedApplicationRelease& release,
    const fs::path& stagingDirectory) const {
  // Empty when the release is not newer than the installed version or carries no windows package.
  std::optional<ApplicationUpdatePackage> package = release.manifest.candidateFor(installed);
  if (!package) failDownload("No eligible application package.");
  const HttpsTransport& transport = _endpoints.transport();
  // Called between the slow steps, so a cancellation that arrives during one of them is noticed
  // before the next begins.
  const auto stopIfCancelled = [&] {
    transport.requireAuthorized();
    if (cancelled()) failDownload("Application download cancelled.");
  };
  stopIfCancelled();
  if (platform::kindOf(stagingDirectory) != platform::EntryKind::directory)
    failDownload("Application update staging directory is missing.");

  // A folder of its own for every download, never one that exists.
  const fs::path folder = stagingDirectory / (std::string(folderPrefix) + newToken());
  // Stays outside the try block: if creation fails, the catch must not delete a folder this call
  // did not make.
  platform::createDirectory(folder);
  try {
    const fs::path partial = folder / "package.partial";
    const int64_t total = package->sizeBytes;
    int64_t written = 0;
    // Hashed as it streams, so the package is read back from disk only once,
    // under its final name.
    Sha256 streamed;
    {
      // package.partial, created or emptied.
      UpdateFile file(partial, O_WRONLY | O_CREAT | O_TRUNC);
      progress({0, total});
      _endpoints.streamApplicationPackage(
          cancelled,
          [&](std::string_view chunk) {
            if (cancelled()) failDownload("Application download cancelled.");
            // Written as a subtraction because `written` never passes `total`, so the right side
            // cannot go negative. With a total of 1000 and 900 written, a chunk of 100 passes and
            // one of 101 is refused before it reaches the disk.
            if (int64_t(chunk.size()) > total - written) failDownload("Application package exceeded expected length.");
            file.write(chunk);
            streamed.update(chunk);
            written += int64_t(chunk.size());
            progress({written, total});
          },
          installed, release);
      // Must come before the length is read from disk and before the rename.
      file.flushAndClose();
    }
    stopIfCancelled();
    // Catches a stream that ended early, which the chunk test cannot see. A missing file gives an
    // empty optional, which compares unequal and so fails here too.
    if (written != total || platform::regularFileSize(partial) != uint64_t(total))
      failDownload("Application package length verification failed.");
    if (streamed.finishHex() != package->sha256) failDownload("Application package SHA-256 verification failed.");
    stopIfCancelled();
    const fs::path final = folder / "package.zip";
    platform::moveNoReplace(partial, final);
    VerifiedApplicationPackage verified{release, *package, final};
    // Still inside the try block, so a mismatch found on reading back removes the folder as well.
    verified.verifyPersistedFile();
    stopIfCancelled();
    return verified;
  } catch (...) {
    // A folder that will not go is the failure the caller must see.
    std::error_code error;
    // The error_code form reports a failed removal through `error`, so the exception being handled
    // can be rethrown when the folder did go.
    fs::remove_all(folder, error);
    if (error) throw FileSystemError("Cannot delete folder", folder.string(), error.value());
    throw;
  }
}

void ApplicationUpdateCleanup::discard(const fs::path& packageFile) const {
  const fs::path staging = platform::absoluteNormal(_stagingDirectory);
  const fs::path file = platform::absoluteNormal(packageFile);
  const fs::path folder = file.parent_path();
  static const std::regex folderName("^hvl-update-[A-Za-z0-9_-]+$");
  const std::string fileName = file.filename().string();
  // With staging at /s, /s/hvl-update-a1/package.zip passes, while /s/hvl-update-a1/x/package.zip
  // fails because its folder's parent is not /s.
  need(folder.parent_path() == staging && std::regex_match(folder.filename().string(), folderName) &&
           (fileName == "package.zip" || fileName == "package.apk"),
       "Unapproved update cleanup location.");
  need(platform::kindOf(staging) == platform::EntryKind::directory, "Update staging directory unavailable.");
  need(platform::resolvesToItself(staging), "Redirected update staging rejected.");

  platform::EntryKind folderKind = platform::kindOf(folder);
  // A folder already gone counts as discarded, so a repeated call does no harm.
  if (folderKind == platform::EntryKind::absent) return;
  need(folderKind == platform::EntryKind::directory && platform::resolvesToItself(folder),
       "Redirected update directory rejected.");
  platform::EntryKind fileKind = platform::kindOf(file);
  // An absent file is no error either: a discard that stopped after the unlink can be finished by
  // calling again.
  if (fileKind != platform::EntryKind::absent) {
    need(fileKind == platform::EntryKind::file && platform::resolvesToItself(file),
         "Redirected update package rejected.");
    if (::unlink(file.c_str()) != 0) throw FileSystemError("Cannot delete file", file.string(), errno);
  }
  // A folder holding anything else is kept. ENOTEMPTY is tolerated because an entry can appear
  // between the listing and the rmdir.
  if (platform::listNames(folder).empty() && ::rmdir(folder.c_str()) != 0 && errno != ENOTEMPTY)
    throw FileSystemError("Cannot delete folder", folder.string(), errno);
}

void ApplicationUpdateCleanup::sweepLeftovers(const std::vector<fs::path>& keep) const {
  const fs::path staging = platform::absoluteNormal(_stagingDirectory);
  if (platform::kindOf(staging) != platform::EntryKind::directory || !platform::resolvesToItself(staging)) return;
  static const std::regex folderName("^hvl-update-[A-Za-z0-9_-]+$");
  std::vector<fs::path> kept;
  // Callers name files but the sweep works on folders, so each file is reduced to its parent, in
  // the same normal form as `staging`, for the comparison below.
  for (const fs::path& file : keep) kept.push_back(platform::absoluteNormal(file).parent_path());
  for (const std::string& name : platform::listNames(staging)) {
    const fs::path folder = staging / name;
    if (!std::regex_match(name, folderName) || std::find(kept.begin(), kept.end(), folder) != kept.end()) continue;
    if (platform::kindOf(folder) != platform::EntryKind::directory || !platform::resolvesToItself(folder)) continue;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

}  // namespace hvl
