#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/json.h"

namespace hvl::test {

// A well-formed recovery evidence folder (the disposable crash drill) as an
// interrupted synchronization transaction leaves it in a library folder: the
// marker, the source manifest and five scenario folders, each with its journal
// and live snapshot. Tests then tamper with one piece at a time.
class RecoveryEvidence {
 public:
  static constexpr const char* kFolderName = "NAS_Phase4E2_Transactions";
  static const std::vector<std::string>& scenarios();

  // Writes the folder at `folder` (which must not exist yet).
  static void write(const std::filesystem::path& folder);

  // Reads, changes and writes back a JSON file of the folder.
  static void editJson(const std::filesystem::path& file, const std::function<void(Json&)>& change);
  // The file record {path, bytes, sha256} of some bytes.
  static Json record(const std::string& path, const std::string& bytes);
  // Contents of the drill's files.
  static std::string baselineDatabase();
  static std::string candidateDatabase();
  static std::string baselinePhoto(int n);    // n = 0..14, file photos/original_<n>.jpg
  static std::string additionalPhoto(int n);  // n = 0..6, file photos/remote_<n>.jpg
  static std::string baselinePhotoName(int n);
  static std::string additionalPhotoName(int n);
};

}  // namespace hvl::test
