#pragma once

#include <filesystem>
#include <string>

namespace hvl {

// The installation's assets folder: <executable folder>/data/assets, or the
// folder HVL_ASSETS_DIR names (tests and tools that do not run from bin/).
std::filesystem::path assetsFolder();
std::filesystem::path assetPath(const std::string& relative);

}  // namespace hvl
