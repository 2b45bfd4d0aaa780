/*
 * Decides whether a folder or file may be used for publication, and supplies the canonical JSON
 * comparison the outbox relies on. The folder guard works from the outside in: place and name,
 * then marker kind, then links, and last the marker's text. Each check throws a FormatError on
 * refusal and returns nothing to act on, so callers simply call it before they touch the path.
 */
#include "app/publication/folder_guard.h"

#include <cstring>
#include <map>
#include <mutex>
#include <regex>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/platform/fs.h"

namespace hvl::outbox_sql {

using platform::EntryKind;

namespace {

// The further check each marker kind asks for; a marker outside the table is
// never authorized, whatever its folder's name.
enum class MarkerCheck { none, library, unauthorized };

MarkerCheck checkFor(const std::string& markerName) {
  if (markerName == kLibraryFolder.markerName) return MarkerCheck::library;
  for (const FolderKind* kind : {&kOutboxFolder, &kMediaLedgerFolder, &kCandidateFolder})
    if (markerName == kind->markerName) return MarkerCheck::none;
  return MarkerCheck::unauthorized;
}

// Compiling a pattern costs more than the rest of the guard; each is compiled
// once and kept (the patterns are the guard table's few constants).
bool matchesPattern(const std::string& name, const std::string& pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::regex, std::less<>> compiled;
  const std::regex* regex = nullptr;
  {
    std::lock_guard lock(mutex);
    auto it = compiled.find(pattern);
    if (it == compiled.end()) it = compiled.emplace(pattern, std::regex(pattern)).first;
    // The pointer stays valid after the lock is released: map nodes do not move when others are
    // added, and no entry is ever removed. Matching can then run in parallel.
    regex = &it->second;
  }
  return std::regex_match(name, *regex);
}

}  // namespace

void _root(const fs::path& folder, const std::string& pattern, const std::string& markerName,
           const std::string& markerText) {
  const fs::path workspace = HvlProductionStorage::requireWorkspace();
  // Normalized first, so that the parent and name compared below are those of the real target and
  // not of a path with dot segments.
  const fs::path normal = platform::absoluteNormal(folder);
  const bool inWorkspace = platform::samePath(normal.parent_path(), workspace);
  needFormat(inWorkspace && matchesPattern(normal.filename().string(), pattern),
             "Production publication workspace differs");
  switch (checkFor(markerName)) {
    case MarkerCheck::library:
      HvlProductionStorage::requireLibrary(normal);
      break;
    case MarkerCheck::none:
      break;
    case MarkerCheck::unauthorized:
      throw FormatError("Production outbox marker type is not authorized");
  }
  _plainDirectory(normal);
  const fs::path marker = normal / markerName;
  // The marker must be a plain file before it is read; otherwise a link could borrow the text of
  // another folder's marker.
  _plainFile(marker);
  auto text = platform::readMarker(marker, 1024);
  needFormat(text && text::trim(*text) == markerText, "Production publication marker differs");
}

void _plainDirectory(const fs::path& dir) {
  // A link at the path itself fails the kind check, while a link in a parent folder makes the path
  // resolve elsewhere and fails the second.
  needFormat(platform::kindOf(dir) == EntryKind::directory && platform::resolvesToItself(dir),
             "Missing or linked directory");
}

void _plainFile(const fs::path& file) {
  needFormat(platform::kindOf(file) == EntryKind::file && platform::resolvesToItself(file), "Missing or linked file");
}

void _noSidecars(const fs::path& database) {
  // The suffix is appended to the whole file name, as SQLite does: client.sqlite gives
  // client.sqlite-wal.
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    needFormat(platform::isAbsent(fs::path(database.string() + suffix)), "Unexpected database sidecar");
}

const Json& _map(const Json& value) {
  needFormat(value.is_object(), "Invalid JSON object");
  return value;
}

Json _canonicalJson(const Json& value) { return canonicalValue(value, CanonicalForm::storage); }

std::string _compactJson(const Json& value) { return canonicalText(value, CanonicalForm::storage); }

// Compares canonical texts, so objects that differ only in the order of their keys are equal,
// while the order of array elements still counts.
bool _sameJson(const Json& a, const Json& b) { return _compactJson(a) == _compactJson(b); }

}  // namespace hvl::outbox_sql
