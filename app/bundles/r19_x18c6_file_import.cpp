/*
 * Refuses import folders and files that are not real, unlinked entries in the expected place; the
 * folder guard builds on the two simpler checks, going from location and name to the directory and
 * then to its marker.
 */
#include "app/bundles/r19_x18c6_file_import.h"

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/platform/file_hash.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/volume.h"

namespace hvl {
namespace fs = std::filesystem;

void X18C6FileBackedImport::_x18c6Directory(const fs::path& folder) {
  needFormat(platform::kindOf(folder) == platform::EntryKind::directory && platform::resolvesToItself(folder),
             "Import directory missing or linked");
}

void X18C6FileBackedImport::_x18c6File(const fs::path& file) {
  needFormat(platform::kindOf(file) == platform::EntryKind::file && platform::resolvesToItself(file),
             "Import file missing or linked");
}

void X18C6FileBackedImport::_x18c6Guard(const fs::path& folder, std::string_view prefix, std::string_view markerName,
                                        std::string_view markerText) {
  const fs::path absolute = platform::absoluteNormal(folder);
  // The parent must be the temporary folder itself, so a marked folder one level deeper is
  // refused.
  needFormat(platform::onSystemDrive(absolute) &&
                 platform::samePath(absolute.parent_path(), platform::systemTemporaryFolder()) &&
                 absolute.filename().string().starts_with(prefix),
             "Import requires marked Windows temporary fixture");
  _x18c6Directory(absolute);
  const fs::path marker = absolute / markerName;
  _x18c6File(marker);
  const std::optional<std::string> text = platform::readMarker(marker, 1024);
  // Only the file's text is trimmed, so a marker ending in a newline still passes.
  needFormat(text && text::trim(*text) == markerText, "Invalid disposable import marker");
}

std::string X18C6FileBackedImport::_x18c6Hash(const fs::path& file) {
  // Checked first, so a link is refused before anything is hashed.
  _x18c6File(file);
  return sha256File(file);
}

}  // namespace hvl
