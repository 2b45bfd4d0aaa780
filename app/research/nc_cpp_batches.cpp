/*
 * Loads the numbered NC CPP reference list into one process-wide table, hands it out in batches of
 * consecutive slots, and decides which library entries stand for a reference entry. load must
 * succeed before batch is called, and unload empties the table again. standsFor and matches do not
 * read the table; they compare an entry's kind and its name in the reduced form that normalizeName
 * produces.
 */
#include "app/research/nc_cpp_batches.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/platform/fs.h"

namespace hvl {

namespace {

constexpr const char* kIncomplete = "NC CPP reference list is incomplete or has duplicate numbering.";
// The reference list is a few tens of kilobytes; anything far larger is not it.
constexpr uint64_t kMaxAssetBytes = 16 * 1024 * 1024;

// Written only by load, during start-up, before any screen exists.
std::map<int, NcCppEntry>& byNumber() {
  static std::map<int, NcCppEntry> table;
  return table;
}

// A missing key and a value of another type fail alike; an empty string passes.
std::string requireString(const Json& object, const char* key) {
  auto it = object.find(key);
  needFormat(it != object.end() && it->is_string(), fmt::format("NC CPP entry field {} is not a string.", key));
  return it->get<std::string>();
}

}  // namespace

NcCppEntry NcCppEntry::fromJson(const Json& value) {
  needFormat(value.is_object(), "NC CPP entry is not an object.");
  auto number = value.find("number");
  needFormat(number != value.end() && number->is_number_integer(), "NC CPP entry field number is not an integer.");
  NcCppEntry entry;
  // Out-of-range integers are clamped to a value the count check refuses.
  if (number->is_number_unsigned()) {
    // Compared while still 64 bits wide, so 5000000000 becomes 1000000 instead of being cut to
    // some other int by the cast.
    auto raw = number->get<uint64_t>();
    entry.number = raw > 1000000 ? 1000000 : static_cast<int>(raw);
  } else {
    auto raw = number->get<int64_t>();
    entry.number = raw < -1 ? -1 : raw > 1000000 ? 1000000 : static_cast<int>(raw);
  }
  entry.scientificName = requireString(value, "scientificName");
  entry.commonName = requireString(value, "commonName");
  entry.section = requireString(value, "section");
  return entry;
}

std::string NcCppBatch::label() const { return fmt::format("Batch {:03d}", number); }

void NcCppBatches::load(const std::filesystem::path& assetsFolder) {
  std::string text = platform::readFile(assetsFolder / assetName, kMaxAssetBytes);
  Json document = parseJson(text, "NC CPP reference list is not valid JSON.");
  needFormat(document.is_object(), "NC CPP reference list is not an object.");
  auto entriesValue = document.find("entries");
  needFormat(entriesValue != document.end() && entriesValue->is_array(), "NC CPP reference list has no entries list.");

  std::vector<NcCppEntry> entries;
  entries.reserve(entriesValue->size());
  for (const auto& element : *entriesValue) entries.push_back(NcCppEntry::fromJson(element));

  need(entries.size() == static_cast<size_t>(entryCount), kIncomplete);
  std::set<int> numbers;
  for (const auto& entry : entries) {
    need(entry.number >= 1 && entry.number <= entryCount, kIncomplete);
    numbers.insert(entry.number);
  }
  // With the right count and every number in range, a full set of distinct numbers means each slot
  // has exactly one entry; a repeated 7 leaves the set at least one short.
  need(numbers.size() == static_cast<size_t>(entryCount), kIncomplete);

  auto& table = byNumber();
  // Reached only after all checks pass, so a rejected list leaves the earlier table in place.
  table.clear();
  for (auto& entry : entries) {
    int number = entry.number;
    table.emplace(number, std::move(entry));
  }
}

bool NcCppBatches::isLoaded() { return byNumber().size() == static_cast<size_t>(entryCount); }

void NcCppBatches::unload() { byNumber().clear(); }

NcCppBatch NcCppBatches::batch(int n) {
  if (n < 1 || n > batchCount)
    throw RangeError(fmt::format("Invalid value (batch): Not in inclusive range 1..{}: {}", batchCount, n));
  need(isLoaded(), "NC CPP list must be loaded first.");
  NcCppBatch result;
  result.number = n;
  const auto& table = byNumber();
  // With five slots per batch, batch 3 runs from 5 * 3 - 4 = 11 to 15.
  for (int slot = slotsPerBatch * n - (slotsPerBatch - 1); slot <= slotsPerBatch * n; ++slot) {
    NcCppSlot item;
    item.number = slot;
    if (auto it = table.find(slot); it != table.end()) item.entry = it->second;
    result.batchSlots.push_back(std::move(item));
  }
  return result;
}

// Reduces a name to lower-case ASCII letters and digits with single spaces between runs, so
// punctuation and spacing do not matter: "Acer rubrum (L.)" becomes "acer rubrum l". Other bytes,
// apart from the hybrid sign, only separate.
std::string NcCppBatches::normalizeName(std::string_view name) {
  std::string lowered = text::lower(name);
  std::string result;
  result.reserve(lowered.size());
  bool pendingSpace = false;
  for (size_t i = 0; i < lowered.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(lowered[i]);
    char kept = 0;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      kept = static_cast<char>(c);
    } else if (c == 0xC3 && i + 1 < lowered.size() && static_cast<unsigned char>(lowered[i + 1]) == 0x97) {
      // U+00D7, the hybrid sign, is the word "x": lists write it against the
      // epithet ("Acer \u00d7freemanii"), people type "Acer x freemanii".
      ++i;
      if (!result.empty()) result.push_back(' ');
      result.push_back('x');
      // Forces a space before the next letter, so a sign written against the epithet gives "x
      // freemanii", as the typed form does.
      pendingSpace = true;
      continue;
    }
    if (kept == 0) {
      // The space waits for the next kept character, so none appears at the start or end and a run
      // of separators gives just one.
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !result.empty()) result.push_back(' ');
    pendingSpace = false;
    result.push_back(kept);
  }
  return result;
}

// The section word decides the kind (exact words); any other section lists plants.
bool NcCppBatches::standsFor(const NcCppEntry& entry, const Plant& plant) {
  if (plant.deleted) return false;
  std::string required = entry.section == "Diseases"  ? "Disease"
                         : entry.section == "Insects" ? "Insect"
                         : entry.section == "Weeds"   ? "Weed"
                                                      : "Plant";
  if (EntryTypes::kind(plant) != required) return false;
  // Whole names must be equal, so an author suffix on one side only prevents a match.
  return normalizeName(plant.latin) == normalizeName(entry.scientificName);
}

// Returns copies in the order of the list; several entries may stand for one reference entry, and
// the result is empty when none does.
std::vector<Plant> NcCppBatches::matches(const NcCppEntry& entry, const std::vector<Plant>& plants) {
  std::vector<Plant> kept;
  for (const auto& plant : plants)
    if (standsFor(entry, plant)) kept.push_back(plant);
  return kept;
}

}  // namespace hvl
