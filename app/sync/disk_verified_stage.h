#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/sync/revision_stage_review.h"

namespace hvl {

// What the read-only stage seam judges: the ready folder's name.
struct StageEvidence {
  std::string stageIdentifier;
};

// Read-only review only: apply and publish are never permitted.
struct StageReviewDecision {
  bool permitted = false;
  bool applyPermitted = false;
  bool publishPermitted = false;
  std::string message;
};

class ReadOnlyStageSeam {
 public:
  // Permitted for a non-blank identifier without "..", '/' or '\\'.
  static StageReviewDecision inspect(const StageEvidence& evidence);
};

// A staged snapshot re-verified from disk alone: where it lies, that no link
// redirects any part of it, that its manifest is a disabled read-only stage
// whose counts agree, and that every asset is present once with the recorded
// size and SHA-256. Nothing is cached and nothing is written, so a change made
// on disk between two steps is found by the next inspection.
//
// Refusals are FormatErrors with one fixed sentence, checked in a fixed order
// (the first one met is reported); a denied decision is a StateError; the
// manifest review's own failures pass through.
struct DiskVerifiedStage {
  static constexpr uint64_t largeManifestLimit = 134217728;
  static constexpr uint64_t applicationManifestLimit = 15728640;
  static constexpr int64_t assetLimit = 52428800;
  static constexpr int64_t stagedBytesLimit = 17179869184;
  static constexpr uint64_t markerLimit = 1024;

  RevisionStageReview review;
  StageReviewDecision decision;
  std::string manifestSha256;  // of snapshot.json's bytes as read

  // A ready folder inside a marked `TVN_X17_STAGE_` folder directly in the
  // application's temporary folder.
  static DiskVerifiedStage inspectLargeDisposable(const std::filesystem::path& stage);
  // A ready folder directly in `stageRoot`, which lies directly in
  // `applicationRoot`, which lies directly in the running executable's folder.
  static DiskVerifiedStage inspectApplicationStage(const std::filesystem::path& applicationRoot,
                                                   const std::filesystem::path& stage,
                                                   const std::filesystem::path& stageRoot);

 private:
  static void requireSafeDisposableStage(const std::filesystem::path& stage);
  static void requireSafeApplicationStage(const std::filesystem::path& applicationRoot,
                                          const std::filesystem::path& stage, const std::filesystem::path& stageRoot);
  static void requireChildStage(const std::filesystem::path& applicationRoot, const std::filesystem::path& stage,
                                const std::filesystem::path& stageRoot);
  static void requireSafePath(const std::filesystem::path& folder);
  static DiskVerifiedStage inspectVerified(const std::filesystem::path& stage, bool largeDisposable);
};

}  // namespace hvl
