/*
 * Converts photograph records to and from the JSON stored in a research draft. Reading is strict
 * about shape but lenient about files: a malformed record throws, while a well-formed one whose
 * image is gone is dropped. The list functions apply the single-record ones to each element and
 * keep the order.
 */
#include "app/research/research_photo.h"

#include <system_error>

#include "app/core/type_error.h"

namespace hvl {

namespace {

// These names must match the keys in toJson and fromJson. A key added here becomes required, so
// drafts saved without it no longer load.
constexpr const char* kKeys[] = {"category", "sourceUrl",  "pageUrl", "author",
                                 "license",  "licenseUrl", "file",    "extension"};

// Missing, null and non-string members all throw; an empty string is accepted.
std::string member(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string())
    throw TypeError(std::string("Research photograph member '") + key + "' must be a string.");
  return it->get<std::string>();
}

}  // namespace

Json ResearchPhoto::toJson() const {
  Json out = Json::object();
  out["category"] = category;
  out["sourceUrl"] = sourceUrl;
  out["pageUrl"] = pageUrl;
  out["author"] = author;
  out["license"] = license;
  out["licenseUrl"] = licenseUrl;
  out["file"] = file.string();
  out["extension"] = extension;
  return out;
}

ResearchPhoto ResearchPhoto::fromJson(const Json& value) {
  if (!value.is_object()) throw TypeError("A research photograph must be an object.");
  for (const char* key : kKeys) member(value, key);
  ResearchPhoto photo;
  photo.category = member(value, "category");
  photo.sourceUrl = member(value, "sourceUrl");
  photo.pageUrl = member(value, "pageUrl");
  photo.author = member(value, "author");
  photo.license = member(value, "license");
  photo.licenseUrl = member(value, "licenseUrl");
  photo.file = member(value, "file");
  photo.extension = member(value, "extension");
  return photo;
}

std::optional<ResearchPhoto> ResearchPhoto::readExisting(const Json& value) {
  ResearchPhoto photo = fromJson(value);
  // Followed links count: the editor reads the bytes through the path anyway.
  std::error_code error;
  // With the error_code overload a missing or unreachable file gives false instead of an
  // exception, so it drops one photograph and not the draft.
  if (!std::filesystem::is_regular_file(photo.file, error)) return std::nullopt;
  return photo;
}

std::vector<ResearchPhoto> ResearchPhoto::readList(const Json& array) {
  std::vector<ResearchPhoto> photos;
  // A draft without a photos member reaches this as null and counts as having none.
  if (array.is_null()) return photos;
  if (!array.is_array()) throw TypeError("Research photographs must be a list.");
  for (const Json& item : array)
    if (auto photo = readExisting(item)) photos.push_back(std::move(*photo));
  return photos;
}

// Does not check the files; an empty list becomes an empty array, not null.
Json ResearchPhoto::toJsonList(const std::vector<ResearchPhoto>& photos) {
  Json out = Json::array();
  for (const ResearchPhoto& photo : photos) out.push_back(photo.toJson());
  return out;
}

}  // namespace hvl
