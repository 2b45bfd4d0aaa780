/*
 * Throws unless a path is a plain file or directory reached through no link, and tests file names
 * against a narrow ASCII set. Both path checks look at the entry's own kind first, then at the
 * path as a whole.
 */
#include "app/platform/path_guards.h"

#include "app/base/errors.h"
#include "app/platform/fs.h"

namespace hvl {

void requirePlainFile(const std::filesystem::path& file) {
  needFormat(platform::kindOf(file) == platform::EntryKind::file, "Required file missing or linked");
  // The kind check sees only the last component; this one also refuses a link among the parent
  // folders.
  needFormat(platform::resolvesToItself(file), "File resolves outside expected location");
}

void requirePlainDirectory(const std::filesystem::path& dir) {
  needFormat(platform::kindOf(dir) == platform::EntryKind::directory, "Required directory missing or linked");
  needFormat(platform::resolvesToItself(dir), "Directory resolves outside expected location");
}

bool isSafeFileName(std::string_view name) {
  // ASCII only, so bytes are UTF-16 units here.
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  // Inner dots pass: "a.txt" is accepted, "a." is not.
  if (name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace hvl
