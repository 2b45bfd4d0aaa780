#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/update/release_binding.h"
#include "app/update/update_handoff.h"

namespace hvl {

// The managed installation root the outside installer works in: its two
// parents, itself and `current` real folders, and its exact marker.
class UpdateOwnership {
 public:
  explicit UpdateOwnership(std::filesystem::path root) : _root(std::move(root)) {}
  // <system root>/HVL/v0.4.8/ManagedInstallation
  static UpdateOwnership production();

  void validateRoot() const;
  const std::filesystem::path& root() const { return _root; }

  static constexpr std::string_view marker = "HVL_V048_MANAGED_PRODUCTION_INSTALLATION_V1";

 private:
  std::filesystem::path _root;
};

// Hands the outside executables their evidence, crash-safely and only after
// the whole authorization chain held: the five transition files into
// publisher-evidence, then the package and the seven evidence files into the
// root, each through a .pending file and a rename. Nothing is cleaned up on
// failure: what is left makes every later attempt stop for recovery.
class ManagedEvidence {
 public:
  static void retrievePublisherEvidence(const std::map<std::string, std::string>& files, const UpdateOwnership& root,
                                        const std::function<bool()>& authorized);
  static VerifiedReleaseBinding stage(const UpdateHandoff& prepared, const UpdateOwnership& root,
                                      const std::function<bool()>& authorized);

  // Clears what an abandoned earlier attempt left, so a retry after a
  // refused or crashed attempt can run. Only when nothing shows that the
  // outside executables took over (no release, consumed or exit-confirmed
  // record, no MANAGED_ marker) and the attempt is over: no handoff record at
  // all, or a request and a cancel of one token with the request older than
  // a minute. Deletes only plain, unredirected files: the handoff records, the
  // transaction evidence, the publisher evidence and the helper copies in
  // `installer` that never got their names. Answers whether it swept; throws
  // StateError "Abandoned installation evidence could not be cleared." when
  // anything in its way is not such a file (nothing followed).
  static bool sweepAbandonedAttempt(
      const UpdateOwnership& root, const std::filesystem::path& installer,
      std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());
  static constexpr std::chrono::seconds abandonedAfter{60};

  static void _requireDirectory(const std::filesystem::path& folder);
  static void _requireFile(const std::filesystem::path& file);
  static std::string _read(const std::filesystem::path& folder, const std::string& name, uint64_t largest);
};

}  // namespace hvl
