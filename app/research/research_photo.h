#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace hvl {

// One photograph that photo research downloaded for an entry and the user may
// accept into the library. A plain value: it owns nothing but its file's path;
// the file belongs to the folder of the search that made it.
struct ResearchPhoto {
  static constexpr const char* kUnknownAuthor = "Unknown";

  std::string category;    // a photo category key
  std::string sourceUrl;   // the image that was downloaded
  std::string pageUrl;     // the page that describes it
  std::string author;      // "Unknown" when the source names none
  std::string license;     // a "not specified" text when the source names none
  std::string licenseUrl;  // empty when the source names none
  std::filesystem::path file;
  std::string extension;  // "jpg", "png" or "webp", from the file's content

  // The eight keys in field order, every value a string (`file` as its path).
  Json toJson() const;
  // TypeError unless `value` is an object whose eight members are all strings.
  static ResearchPhoto fromJson(const Json& value);
  // As fromJson, but none when the named file no longer exists: drafts and
  // reports outlive the downloads they point to.
  static std::optional<ResearchPhoto> readExisting(const Json& value);
  // The photographs of a JSON array whose files still exist, in order; a
  // null or absent value gives none, anything else but an array is a TypeError.
  static std::vector<ResearchPhoto> readList(const Json& array);
  static Json toJsonList(const std::vector<ResearchPhoto>& photos);

  bool operator==(const ResearchPhoto&) const = default;
};

}  // namespace hvl
