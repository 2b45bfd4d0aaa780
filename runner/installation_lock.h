#pragma once

#include <memory>
#include <string>

#include "app/platform/file_lock.h"

namespace hvl::runner {

// The runner's hold on `installation.lock` beside the executable: one runner
// per installation folder, and an updater can tell the folder is in use.
class InstallationLock {
 public:
  InstallationLock() = default;
  ~InstallationLock() { release(); }
  InstallationLock(const InstallationLock&) = delete;
  InstallationLock& operator=(const InstallationLock&) = delete;

  bool held() const { return _held; }
  bool hasHandle() const { return _lock != nullptr; }
  // Unlocks byte 0, then closes the file. Nothing when not held.
  void release();

 private:
  friend bool AcquireInstallationLock(InstallationLock& holder, const std::string& executable);
  std::unique_ptr<platform::FileLock> _lock;
  bool _held = false;
};

// Opens or creates the lock file without following a final link, requires a
// regular file with one hard link, and locks byte 0 without waiting. False
// when any step fails or the holder already has a handle.
bool AcquireInstallationLock(InstallationLock& holder);
bool AcquireInstallationLock(InstallationLock& holder, const std::string& executable);

}  // namespace hvl::runner
