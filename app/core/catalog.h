#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace hvl {

// The 56 numbered catalog fields. Labels come from the application asset
// original_fields.json, read once at start-up.
class Catalog {
 public:
  static constexpr const char* kAssetName = "original_fields.json";
  static constexpr int kFieldCount = 56;
  // The photo fields, one per photo category, in category order.
  static constexpr std::array<int, 6> photoRows = {1, 18, 26, 34, 43, 52};

  // Reads <assetsFolder>/original_fields.json: a JSON array of exactly 56
  // texts whose second is "Latin Name", else StateError "Original Morvessa
  // field mapping is invalid." (TypeError when the document is not an array).
  static void load(const std::filesystem::path& assetsFolder);
  // Empty until load succeeded.
  static std::vector<std::string> labels();
  // The label of field n (1..56); the empty text outside that range or before load.
  static std::string label(int n);
  // The 50 text field numbers in ascending order (a new list each call).
  static std::vector<int> textRows();
  static bool isPhotoRow(int n);
};

}  // namespace hvl
