#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hvl {

// The guards of the folders and files of the large-library import. Every
// refusal is a FormatError with a fixed sentence.
struct X18C6FileBackedImport {
  // A directory, read without following links, whose resolved path is its own;
  // else "Import directory missing or linked".
  static void _x18c6Directory(const std::filesystem::path& folder);
  // The same for a plain file; else "Import file missing or linked".
  static void _x18c6File(const std::filesystem::path& file);
  // A folder directly in the system temporary folder on the system drive,
  // named with the prefix, holding the marker file with exactly the marker
  // text (trimmed, at most 1024 bytes).
  static void _x18c6Guard(const std::filesystem::path& folder, std::string_view prefix, std::string_view markerName,
                          std::string_view markerText);
  // SHA-256 of a guarded file, read as a stream (lowercase hex).
  static std::string _x18c6Hash(const std::filesystem::path& file);
};

// The folders of the road and their markers.
namespace x18c6 {
inline constexpr std::string_view kLibraryPrefix = "TVN_X12_";
inline constexpr std::string_view kLibraryMarker = "X12_DISPOSABLE_ONLY.txt";
inline constexpr std::string_view kLibraryText = "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1";
inline constexpr std::string_view kZipPrefix = "TVN_X18C7_";
inline constexpr std::string_view kZipMarker = "X18C7_ZIP_ONLY.txt";
inline constexpr std::string_view kZipText = "TVN_X18C7_DISPOSABLE_ZIP_V1";
inline constexpr std::string_view kExtractionPrefix = "TVN_X18C6_";
inline constexpr std::string_view kExtractionMarker = "X18C6_IMPORT_ONLY.txt";
inline constexpr std::string_view kExtractionText = "TVN_X18C6_DISPOSABLE_FILE_IMPORT_V1";
}  // namespace x18c6

}  // namespace hvl
