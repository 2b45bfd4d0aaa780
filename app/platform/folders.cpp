#include "app/platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "app/base/errors.h"

namespace hvl::platform {
namespace fs = std::filesystem;
namespace {

fs::path xdgFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  fs::path base;
  if (value && *value && fs::path(value).is_absolute()) {
    base = value;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw FileSystemError("Home folder unknown", "");
    base = fs::path(home) / fallback;
  }
  fs::path folder = base / "Hortavel";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw FileSystemError("Cannot create folder", folder.string(), ec.value());
  return folder;
}

std::mutex& tempMutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& tempOverride() {
  static std::optional<fs::path> value;
  return value;
}

std::optional<fs::path>& executableOverride() {
  static std::optional<fs::path> value;
  return value;
}

}  // namespace

fs::path applicationSupportFolder() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
fs::path applicationCacheFolder() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

fs::path executableFolder() {
  {
    std::lock_guard lock(tempMutex());
    if (executableOverride()) return *executableOverride();
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

fs::path originalTemporaryFolder() {
  const char* value = std::getenv("TMPDIR");
  if (value && *value) return fs::path(value);
  return fs::path("/tmp");
}

fs::path systemTemporaryFolder() {
  std::lock_guard lock(tempMutex());
  if (tempOverride()) return *tempOverride();
  return originalTemporaryFolder();
}

TemporaryFolderScope::TemporaryFolderScope(fs::path folder) {
  std::lock_guard lock(tempMutex());
  _hadPrevious = tempOverride().has_value();
  if (_hadPrevious) _previous = *tempOverride();
  tempOverride() = std::move(folder);
}

TemporaryFolderScope::~TemporaryFolderScope() {
  std::lock_guard lock(tempMutex());
  if (_hadPrevious)
    tempOverride() = _previous;
  else
    tempOverride().reset();
}

void TemporaryFolderScope::set(fs::path folder) {
  std::lock_guard lock(tempMutex());
  tempOverride() = std::move(folder);
}

ExecutableFolderScope::ExecutableFolderScope(fs::path folder) {
  std::lock_guard lock(tempMutex());
  _previous = executableOverride();
  executableOverride() = std::move(folder);
}

ExecutableFolderScope::~ExecutableFolderScope() {
  std::lock_guard lock(tempMutex());
  executableOverride() = _previous;
}

}  // namespace hvl::platform
