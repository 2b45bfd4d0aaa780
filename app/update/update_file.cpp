/*
 * Wraps one POSIX descriptor from open to close, retrying reads and writes a signal interrupts and
 * turning failures into FileSystemError. flushAndClose ends the file's use; the destructor quietly
 * closes what is still open.
 */
#include "app/update/update_file.h"

#include <unistd.h>

#include <cerrno>

#include "app/base/errors.h"

namespace hvl {

UpdateFile::UpdateFile(const std::filesystem::path& path, int flags, mode_t mode) : _path(path) {
  _fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (_fd < 0) throw FileSystemError("Cannot open file", path.string(), errno);
}

UpdateFile::~UpdateFile() {
  if (_fd >= 0) ::close(_fd);
}

size_t UpdateFile::read(char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(_fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileSystemError("Cannot read file", _path.string(), errno);
    return size_t(n);
  }
}

void UpdateFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(_fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FileSystemError("Cannot write file", _path.string(), errno);
    // A write may take only part of the bytes: of 100 with 60 written, 40 are left for the next
    // round.
    bytes.remove_prefix(size_t(n));
  }
}

void UpdateFile::flushAndClose() {
  if (::fsync(_fd) != 0) throw FileSystemError("Cannot flush file", _path.string(), errno);
  // The member is cleared first, so the destructor can't close the same number again when close
  // fails and throws.
  int fd = _fd;
  _fd = -1;
  if (::close(fd) != 0) throw FileSystemError("Cannot close file", _path.string(), errno);
}

}  // namespace hvl
