#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/bundles/bundle_format.h"
#include "app/bundles/sync_service.h"
#include "app/bundles/zip_writer.h"
#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {

struct ZipItem {
  std::string name;
  std::string bytes;
};

// A real ZIP of the given entries, in order, as the bundle writer makes them
// (names are taken as given: repeats, folders and odd names included).
inline std::string zipOf(const std::vector<ZipItem>& items) {
  TempDir dir("hvl-zip");
  const auto path = dir / "crafted.zip";
  ZipWriter writer(path, TestClock::kJanuary2026);
  for (const ZipItem& item : items) writer.addBytes(item.name, item.bytes);
  writer.finish();
  return readFile(path);
}

inline uint32_t readU32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
  return v;
}

inline void writeU32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Rewrites what the local and the central header of `name` declare: its
// uncompressed size, and its compressed size when given. The data stays.
inline void declare(std::string& zip, const std::string& name, uint32_t size, int64_t compressed = -1) {
  for (size_t at = 0; at + 46 < zip.size(); ++at) {
    const uint32_t signature = readU32(zip, at);
    if (signature == 0x04034b50 && zip.compare(at + 30, name.size(), name) == 0 &&
        uint8_t(zip[at + 26]) == name.size()) {
      writeU32(zip, at + 22, size);
      if (compressed >= 0) writeU32(zip, at + 18, uint32_t(compressed));
    } else if (signature == 0x02014b50 && zip.compare(at + 46, name.size(), name) == 0 &&
               uint8_t(zip[at + 28]) == name.size()) {
      writeU32(zip, at + 24, size);
      if (compressed >= 0) writeU32(zip, at + 20, uint32_t(compressed));
    }
  }
}

// The compressed size the central directory gives `name`.
inline uint32_t compressedSizeOf(const std::string& zip, const std::string& name) {
  for (size_t at = 0; at + 46 < zip.size(); ++at)
    if (readU32(zip, at) == 0x02014b50 && zip.compare(at + 46, name.size(), name) == 0) return readU32(zip, at + 20);
  return 0;
}

// Ids of 32 lowercase hexadecimal characters.
inline std::string hexId(int n) {
  char buffer[33];
  std::snprintf(buffer, sizeof buffer, "%032x", n);
  return buffer;
}

inline Json plantJson(const std::string& id, const std::string& latin, bool deleted = false) {
  Json p = Json::object();
  p["id"] = id;
  p["latin"] = latin;
  p["common"] = "";
  p["fields"] = Json::object({{"2", latin}});
  p["traits"] = Json::object();
  p["updated_at"] = 1000;
  p["created_at"] = 1000;
  p["updated_by"] = hexId(999);
  p["deleted"] = deleted;
  return p;
}

inline Json photoJson(const std::string& id, const std::string& plantId, const std::string& fileName,
                      const std::string& category = "leaf") {
  Json p = Json::object();
  p["id"] = id;
  p["plant_id"] = plantId;
  p["category"] = category;
  p["file_name"] = fileName;
  p["updated_at"] = 2000;
  return p;
}

inline Json manifestJson(Json plants, Json photos, int schema = 1) {
  Json m = Json::object();
  m["format"] = "Halvenor";
  m["schema"] = schema;
  m["from_device"] = hexId(999);
  m["plants"] = std::move(plants);
  m["photos"] = std::move(photos);
  return m;
}

// A bundle of one entry with one photograph, the starting point most crafted
// cases change one thing of.
struct SmallBundle {
  Json manifest = manifestJson(Json::array({plantJson(hexId(1), "Acer rubrum")}),
                               Json::array({photoJson(hexId(11), hexId(1), "a.jpg")}));
  std::vector<ZipItem> photos = {{"photos/a.jpg", "photo-bytes-1"}};

  std::string zip() const {
    std::vector<ZipItem> items = {{"manifest.json", jsonText(manifest)}};
    items.insert(items.end(), photos.begin(), photos.end());
    return zipOf(items);
  }
};

// A library, its bundle service and its clock.
class BundleTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }

  BundleTest() : library(clock) {}

  PlantStorage& storage() { return library.storage(); }
  SyncService service() { return SyncService(storage(), clock); }

  // Saves an entry with this Latin name (and kind, when not a plant).
  Plant saveEntry(const std::string& latin, const std::string& kind = "Plant");
  Photo addPhoto(const Plant& plant, const std::string& category, const std::string& bytes,
                 const std::string& credit = "", const std::string& source = "") {
    return storage().addPhoto(plant, category, bytes, "jpg", credit, source);
  }

  TestClock clock{TestClock::kJanuary2026};
  LibraryFixture library;
  int nextId = 500;
};

inline Plant BundleTest::saveEntry(const std::string& latin, const std::string& kind) {
  Plant plant = Plant::empty(hexId(nextId++), storage().deviceId(), clock.now());
  plant.setField(2, latin);
  if (kind != "Plant") EntryTypes::setKind(plant, kind);
  storage().save(plant, "create");
  return plant;
}

}  // namespace hvl::test
