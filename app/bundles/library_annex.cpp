/*
 * Finds the annex folder beside the library and checks it anew on every access, so a link put in
 * its place later is refused.
 */
#include "app/bundles/library_annex.h"

#include "app/base/errors.h"
#include "app/platform/fs.h"

namespace hvl {

namespace {

void ensurePlainFolder(const std::filesystem::path& dir) {
  if (platform::kindOf(dir) == platform::EntryKind::absent) platform::createDirectory(dir);
  // Runs on a folder made one line earlier too, so both cases pass the same test.
  need(platform::kindOf(dir) == platform::EntryKind::directory && platform::resolvesToItself(dir),
       "Redirected production storage rejected.");
}

}  // namespace

LibraryAnnex::LibraryAnnex(const std::filesystem::path& libraryRoot)
    : _root(platform::absoluteNormal(libraryRoot).parent_path() / kFolderName) {}

std::filesystem::path LibraryAnnex::root() const {
  ensurePlainFolder(_root);
  return _root;
}

std::filesystem::path LibraryAnnex::folder(const char* name) const {
  const std::filesystem::path dir = root() / name;
  ensurePlainFolder(dir);
  return dir;
}

}  // namespace hvl
