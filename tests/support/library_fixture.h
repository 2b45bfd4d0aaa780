#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/base/time.h"
#include "app/core/plant.h"
#include "app/core/storage.h"
#include "tests/support/test_clock.h"
#include "tests/support/workspace.h"

namespace hvl::test {

class EntryGenerator;

// A valid 1x1 PNG image.
std::string tinyPng();

// An admitted workspace holding a real library folder (both markers, photos/,
// plants.sqlite given its schema by PlantStorage) and a store opened on it.
class LibraryFixture : public WorkspaceFixture {
 public:
  explicit LibraryFixture(const Clock& clock = systemClock());
  ~LibraryFixture();
  PlantStorage& storage() { return *_storage; }
  std::filesystem::path photos() const { return library() / "photos"; }
  std::filesystem::path database() const { return library() / "plants.sqlite"; }
  // Closes the store (when no operation runs) and opens a new one on the same folder.
  PlantStorage& reopen(const Clock& clock = systemClock());
  // Saves `count` generated entries through the store (with their audit rows).
  std::vector<Plant> saveEntries(EntryGenerator& generator, int count);
  // Adds a real photograph (a 1x1 PNG) to a saved entry through the store.
  Photo addPhoto(const Plant& plant, const std::string& category, const std::string& credit = "");

 private:
  std::unique_ptr<PlantStorage> _storage;
};

// Realistic library entries: catalog texts in the phrasing of real plant
// records (so the trait auto-fill finds things), traits drawn from the
// vocabulary, a few of each non-plant kind. Deterministic for a seed; Latin
// names are unique within one generator.
class EntryGenerator {
 public:
  explicit EntryGenerator(uint32_t seed = 1);
  Plant next(const std::string& deviceId);
  Plant next(const std::string& deviceId, const std::string& kind);
  // A photo row for an entry (no file is written).
  Photo photoFor(const Plant& plant, const std::string& category);

 private:
  std::string pick(const std::vector<std::string>& options);
  std::string sentence(int words);
  std::mt19937 _random;
  uint64_t _serial = 0;
};

// Writes entries and photo rows straight into the store in one transaction
// (no audit rows, no files): for large fixtures and benchmarks.
void insertBulk(PlantStorage& storage, const std::vector<Plant>& plants, const std::vector<Photo>& photos);

}  // namespace hvl::test
