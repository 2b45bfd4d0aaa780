#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/update/application_update_download.h"

namespace hvl {

// One prepared installation: an hvl-install- folder in the update staging
// directory holding exactly the signed manifest, its signature and a copy of
// the package. The folder proves itself: its own manifest and signature are
// all a later step trusts.
struct UpdateHandoff {
  std::filesystem::path folder;

  std::filesystem::path manifestFile() const { return folder / "manifest.json"; }
  std::filesystem::path signatureFile() const { return folder / "manifest.sig"; }
  std::filesystem::path packageFile() const { return folder / "package.zip"; }

  static std::shared_ptr<UpdateHandoff> prepare(const ApplicationVersion& installed,
                                                const VerifiedApplicationPackage& package,
                                                const std::filesystem::path& stagingDirectory,
                                                const std::function<bool()>& authorized,
                                                const ApplicationReleaseVerifier& verifier);
  void verifyEvidence(const ApplicationVersion& installed, const ApplicationReleaseVerifier& verifier) const;
  static void _verifyFile(const std::filesystem::path& file, int64_t size, const std::string& sha256);

  static constexpr std::string_view folderPrefix = "hvl-install-";
};

// Removes a prepared folder holding nothing but its three evidence files.
struct PreparedEvidenceCleanup {
  static void discard(const UpdateHandoff& handoff);
};

}  // namespace hvl
