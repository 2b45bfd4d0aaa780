#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/json.h"

namespace hvl {

class PlantStorage;

// A reconciled generation ready to be swapped in.
struct ReconciledCandidate {
  std::filesystem::path directory;   // <TVN_X14_ folder>/candidate
  std::string sourceFingerprint;     // generation fingerprint of the library copied
  std::string candidateFingerprint;  // generation fingerprint after reconciliation
  std::string manifestSha256;        // of the stage's snapshot.json
  int64_t cursor = 0;                // the server cursor the candidate stands at
  int64_t legacyPhotoReviewCount = 0;
};

// Reconciles a verified stage of the server snapshot with a fresh copy of the
// library and the baseline both last agreed on, into a candidate generation.
// Never touches the active library. Refusals are FormatErrors with one fixed
// sentence (StateErrors from the presentation checks and the guards).
class StageReconciliation {
 public:
  static ReconciledCandidate reconcileDisposableStage(
      PlantStorage& storage, const std::string& approvedBaselineFingerprint, const std::string& inspectionFingerprint,
      const std::string& stageManifestSha256, const Json& approvedBaseline, const std::filesystem::path& candidateRoot,
      const std::filesystem::path& stageDirectory, const std::filesystem::path& stageRoot,
      bool prepareLegacyPhotosForLocalReview = false);

  // SHA-256 of the storage-form canonical text of the snapshot.
  static std::string snapshotFingerprint(const Json& snapshot);

  // --- conversions between manifest, verified snapshot and database rows ---

  // {plants, photos} of a stage manifest, in manifest order.
  static Json snapshotFromVerifiedManifest(const Json& manifest, bool prepareLegacyPhotosForLocalReview);
  // Id -> record of `map[collection]`, in list order (an ordered object).
  static Json _indexById(const Json& map, const std::string& collection);
  // The value as a map with text keys, else "Expected record object".
  static const Json& _objectOf(const Json& value);
  static Json _normalizePlantTimestamps(const Json& document);
  // Microseconds since the epoch, or nothing when the value is no time.
  static std::optional<int64_t> parseServerTimestamp(const Json& value);
  static bool _completePhotoMetadata(const Json& value);
  // Row (map id, latin, common, fields_json, traits_json, created_at,
  // updated_at, updated_by, deleted) -> plant document.
  static Json _plantDocumentOf(const Json& row, int64_t revision);
  static Json _plantRowOf(const Json& document);
  // "jpg", "png" or "webp" from a file's leading bytes.
  static std::string _imageExtension(std::string_view leadingBytes);

  // --- media copy into the candidate ---

  // The first 32 bytes of a plain file (fewer for a shorter file).
  static std::string _photoNamePrefix(const std::filesystem::path& file);
  // Copies approved media through a `.partial` name and proves the result.
  static void _copyVerified(const std::filesystem::path& source, const std::filesystem::path& target,
                            const std::string& sha256, int64_t bytes);

  static constexpr int64_t kMaxMediaBytes = 52428800;
};

}  // namespace hvl
