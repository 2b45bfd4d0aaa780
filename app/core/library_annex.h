#pragma once

#include <filesystem>
#include <string_view>

namespace hvl {

// The folder beside the library folder that holds what the library folder
// itself may not: research drafts and failures, their photo folders, audit
// reports and backups. The generation code needs the library folder to hold
// exactly its own entries, so nothing else is ever written there.
class LibraryAnnex {
 public:
  static constexpr std::string_view folderName = "HVL_LibraryAnnex";

  // The annex of a library folder, whether it exists or not.
  static std::filesystem::path pathFor(const std::filesystem::path& libraryRoot);
  // The annex, created when it does not exist yet. StateError "Redirected
  // production storage rejected." unless it is a plain folder that resolves
  // to itself (a link, a file, or a folder reached through a link).
  static std::filesystem::path require(const std::filesystem::path& libraryRoot);
  // A folder directly inside the annex (both made when missing), under the
  // same rule.
  static std::filesystem::path requireFolder(const std::filesystem::path& libraryRoot, std::string_view name);
};

}  // namespace hvl
