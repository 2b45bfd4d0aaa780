#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/platform/streamed_file.h"
#include "app/platform/volume.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/sync/revision_sync_records.h"

namespace hvl {

struct RevisionStageResult {
  std::string path;  // the ready folder
  int64_t plants = 0;
  int64_t photos = 0;
  int64_t latestEventId = 0;
};

// Downloads one self-consistent snapshot of the sync service into a fresh
// `ready_` folder of its stage root: every plant record the change feed
// names, every photograph record and one file per distinct digest, each
// re-hashed from disk. The status is read three times and the photo listing
// twice so a server that moved while the snapshot was copied is refused.
// Synchronous; the authorized predicate is its only means of cancellation.
class RevisionSyncStage {
 public:
  static constexpr const char* rootPrefix = "TVN_X17_STAGE_X21B12_";
  static constexpr const char* markerName = "X17_STAGE_ONLY.txt";
  static constexpr const char* markerText = "TVN_X17_VERIFIED_STAGE_ONLY_V1";
  static constexpr const char* format = "tvn-v046-nas-stage-4e1";
  static constexpr const char* kind = "read-only-test-snapshot";
  static constexpr int64_t maxPlants = 5000;
  static constexpr int64_t maxPhotos = 10000;
  static constexpr int64_t maxTotalBytes = 17179869184;   // 16 GiB
  static constexpr int64_t probeThreshold = 1073741824;   // 1 GiB
  static constexpr int64_t freeSpaceReserve = 268435456;  // 256 MiB
  static constexpr uint64_t maxManifestBytes = 15728640;  // 15 MiB
  // Plant records read at once, each over its own connection: enough to hide
  // the round trips and the handshakes' waits, few enough that a server of a
  // few cores, already busy with as many handshakes as it has cores, still
  // has workers free for its other devices.
  static constexpr size_t plantReadsInFlight = 12;
  // How far, in reads in flight, the reads may run past the oldest record
  // not yet taken.
  static constexpr size_t plantReadsAheadPerRead = 4;

  using Progress = std::function<void(const std::string&)>;
  using VolumeProbe = std::function<std::optional<platform::VolumeSpace>(const std::filesystem::path&)>;

  // `client` is bound to the approved origin and session; `progress` is required.
  RevisionSyncStage(RevisionSyncReadOnly& client, std::filesystem::path stageRoot, std::function<bool()> authorized,
                    Progress progress);

  // A fresh `TVN_X17_STAGE_X21B12_<token>` folder with its marker in the
  // application's temporary folder.
  static std::filesystem::path createStageRoot();

  RevisionStageResult stage();

  // Tests and benchmarks: 1 reads the records one after another.
  static void setPlantReadsInFlightForTesting(size_t reads);

  // Digest to size in first-seen order; the total.
  static int64_t validateAssetBudget(const std::vector<std::pair<std::string, int64_t>>& sizes);
  // Returns when `bytes` may be staged into `folder`; the probe reads the
  // folder's volume (the platform's unless given).
  static void requireStagingCapacity(const std::filesystem::path& folder, int64_t bytes, const VolumeProbe& probe = {});
  static bool _samePhotoIndex(const std::vector<SyncPhotoMeta>& first, const std::vector<SyncPhotoMeta>& second);
  void _requireAuthorized() const;

 private:
  void stageInto(const std::filesystem::path& pending, RevisionStageResult& result);
  // The written and verified file, still to be flushed.
  std::unique_ptr<platform::StreamedFile> stageAsset(const std::filesystem::path& file, const SyncPhotoMeta& photo);

  RevisionSyncReadOnly& _client;
  std::filesystem::path _root;
  std::function<bool()> _authorized;
  Progress _progress;
};

}  // namespace hvl
