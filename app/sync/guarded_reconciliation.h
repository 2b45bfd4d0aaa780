#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/base/json.h"

namespace hvl {

// One verified media file the merged photographs need.
struct SelectedMediaFile {
  std::string sha256;
  std::filesystem::path file;
  int64_t bytes = 0;
};

// One collection of a generation by id: the ids in list order and each
// record, viewed in place (the generation must outlive the index).
struct GuardedRecordIndex {
  std::vector<std::string> ids;
  std::unordered_map<std::string, const Json*> records;
  const Json* find(const std::string& id) const;
};

// Three-way merge of record collections keyed by text ids: a baseline both
// sides last agreed on, a local and a remote version. Takes every one-sided
// change and identical changes made on both sides; anything else is refused.
// A deletion is never inferred: a record of the baseline missing from a side
// is an error, so callers that accept a deletion remove the record from all
// three versions first. Every refusal is a FormatError with one fixed sentence.
class GuardedReconciliation {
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

  // Merges three indexes of one collection into a list in ascending id order.
  static Json _merge(const GuardedRecordIndex& baseline, const GuardedRecordIndex& local,
                     const GuardedRecordIndex& remote);
  // The named collection of a generation, by id.
  static GuardedRecordIndex _index(const Json& generation, const std::string& collection);
  // Keys sorted at every level, lists in order, scalars unchanged; every
  // number is accepted, and the integer 1 stays distinct from the real 1.0.
  static Json _canonical(const Json& value);
};

}  // namespace hvl
