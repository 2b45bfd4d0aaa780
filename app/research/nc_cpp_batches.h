#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"
#include "app/core/plant.h"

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
  std::vector<NcCppSlot> batchSlots;  // always five, ascending ("slots" is a Qt keyword)

  // "Batch 001" .. "Batch 054".
  std::string label() const;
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

  // Lower case, "×" as the word "x", every run of other than a-z/0-9 as one
  // space, trimmed: "Acer ×freemanii" and "acer x freemanii" read alike.
  static std::string normalizeName(std::string_view name);

  // Whether this reference entry stands for a library entry: a live entry of
  // the kind the section requires whose Latin name normalises alike.
  static bool standsFor(const NcCppEntry& entry, const Plant& plant);
  // The library entries the reference entry stands for, in library order:
  // none (not in the library), one (linked) or several (ambiguous).
  static std::vector<Plant> matches(const NcCppEntry& entry, const std::vector<Plant>& plants);
};

}  // namespace hvl
