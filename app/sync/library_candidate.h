#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/base/errors.h"

namespace hvl {

class PlantStorage;

// A verified copy of a library generation in <TVN_X14_ folder>/candidate.
struct LibraryCandidate {
  std::filesystem::path directory;
  std::string sourceFingerprint;     // generation fingerprint of the library copied
  std::string candidateFingerprint;  // generation fingerprint of the candidate folder
};

// The marked disposable folders directly in the system temporary folder.
struct DisposableFolderKind {
  std::string_view prefix;
  std::string_view markerName;
  std::string_view markerText;
};
inline constexpr DisposableFolderKind kCandidateFolder{"TVN_X14_", "X14_CANDIDATE_ONLY.txt",
                                                       "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1"};
inline constexpr DisposableFolderKind kVerifiedStageFolder{"TVN_X17_STAGE_", "X17_STAGE_ONLY.txt",
                                                           "TVN_X17_VERIFIED_STAGE_ONLY_V1"};

// Refuses a folder that is not a marked disposable folder of the kind:
// "Invalid disposable integration directory", the plain-directory guard,
// "Disposable integration marker differs".
void guardTempDirectory(const std::filesystem::path& folder, std::string_view prefix, std::string_view markerName,
                        std::string_view markerText);
inline void guardTempDirectory(const std::filesystem::path& folder, const DisposableFolderKind& kind) {
  guardTempDirectory(folder, kind.prefix, kind.markerName, kind.markerText);
}

// A plain marker file of at most 1,024 bytes whose trimmed text is `text`.
bool plainMarkerHolds(const std::filesystem::path& file, std::string_view text);
// True when the folder holds nothing but, at most, its marker cut short
// while it was written: a plain file whose bytes begin `text`. Such a folder
// was abandoned before anything was put into it.
bool holdsOnlyUnfinishedMarker(const std::filesystem::path& dir, std::string_view markerName, std::string_view text);

class CandidateMaterialization {
 public:
  // Copies the active library into output/candidate while the store is
  // suspended, after proving that the library is the one whose inspection the
  // user approved, and proves the copy byte for byte. A failure while the
  // store is suspended reopens it and reports the failure; when the reopening
  // fails too, both are reported (CandidateReopenFailure). The partial copy is
  // left in place as evidence.
  static LibraryCandidate materializeDisposableApplicationCandidate(PlantStorage& storage,
                                                                    const std::string& approvedInspection,
                                                                    const std::filesystem::path& output);
  // An empty marked TVN_X14_ folder that is not the library.
  static void _requireOutput(const PlantStorage& storage, const std::filesystem::path& output);
};

class ImportedGeneration {
 public:
  // The candidate an import filled, fingerprinted afresh; runs no store
  // operation and leaves the store as it is.
  static LibraryCandidate fingerprintDisposableImportedCandidate(PlantStorage& storage,
                                                                 const LibraryCandidate& candidate);
};

// A copy failed while the store was suspended, and reopening it failed too:
// the store stays suspended and both failures are shown.
class CandidateReopenFailure : public Failure {
 public:
  CandidateReopenFailure(std::exception_ptr original, std::exception_ptr reopen);
  std::exception_ptr original() const { return _original; }
  std::exception_ptr reopen() const { return _reopen; }
  std::string display() const override;

 private:
  std::exception_ptr _original;
  std::exception_ptr _reopen;
};

}  // namespace hvl
