#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"
#include "app/core/photo_presentation.h"
#include "app/core/plant.h"

namespace hvl {

// The library bundle: one ZIP holding manifest.json first, then photos/<file>
// for every photo record in manifest order. One set of rules for every reader
// and writer.
namespace bundle {

inline constexpr const char* kFormat = "Halvenor";
inline constexpr int kWrittenSchema = 1;
inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kPhotoPrefix = "photos/";
inline constexpr const char* kExtension = ".talvin.zip";

inline constexpr uint64_t kMaxPhotoBytes = 26214400;
inline constexpr uint64_t kMaxBundleBytes = 314572800;
inline constexpr uint64_t kMaxPhotoTotalBytes = 314572800;
inline constexpr uint64_t kMaxManifestBytes = 15728640;
// What the parsed manifest may take in memory, by the JSON reader's estimate.
inline constexpr uint64_t kMaxManifestMemory = 134217728;
inline constexpr size_t kMaxPlants = 30000;
inline constexpr size_t kMaxPhotos = 200000;
inline constexpr size_t kMaxPresentation = 200000;

// The six photo categories.
const std::vector<std::string>& categories();
bool isCategory(std::string_view category);
// ^[A-Za-z0-9_-]+\.(jpg|jpeg|png|webp)$ without regard to case.
bool isPhotoFileName(std::string_view name);
// Kind, a colon, and the Latin name trimmed and lower-cased: how imports match
// an incoming entry to a local one.
std::string nameKey(const Plant& plant);

// The manifest as written: format, schema 1, from_device, plants, photos.
std::string manifestText(const std::string& deviceId, const std::vector<Plant>& plants,
                         const std::vector<Photo>& photos);

// A manifest read and checked as far as it stands alone (no archive entries,
// no library).
struct DecodedManifest {
  int schema = 1;
  std::vector<Plant> plants;
  std::vector<Photo> photos;
  std::optional<Presentations> presentation;
};

// Decodes UTF-8 JSON text: format and schema, record counts, every entry and
// photo object, the presentation records. FormatError on the first broken rule.
DecodedManifest decodeManifest(std::string_view text);

// One manifest record read by the library's record readers; wrong JSON types
// are a FormatError, not a program fault.
Plant readPlant(const Json& entry);
Photo readPhoto(const Json& photo);

// The bundle's presentation records: none for schema 1, validated and ordered
// by photo id for schema 2.
std::optional<Presentations> decodePresentation(const Json& manifest, const Photos& photos);

}  // namespace bundle

}  // namespace hvl
