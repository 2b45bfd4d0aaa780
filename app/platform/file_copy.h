#pragma once

#include <filesystem>

namespace hvl::platform {

// Copies a regular file (never through a link) to a new file that must not
// exist yet, inside the kernel where the file system allows it. The copy is
// not flushed: callers verify it and make it durable where they need to.
// FileSystemError on failure; a partly written copy is left for the caller's
// evidence.
void copyFileExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace hvl::platform
