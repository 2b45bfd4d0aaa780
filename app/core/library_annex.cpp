#include "app/core/library_annex.h"

#include <cerrno>
#include <string>

#include "app/base/errors.h"
#include "app/platform/fs.h"

namespace hvl {

namespace fs = std::filesystem;

fs::path LibraryAnnex::pathFor(const fs::path& libraryRoot) {
  return platform::absoluteNormal(libraryRoot).parent_path() / std::string(folderName);
}

fs::path LibraryAnnex::require(const fs::path& libraryRoot) {
  const fs::path annex = pathFor(libraryRoot);
  if (platform::isAbsent(annex)) {
    try {
      platform::createDirectory(annex);
    } catch (const FileSystemError& error) {
      // Another thread of this process made it first.
      if (error.osError() != EEXIST) throw;
    }
  }
  need(platform::kindOf(annex) == platform::EntryKind::directory && platform::resolvesToItself(annex),
       "Redirected production storage rejected.");
  return annex;
}

}  // namespace hvl
