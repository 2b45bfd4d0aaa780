#pragma once

#include <filesystem>
#include <string_view>

namespace hvl::platform {

// Replaces a small record in one step: the bytes go to `temporary` (created or
// truncated, never through a link), are flushed, and the temporary file is
// renamed over `target`, whose folder is then flushed. A reader sees the old
// record or the new one, never neither and never a torn one. On a failure the
// target is untouched; a half-written temporary file may remain and is
// truncated by the next replacement. FileSystemError on failure.
//
// Fault points: "<name>.written" (temporary flushed, not yet renamed) and
// "<name>.renamed" (renamed, folder not yet flushed).
void replaceFile(const std::filesystem::path& target, const std::filesystem::path& temporary, std::string_view bytes,
                 std::string_view faultName);

}  // namespace hvl::platform
