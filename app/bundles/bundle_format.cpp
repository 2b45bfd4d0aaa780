/*
 * Writes plants and photos as manifest text and reads such text back into checked records.
 * decodeManifest goes from the cheapest test to the dearest: encoding, a parse under a memory
 * budget, format and schema, record counts, then each record. The presentation records come last,
 * because they are validated against the decoded photos. Photo and presentation objects are first
 * turned into SQL rows, so that the decoders for stored rows serve for the manifest too.
 */
#include "app/bundles/bundle_format.h"

#include <algorithm>
#include <unordered_set>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/core/type_error.h"

namespace hvl::bundle {

namespace {

constexpr const char* kMalformed = "Malformed synchronization manifest.";

// The JSON library also reports unsigned numbers as integers, so they are tested apart. Those
// above INT64_MAX are refused, as they would change value in an int64_t: 9223372036854775808 is
// not an integer here.
bool isInteger(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(INT64_MAX);
}

// A JSON value as the column a row decoder expects; kinds no column holds
// become a blob, which every text or integer reader refuses.
SqlValue columnOf(const Json& value) {
  if (value.is_null()) return std::monostate{};
  if (value.is_string()) return value.get<std::string>();
  // Must come before the general number test, which is also true for integers. An unsigned number
  // too large for int64_t falls through and becomes a double.
  if (isInteger(value)) return value.get<int64_t>();
  if (value.is_number()) return value.get<double>();
  return SqlBlob{jsonText(value)};
}

SqlRow rowOf(const Json& object) {
  SqlRow row;
  for (const auto& [key, value] : object.items()) row.add(key, columnOf(value));
  return row;
}

// Wrong JSON types in a record are malformed input, not a program fault.
template <class Read>
auto readRecord(Read&& read) {
  // Hands back whatever the callable returns. Only TypeError is translated; other exceptions pass
  // through as they are.
  try {
    return read();
  } catch (const TypeError& e) {
    throw FormatError(std::string(kMalformed) + " " + e.message());
  }
}

}  // namespace

const std::vector<std::string>& categories() {
  static const std::vector<std::string> list = {"whole", "leaf", "bark_stem", "flower", "fruit", "propagation"};
  return list;
}

bool isCategory(std::string_view category) {
  const auto& list = categories();
  return std::find(list.begin(), list.end(), category) != list.end();
}

bool isPhotoFileName(std::string_view name) {
  // The last dot splits the name, and the stem may hold no further dot: "a.b.jpg" is refused for
  // its stem "a.b", and ".jpg" for having none. Path separators fail the same character test, so
  // an accepted name cannot lead into another folder.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  for (char c : name.substr(0, dot)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  const std::string extension = text::asciiLower(name.substr(dot + 1));
  return extension == "jpg" || extension == "jpeg" || extension == "png" || extension == "webp";
}

// The kind is part of the key, so one Latin name under two kinds gives two keys.
std::string nameKey(const Plant& plant) { return EntryTypes::kind(plant) + ":" + text::lower(text::trim(plant.latin)); }

std::string manifestText(const std::string& deviceId, const std::vector<Plant>& plants,
                         const std::vector<Photo>& photos) {
  Json manifest = Json::object();
  manifest["format"] = kFormat;
  // Schema 1 goes with leaving out "photo_presentation": decodePresentation refuses that key under
  // schema 1 and requires it under schema 2.
  manifest["schema"] = kWrittenSchema;
  manifest["from_device"] = deviceId;
  Json plantList = Json::array();
  for (const Plant& plant : plants) plantList.push_back(plant.toJson());
  manifest["plants"] = std::move(plantList);
  Json photoList = Json::array();
  for (const Photo& photo : photos) photoList.push_back(photo.toJson());
  manifest["photos"] = std::move(photoList);
  return jsonText(manifest);
}

Plant readPlant(const Json& entry) {
  return readRecord([&] { return Plant::fromJson(entry); });
}

Photo readPhoto(const Json& photo) {
  return readRecord([&] {
    // Needed because iterating an array does not fail but yields its indexes as keys, which would
    // make a row with columns "0", "1" and so on. Thrown inside readRecord, it reaches the caller
    // as a FormatError.
    if (!photo.is_object()) throw TypeError("A photo record must be an object.");
    return Photo::fromRow(rowOf(photo));
  });
}

std::optional<Presentations> decodePresentation(const Json& manifest, const Photos& photos) {
  // Tests the schema itself, so it can also be called with a manifest that has not been through
  // decodeManifest.
  const auto schema = manifest.find("schema");
  if (schema == manifest.end() || !isInteger(*schema)) throw FormatError("Invalid backup schema.");
  const int64_t version = schema->get<int64_t>();
  const auto records = manifest.find("photo_presentation");
  if (version == 1) {
    // The mere presence of the key is refused, even with a null or an empty list.
    if (records != manifest.end()) throw FormatError("Presentation metadata requires backup schema 2.");
    return std::nullopt;
  }
  if (version != 2) throw FormatError("Unsupported backup schema.");
  if (records == manifest.end() || !records->is_array() || records->size() > kMaxPresentation)
    throw FormatError("Missing or oversized photograph presentation inventory.");
  Presentations rows;
  rows.reserve(records->size());
  for (const Json& record : *records) {
    // A size of four together with the four names leaves no room for an unknown key.
    const bool fourKeys = record.is_object() && record.size() == 4 && record.contains("photo_id") &&
                          record.contains("display_order") && record.contains("is_primary") &&
                          record.contains("updated_at");
    if (!fourKeys) throw FormatError("Invalid portable presentation record.");
    rows.push_back(PhotoPresentation::fromRow(rowOf(record)));
  }
  return PhotoPresentationTransfer::validate(photos, rows);
}

DecodedManifest decodeManifest(std::string_view text) {
  // Comes before the parse, so that the parser and the record readers get only valid UTF-8.
  if (!text::isValidUtf8(text)) throw FormatError("Synchronization manifest is not valid UTF-8.");
  const Json manifest = parseJson(text, kMalformed, jsonMemoryBudget(kMaxManifestMemory, "Manifest too large."));
  if (!manifest.is_object()) throw FormatError(kMalformed);

  const auto format = manifest.find("format");
  const auto schema = manifest.find("schema");
  // The order of the tests matters: each iterator is compared with end() before it is read, and
  // the type is checked before the value is taken.
  const bool supported = format != manifest.end() && format->is_string() && format->get<std::string>() == kFormat &&
                         schema != manifest.end() && isInteger(*schema) &&
                         (schema->get<int64_t>() == 1 || schema->get<int64_t>() == 2);
  if (!supported) throw FormatError("Unsupported synchronization package.");

  const auto plants = manifest.find("plants");
  const auto photos = manifest.find("photos");
  if (plants == manifest.end() || !plants->is_array() || photos == manifest.end() || !photos->is_array())
    throw FormatError(kMalformed);
  // The limits are applied before the vectors are reserved and the records decoded.
  if (plants->size() > kMaxPlants || photos->size() > kMaxPhotos) throw FormatError("Too many records.");

  DecodedManifest decoded;
  decoded.schema = int(schema->get<int64_t>());
  decoded.plants.reserve(plants->size());
  for (const Json& entry : *plants) decoded.plants.push_back(readPlant(entry));
  decoded.photos.reserve(photos->size());
  for (const Json& photo : *photos) decoded.photos.push_back(readPhoto(photo));
  decoded.presentation = decodePresentation(manifest, decoded.photos);
  return decoded;
}

}  // namespace hvl::bundle
