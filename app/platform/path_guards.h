#pragma once

#include <filesystem>
#include <string_view>

namespace hvl {

// A regular file, not a link, whose resolved path is its own absolute path.
// FormatError "Required file missing or linked" / "File resolves outside expected location".
void requirePlainFile(const std::filesystem::path& file);
// The same for a directory ("Required directory missing or linked" /
// "Directory resolves outside expected location").
void requirePlainDirectory(const std::filesystem::path& dir);

// 1-255 UTF-16 units of ASCII letters, digits, '_', '.', '-'; not "." or "..";
// not ending in '.' or ' '.
bool isSafeFileName(std::string_view name);

}  // namespace hvl
