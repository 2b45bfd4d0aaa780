#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace hvl {

// One file of a library generation.
struct GenerationFileRecord {
  std::string path;  // "plants.sqlite" or "photos/<name>"
  int64_t bytes = 0;
  std::string sha256;
  bool operator==(const GenerationFileRecord&) const = default;
};

// The database and every photograph of a library folder, fingerprinted as the
// storage-form text of the file records. Markers and anything else beside
// plants.sqlite and photos/ are not part of it (the swap's fingerprint, which
// covers the markers, is a different value).
struct GenerationRecord {
  std::string fingerprint;
  std::vector<GenerationFileRecord> records;  // the database first, then photographs by path
  int64_t photographFiles = 0;
  int64_t photographBytes = 0;

  int64_t totalBytes() const;
  // {fingerprint, records, photograph_files, photograph_bytes}.
  Json toJson() const;
};

// Reads and hashes a library folder. FormatErrors: the plain-entry guards,
// "Unexpected SQLite recovery sidecar", "Application database exceeds candidate
// bounds", "Unsafe or duplicate photograph filename", "Photograph exceeds
// application size limit", "Application candidate media budget exceeded",
// "Photograph changed during generation inspection".
GenerationRecord readGeneration(const std::filesystem::path& library);
// No plants.sqlite-wal, -shm or -journal in the folder (links count).
void requireNoSidecars(const std::filesystem::path& library);

}  // namespace hvl
