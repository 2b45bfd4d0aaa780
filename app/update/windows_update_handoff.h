#pragma once

#include <filesystem>

namespace hvl {

// One prepared installation: an hvl-install- folder in the update staging
// directory holding the signed manifest, its signature and the package.
struct WindowsUpdateHandoff {
  std::filesystem::path folder;

  std::filesystem::path manifestFile() const { return folder / "manifest.json"; }
  std::filesystem::path signatureFile() const { return folder / "manifest.sig"; }
  std::filesystem::path packageFile() const { return folder / "package.zip"; }
};

}  // namespace hvl
