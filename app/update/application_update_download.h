#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/update/update_endpoints.h"

namespace hvl {

// A download refusal with its fixed sentence.
class ApplicationDownloadFailure : public Failure {
 public:
  explicit ApplicationDownloadFailure(std::string message);
  std::string display() const override;
};

struct ApplicationDownloadProgress {
  int64_t receivedBytes = 0;
  int64_t totalBytes = 0;
};

// A downloaded package whose length and digest were proven after it took its
// final name. Every later step that relies on the file proves it again.
struct VerifiedApplicationPackage {
  VerifiedApplicationRelease release;
  ApplicationUpdatePackage package;
  std::filesystem::path file;  // package.zip in its hvl-update- folder

  void verifyPersistedFile() const;
};

// Downloads a release's windows package into a new hvl-update- folder of the
// staging directory: package.partial while it arrives, package.zip once its
// length and SHA-256 hold. A failed download leaves no folder behind.
class ApplicationUpdateDownloader {
 public:
  explicit ApplicationUpdateDownloader(const UpdateEndpoints& endpoints) : _endpoints(endpoints) {}

  VerifiedApplicationPackage download(const std::function<bool()>& cancelled, const ApplicationVersion& installed,
                                      const std::function<void(const ApplicationDownloadProgress&)>& progress,
                                      const VerifiedApplicationRelease& release,
                                      const std::filesystem::path& stagingDirectory) const;

  static constexpr std::string_view folderPrefix = "hvl-update-";

 private:
  const UpdateEndpoints& _endpoints;
};

// Removes a downloaded package and then its folder when empty; refuses any
// file that is not a package directly in an hvl-update- folder of the staging
// directory, and anything redirected.
class ApplicationUpdateCleanup {
 public:
  explicit ApplicationUpdateCleanup(std::filesystem::path stagingDirectory)
      : _stagingDirectory(std::move(stagingDirectory)) {}

  void discard(const std::filesystem::path& packageFile) const;
  // Removes the hvl-update- folders earlier runs left behind, except those
  // holding a file in `keep`. Only real folders directly in a real staging
  // directory go; a link in a folder's place is left alone. Best effort: a
  // folder that will not go stays for the next sweep.
  void sweepLeftovers(const std::vector<std::filesystem::path>& keep) const;

 private:
  std::filesystem::path _stagingDirectory;
};

}  // namespace hvl
