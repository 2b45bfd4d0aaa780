#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace hvl {

// One verified media file the merged photographs need.
struct SelectedMediaFile {
  std::string sha256;
  std::filesystem::path file;
  int64_t bytes = 0;
};

// Three-way merge of record collections keyed by text ids: a baseline both
// sides last agreed on, a local and a remote version. Takes every one-sided
// change and identical changes made on both sides; anything else is refused.
// A deletion is never inferred: a record of the baseline missing from a side
// is an error, so callers that accept a deletion remove the record from all
// three versions first. Every refusal is a FormatError with one fixed sentence.
class R19K2RGuardedReconciliation {
 public:
  // Generations are {plants: [...], photos: [...]} (exactly those two keys).
  // Returns {plants, photos}, each in ascending id order (UTF-16 code units).
  static Json reconcileRecords(const Json& baseline, const Json& local, const Json& remote);

  // The media of the merged photographs, one entry per SHA-256 in the order
  // the merged photographs first name them, each file proven plain, of the
  // photograph's length and hashing to its SHA-256. Only reads; hashes each
  // shared file once.
  static std::vector<SelectedMediaFile> selectRequiredMediaFiles(
      const std::map<std::string, std::filesystem::path>& available, const Json& baseline, const Json& local,
      const Json& remote);

  // Merges three indexes (ordered id -> record objects) of one collection.
  static Json _merge(const Json& baseline, const Json& local, const Json& remote);
  // The named collection of a generation as an ordered id -> record object.
  static Json _index(const Json& generation, const std::string& collection);
  // Keys sorted at every level, lists in order, scalars unchanged; every
  // number is accepted, and the integer 1 stays distinct from the real 1.0.
  static Json _canonical(const Json& value);
};

}  // namespace hvl
