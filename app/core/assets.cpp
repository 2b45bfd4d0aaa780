/*
 * Resolves asset locations afresh on each call, so HVL_ASSETS_DIR is reread every time and an
 * empty value counts as unset.
 */
#include "app/core/assets.h"

#include <cstdlib>

#include "app/platform/folders.h"

namespace hvl {

std::filesystem::path assetsFolder() {
  if (const char* dir = std::getenv("HVL_ASSETS_DIR"); dir && *dir) return std::filesystem::path(dir);
  return platform::executableFolder() / "data" / "assets";
}

std::filesystem::path assetPath(const std::string& relative) { return assetsFolder() / relative; }

}  // namespace hvl
