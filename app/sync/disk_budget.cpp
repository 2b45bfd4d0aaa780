/*
 * Decides whether a guarded library copy may start by weighing a volume's free bytes against a
 * budget derived from the library's size. requireCandidateCapacity checks the folder marks,
 * measures the library and hands the sum to requireAvailableCapacity, which computes the need and
 * reads the free space. Nothing is reserved, so the answer holds for the moment of the check.
 */
#include "app/sync/disk_budget.h"

#include <algorithm>
#include <limits>
#include <string>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"
#include "app/platform/volume.h"
#include "app/sync/generation_swap.h"

namespace hvl {
namespace fs = std::filesystem;
namespace {

// The folder must sit directly in the system temporary folder; a deeper one fails even with the
// right prefix.
bool inTemporaryFolderNamed(const fs::path& folder, std::string_view prefix) {
  const fs::path abs = platform::absoluteNormal(folder);
  return platform::samePath(abs.parent_path(), platform::systemTemporaryFolder()) &&
         text::startsWith(abs.filename().string(), prefix);
}

int64_t plainFileSize(const fs::path& file) {
  requirePlainFile(file);
  const std::optional<uint64_t> size = platform::regularFileSize(file);
  needFormat(size.has_value(), "Required file missing or linked");
  // Capped before the cast, so a huge size cannot turn negative.
  return int64_t(std::min<uint64_t>(*size, uint64_t(std::numeric_limits<int64_t>::max())));
}

}  // namespace

int64_t DiskBudget::requiredBytes(int64_t generationBytes, int64_t incomingMediaBytes) {
  needFormat(generationBytes >= 1 && incomingMediaBytes >= 0, "Invalid generation storage budget");
  // Both terms are checked against the profile before they are added.
  needFormat(generationBytes <= kMaxProfileBytes && incomingMediaBytes <= kMaxProfileBytes - generationBytes,
             "Generation exceeds supported storage profile");
  const int64_t total = generationBytes + incomingMediaBytes;
  // The limits above keep this far from overflow. For 1000000000 bytes the tenth is below the
  // minimum reserve, giving 3268435456; for 10000000000 the tenth wins, giving 31000000000.
  return 3 * total + std::max(total / 10, kMinReserveBytes);
}

void DiskBudget::requireAvailable(int64_t availableBytes, int64_t requiredBytes) {
  // An exact fit is enough; a negative free figure is refused.
  needFormat(availableBytes >= 0 && requiredBytes > 0 && availableBytes >= requiredBytes,
             "Insufficient free space for guarded library operation");
}

int64_t availableBytesAt(const fs::path& folder) {
  requirePlainDirectory(folder);
  needFormat(platform::onSystemDrive(platform::absoluteNormal(folder)), "Only disposable Windows C-volume supported");
  const std::optional<uint64_t> free = platform::volumeFreeBytes(folder);
  needFormat(free.has_value(), "Unable to verify available disk space");
  return int64_t(std::min<uint64_t>(*free, uint64_t(std::numeric_limits<int64_t>::max())));
}

void requireAvailableCapacity(const fs::path& output, int64_t generationBytes, int64_t incomingMediaBytes) {
  requirePlainDirectory(output);
  needFormat(inTemporaryFolderNamed(output, "TVN_X14_"), "Capacity check requires disposable output root");
  // Computed before the volume is queried, so an invalid size is reported ahead of a lack of
  // space.
  const int64_t required = DiskBudget::requiredBytes(generationBytes, incomingMediaBytes);
  DiskBudget::requireAvailable(availableBytesAt(output), required);
}

void requireCandidateCapacity(const fs::path& output, const fs::path& library) {
  const fs::path abs = platform::absoluteNormal(library);
  needFormat(platform::samePath(abs.parent_path(), GenerationSwap::fixtureParentFolder(library)) &&
                 text::startsWith(abs.filename().string(), "TVN_X12_") && inTemporaryFolderNamed(output, "TVN_X14_"),
             "Disk preflight requires marked disposable roots");
  requirePlainDirectory(library);
  requirePlainDirectory(output);
  // Passes no incoming media, so the budget covers the existing library alone.
  requireAvailableCapacity(output, measureGenerationBytes(library));
}

int64_t measureGenerationBytes(const fs::path& library) {
  requirePlainDirectory(library);
  const fs::path database = library / "plants.sqlite";
  requirePlainFile(database);
  const int64_t databaseBytes = plainFileSize(database);
  // An empty database file is refused as well as an oversized one.
  needFormat(databaseBytes >= 1 && databaseBytes <= kMaxGenerationDatabaseBytes,
             "Database exceeds application storage profile");
  const fs::path photos = library / "photos";
  requirePlainDirectory(photos);
  int64_t media = 0;
  // Each entry must pass as a plain file, whatever its name, and counts towards the total.
  for (const std::string& name : platform::listNames(photos)) {
    const int64_t size = plainFileSize(photos / name);
    needFormat(size <= kMaxGenerationPhotoBytes, "Photograph exceeds storage profile");
    media += size;
    // Tested after each addition, so the sum stops at most one photograph past the limit and
    // cannot overflow.
    needFormat(media <= kMaxGenerationMediaBytes, "Library exceeds storage profile");
  }
  int64_t sidecars = 0;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path sidecar = library / (std::string("plants.sqlite") + suffix);
    // Sidecars are optional: an absent one adds nothing, a present one must be a plain file.
    if (!platform::isAbsent(sidecar)) sidecars += plainFileSize(sidecar);
  }
  return databaseBytes + media + sidecars;
}

}  // namespace hvl
