#pragma once

#include <cstdint>
#include <filesystem>

namespace hvl {

// The free space every guarded library copy must find before it starts: three
// times the generation plus incoming media, and a tenth of it (at least
// 256 MiB) to spare. Refusals are FormatErrors with fixed sentences.
class DiskBudget {
 public:
  static constexpr int64_t kMaxProfileBytes = 18253611008;  // 17 GiB
  static constexpr int64_t kMinReserveBytes = 268435456;    // 256 MiB

  // "Invalid generation storage budget" (G < 1 or M < 0), "Generation exceeds
  // supported storage profile" (G + M over 17 GiB).
  static int64_t requiredBytes(int64_t generationBytes, int64_t incomingMediaBytes);
  // "Insufficient free space for guarded library operation".
  static void requireAvailable(int64_t availableBytes, int64_t requiredBytes);
};

// Limits of a library generation on disk.
inline constexpr int64_t kMaxGenerationDatabaseBytes = 134217728;  // 128 MiB
inline constexpr int64_t kMaxGenerationPhotoBytes = 52428800;      // 50 MiB
inline constexpr int64_t kMaxGenerationMediaBytes = 17179869184;   // 16 GiB

// Free bytes of the system drive's volume that holds an absolute plain folder.
int64_t availableBytesAt(const std::filesystem::path& folder);
// The budget for a copy into a marked TVN_X14_ output folder.
void requireAvailableCapacity(const std::filesystem::path& output, int64_t generationBytes,
                              int64_t incomingMediaBytes = 0);
// The preflight before a candidate copy of a TVN_X12_ library into a TVN_X14_ folder.
void requireCandidateCapacity(const std::filesystem::path& output, const std::filesystem::path& library);
// Database, photographs and SQLite sidecars of a library folder, in bytes.
int64_t measureGenerationBytes(const std::filesystem::path& library);

}  // namespace hvl
