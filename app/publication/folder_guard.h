#pragma once

#include <filesystem>
#include <string>

#include "app/base/json.h"

namespace hvl::outbox_sql {

namespace fs = std::filesystem;

// The marked folders the publication trusts, each directly in the admitted
// workspace with a marker of at most 1024 bytes holding a fixed text.
struct FolderKind {
  const char* pattern;
  const char* markerName;
  const char* markerText;
};
inline constexpr FolderKind kOutboxFolder{"^TVN_X10B_[A-Za-z0-9_-]+$", "X10B_DISPOSABLE_ONLY.txt",
                                          "TVN_X10B_DISPOSABLE_OUTBOX_V1"};
inline constexpr FolderKind kMediaLedgerFolder{"^TVN_X18B_[A-Za-z0-9_-]+$", "X18B_STREAMING_ONLY.txt",
                                               "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1"};
inline constexpr FolderKind kLibraryFolder{"^TVN_X12_[A-Za-z0-9_-]+$", "X12_DISPOSABLE_ONLY.txt",
                                           "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1"};
inline constexpr FolderKind kCandidateFolder{"^TVN_X14_[A-Za-z0-9_-]+$", "X14_CANDIDATE_ONLY.txt",
                                             "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1"};

// The folder guard: the folder lies directly in the admitted workspace under a
// matching name, its marker is one of the four kinds above (the library's also
// passes HvlProductionStorage::requireLibrary), the folder is plain and the
// marker is a plain file of at most 1024 bytes whose trimmed text matches.
// FormatErrors "Production publication workspace differs", "Production outbox
// marker type is not authorized", "Production publication marker differs" and
// the no-link messages below.
void _root(const fs::path& folder, const std::string& pattern, const std::string& markerName,
           const std::string& markerText);
inline void _root(const fs::path& folder, const FolderKind& kind) {
  _root(folder, kind.pattern, kind.markerName, kind.markerText);
}

// Not a link, a directory, and resolving to itself: "Missing or linked directory".
void _plainDirectory(const fs::path& dir);
// The same for a regular file: "Missing or linked file".
void _plainFile(const fs::path& file);
// Nothing (of any kind) at the path + "-wal", "-shm" or "-journal":
// "Unexpected database sidecar".
void _noSidecars(const fs::path& database);

// A lasting null for lookups that find nothing.
inline const Json& _none() {
  static const Json none;
  return none;
}

// The value when it is a JSON object, else "Invalid JSON object".
const Json& _map(const Json& value);

// The outbox's canonical JSON: the storage form, keys sorted at every level,
// values unchecked.
Json _canonicalJson(const Json& value);
std::string _compactJson(const Json& value);
bool _sameJson(const Json& a, const Json& b);

}  // namespace hvl::outbox_sql
