/*
 * Takes a lock on a file beside the running executable and keeps it in the caller's holder, whose
 * destructor or release() gives it up.
 */
#include "runner/installation_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner/executable_path.h"

namespace hvl::runner {

void InstallationLock::release() {
  if (!_lock) return;
  if (_held) {
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    unlock.l_start = 0;
    unlock.l_len = 1;
    ::fcntl(_lock->descriptor(), F_OFD_SETLK, &unlock);
  }
  // The unlock above needs the descriptor, so the handle goes last; a null `_lock` makes a second
  // call return at once.
  _lock.reset();
  _held = false;
}

bool AcquireInstallationLock(InstallationLock& holder) {
  auto executable = executablePath();
  if (!executable) return false;
  return AcquireInstallationLock(holder, *executable);
}

bool AcquireInstallationLock(InstallationLock& holder, const std::string& executable) {
  if (holder.hasHandle()) return false;
  auto path = besideExecutable(executable, "installation.lock");
  if (!path) return false;
  // O_NOFOLLOW opens no link; O_RDWR opens no folder; O_NONBLOCK keeps a FIFO
  // in its place from stalling the start.
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return false;
  struct stat info {};
  // The checks run on the opened descriptor, so they judge the very file that gets locked, not
  // whatever the name points to by then.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    ::close(fd);
    return false;
  }
  auto lock = platform::FileLock::tryAcquireDescriptor(fd);  // closes fd on failure
  if (!lock) return false;
  holder._lock = std::move(lock);
  holder._held = true;
  return true;
}

}  // namespace hvl::runner
