#pragma once

#include <filesystem>

namespace hvl {

// The folder beside the library folder that holds what must not sit inside
// it (the generation code wants the library folder to hold exactly its own
// entries): HVL_LibraryAnnex/ with the same names inside. Created on first
// use; StateError "Redirected production storage rejected." when it, or a
// folder asked for inside it, is not a plain directory reached without links.
class LibraryAnnex {
 public:
  static constexpr const char* kFolderName = "HVL_LibraryAnnex";

  explicit LibraryAnnex(const std::filesystem::path& libraryRoot);
  std::filesystem::path root() const;
  // A folder directly inside the annex, made when missing.
  std::filesystem::path folder(const char* name) const;

 private:
  std::filesystem::path _root;
};

}  // namespace hvl
