#include "app/platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "app/base/errors.h"

namespace hvl::platform {

std::unique_ptr<FileLock> FileLock::tryAcquireDescriptor(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

std::unique_ptr<FileLock> FileLock::tryAcquire(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw FileSystemError("Cannot open lock file", path.string(), errno);
  return tryAcquireDescriptor(fd);
}

FileLock::~FileLock() {
  if (_fd >= 0) ::close(_fd);
}

}  // namespace hvl::platform
