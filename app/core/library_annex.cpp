/*
 * Works out the annex path from the library's, and puts the annex and then any folder inside it
 * through one create-then-check step before returning a path.
 */
#include "app/core/library_annex.h"

#include <cerrno>
#include <string>

#include "app/base/errors.h"
#include "app/platform/fs.h"

namespace hvl {

namespace fs = std::filesystem;

fs::path LibraryAnnex::pathFor(const fs::path& libraryRoot) {
  // Made absolute first: a bare relative "Plants" has an empty parent.
  return platform::absoluteNormal(libraryRoot).parent_path() / std::string(folderName);
}

namespace {

void requirePlainFolder(const fs::path& dir) {
  if (platform::isAbsent(dir)) {
    try {
      platform::createDirectory(dir);
    } catch (const FileSystemError& error) {
      // Another thread of this process made it first.
      if (error.osError() != EEXIST) throw;
    }
  }
  // Checked even after EEXIST, since what appeared meanwhile may be a file or link.
  need(platform::kindOf(dir) == platform::EntryKind::directory && platform::resolvesToItself(dir),
       "Redirected production storage rejected.");
}

}  // namespace

fs::path LibraryAnnex::require(const fs::path& libraryRoot) {
  const fs::path annex = pathFor(libraryRoot);
  requirePlainFolder(annex);
  return annex;
}

fs::path LibraryAnnex::requireFolder(const fs::path& libraryRoot, std::string_view name) {
  // The annex is checked first, so nothing is created through a redirected one.
  const fs::path folder = require(libraryRoot) / std::string(name);
  requirePlainFolder(folder);
  return folder;
}

}  // namespace hvl
