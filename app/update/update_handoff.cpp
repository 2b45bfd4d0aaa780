/*
 * Copies a verified update package with its signed manifest and signature into a fresh folder,
 * proves the copy from what lies on disk, and takes such a folder down again. prepare checks
 * authorization and release first, writes the three files, then runs verifyEvidence on the result;
 * a failure once the folder exists triggers a cleanup. verifyEvidence needs only the folder, the
 * installed version and a verifier, so a later step can repeat it. discard refuses a folder with
 * foreign content.
 */
#include "app/update/update_handoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/update/update_file.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

// Must match the names built by manifestFile, signatureFile and packageFile: both the cleanup and
// discard recognise the evidence through this list.
constexpr const char* kEvidenceNames[] = {"manifest.json", "manifest.sig", "package.zip"};
constexpr size_t kCopyChunk = 1 << 20;

bool plainFile(const fs::path& path) {
  return platform::kindOf(path) == platform::EntryKind::file && platform::resolvesToItself(path);
}

bool plainDirectory(const fs::path& path) {
  return platform::kindOf(path) == platform::EntryKind::directory && platform::resolvesToItself(path);
}

// What a failed preparation leaves: its own evidence files go, the folder
// only when nothing else came to be in it.
void cleanPartialFolder(const fs::path& folder) {
  // Results of unlink and rmdir go unchecked here, so the caller sees the exception that stopped
  // the preparation and not one from the cleanup.
  for (const char* name : kEvidenceNames) {
    const fs::path file = folder / name;
    if (platform::kindOf(file) == platform::EntryKind::file) ::unlink(file.c_str());
  }
  ::rmdir(folder.c_str());
}

}  // namespace

std::shared_ptr<UpdateHandoff> UpdateHandoff::prepare(const ApplicationVersion& installed,
                                                      const VerifiedApplicationPackage& package,
                                                      const fs::path& stagingDirectory,
                                                      const std::function<bool()>& authorized,
                                                      const ApplicationReleaseVerifier& verifier) {
  need(authorized(), "Update authorization unavailable.");
  need(package.package.platform == UpdatePlatform::windows, "Windows update package required.");
  // Verified anew from the raw bytes, so the comparison below measures the package against signed
  // values and not against the release fields passed in.
  VerifiedApplicationRelease release = verifier.verify(package.release.manifestBytes, package.release.signatureBytes);
  auto candidate = release.manifest.candidateFor(installed);
  need(candidate && candidate->sha256 == package.package.sha256 && candidate->sizeBytes == package.package.sizeBytes &&
           candidate->path == package.package.path,
       "Installer release evidence differs.");
  package.verifyPersistedFile();
  need(authorized(), "Update authorization expired.");

  const fs::path staging = platform::absoluteNormal(stagingDirectory);
  need(platform::kindOf(staging) == platform::EntryKind::directory, "Installer staging unavailable.");
  need(platform::resolvesToItself(staging), "Redirected installer staging rejected.");
  const fs::path folder = staging / (std::string(folderPrefix) + newToken());
  // Stays outside the try: if creation throws, the cleanup must not run on a folder this call
  // didn't make.
  platform::createDirectory(folder);

  auto handoff = std::make_shared<UpdateHandoff>(UpdateHandoff{folder});
  try {
    platform::createExclusive(handoff->manifestFile(), release.manifestBytes);
    platform::createExclusive(handoff->signatureFile(), release.signatureBytes);
    {
      UpdateFile source(package.file, O_RDONLY);
      UpdateFile target(handoff->packageFile(), O_WRONLY | O_CREAT | O_EXCL);
      std::string buffer(kCopyChunk, '\0');
      int64_t copied = 0;
      while (size_t n = source.read(buffer.data(), buffer.size())) {
        need(authorized(), "Update authorization expired.");
        copied += int64_t(n);
        // Tested before the write, so the target can't outgrow the signed size. With 1,500,000
        // signed bytes, reads of 1,048,576 and 451,424 end exactly on the limit; one more byte
        // throws with nothing further written.
        need(copied <= candidate->sizeBytes, "Installer package exceeds signed size.");
        target.write(std::string_view(buffer.data(), n));
      }
      target.flushAndClose();
      need(copied == candidate->sizeBytes, "Installer package is incomplete.");
    }
    platform::flushDirectory(folder);
    // Reads the copies back, so the folder is accepted by the same test a later step applies.
    // Authorization is asked once more afterwards because hashing takes time.
    handoff->verifyEvidence(installed, verifier);
    need(authorized(), "Update authorization expired.");
  } catch (...) {
    cleanPartialFolder(folder);
    throw;
  }
  return handoff;
}

void UpdateHandoff::verifyEvidence(const ApplicationVersion& installed,
                                   const ApplicationReleaseVerifier& verifier) const {
  need(plainFile(manifestFile()) && plainFile(signatureFile()) && plainFile(packageFile()),
       "Installer evidence file missing or redirected.");
  auto manifestSize = platform::regularFileSize(manifestFile());
  auto signatureSize = platform::regularFileSize(signatureFile());
  // Each size is tested for presence before it is dereferenced, and the limits here match those
  // given to readFile below. An empty manifest fails.
  need(manifestSize && *manifestSize >= 1 && *manifestSize <= ApplicationUpdateManifest::maxBytes && signatureSize &&
           *signatureSize == 64,
       "Installer metadata length invalid.");
  VerifiedApplicationRelease release = verifier.verify(
      platform::readFile(manifestFile(), ApplicationUpdateManifest::maxBytes), platform::readFile(signatureFile(), 64));
  auto candidate = release.manifest.candidateFor(installed);
  need(candidate.has_value(), "Installer release is not newer.");
  _verifyFile(packageFile(), candidate->sizeBytes, candidate->sha256);
}

void UpdateHandoff::_verifyFile(const fs::path& file, int64_t size, const std::string& sha256) {
  need(platform::regularFileSize(file) == uint64_t(size), "Installer package length differs.");
  need(sha256File(file) == sha256, "Installer package digest differs.");
  // The second look catches a file whose length changed while it was being hashed.
  need(platform::regularFileSize(file) == uint64_t(size), "Installer package changed.");
}

void PreparedEvidenceCleanup::discard(const UpdateHandoff& handoff) {
  const fs::path folder = platform::absoluteNormal(handoff.folder);
  const fs::path parent = folder.parent_path();
  need(plainDirectory(parent) && plainDirectory(folder), "Unsafe installer staging.");
  // rfind from position 0 matches only at the start: "hvl-install-ab" passes, "old-hvl-install-ab"
  // does not. The staging directory's own name is fixed too.
  need(folder.filename().string().rfind(UpdateHandoff::folderPrefix, 0) == 0 &&
           parent.filename() == "application-updates",
       "Unapproved installer staging directory.");
  const std::vector<std::string> names = platform::listNames(folder);
  // All names are checked before the first deletion. With manifest.json and notes.txt present,
  // notes.txt throws and both files stay. A missing evidence file is no obstacle.
  for (const std::string& name : names) {
    bool known = false;
    for (const char* evidence : kEvidenceNames) known = known || name == evidence;
    need(known && plainFile(folder / name), "Unexpected installer evidence preserved.");
  }
  for (const std::string& name : names)
    if (::unlink((folder / name).c_str()) != 0)
      throw FileSystemError("Cannot delete file", (folder / name).string(), errno);
  if (::rmdir(folder.c_str()) != 0) throw FileSystemError("Cannot delete folder", folder.string(), errno);
}

}  // namespace hvl
