#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"

namespace hvl {

// One entry of the 2025 reference list.
struct NcCppEntry {
  int number = 0;
  std::string scientificName;
  std::string commonName;
  std::string section;

  // FormatError when `number` is not an integer or a name is not a string
  // (a missing key counts as a wrong type).
  static NcCppEntry fromJson(const Json& value);
};

// One numbered position of a batch; 268 to 270 never carry an entry.
struct NcCppSlot {
  int number = 0;
  std::optional<NcCppEntry> entry;
};

struct NcCppBatch {
  int number = 0;
  std::vector<NcCppSlot> slots;  // always five, ascending

  // "Batch 001" .. "Batch 054".
  std::string label() const;
};

// What the matching rule needs of a library entry: its Latin name, the raw
// `_entry_kind` field (absent for a plant) and its deletion mark.
struct NcCppCandidate {
  std::string latin;
  std::optional<std::string> entryKind;
  bool deleted = false;
};

// The reference list, loaded once at start-up and read-only afterwards. Batches
// are arithmetic: batch n holds slots 5n-4 .. 5n, so 54 batches cover 270 slots.
class NcCppBatches {
 public:
  static constexpr int entryCount = 267;
  static constexpr int batchCount = 54;
  static constexpr int slotsPerBatch = 5;
  static constexpr const char* assetName = "nc_cpp_2025_list.json";

  // Reads <assetsFolder>/nc_cpp_2025_list.json. Only a fully valid list is
  // installed; on any failure the table stays as it was.
  static void load(const std::filesystem::path& assetsFolder);
  static bool isLoaded();
  // Empties the table (tests start from an unloaded list).
  static void unload();

  // RangeError for n outside 1..54; StateError before a successful load.
  static NcCppBatch batch(int n);

  // Lower case, "×" as "x", every run of other than a-z/0-9 as one space, trimmed.
  static std::string normalizeName(std::string_view name);

  // The kind an entry counts as: the field when it names a known kind, else "Plant".
  static std::string kindOf(const std::optional<std::string>& entryKind);
  // Whether this reference entry stands for the candidate.
  static bool standsFor(const NcCppEntry& entry, const NcCppCandidate& candidate);
  // Indexes of the candidates the entry stands for, in their order.
  static std::vector<size_t> matches(const NcCppEntry& entry, const std::vector<NcCppCandidate>& candidates);
};

}  // namespace hvl
