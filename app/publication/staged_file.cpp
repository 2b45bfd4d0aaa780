/*
 * Holds one read-only descriptor from construction to destruction and reads through it, either
 * from its current position or at a given offset. Both read loops gather short reads until the
 * wanted count is reached or the file ends, and a failing call throws with the file's path and
 * errno.
 */
#include "app/publication/staged_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "app/base/errors.h"

namespace hvl {

StagedFile::StagedFile(const std::filesystem::path& file) : _file(file) {
  _fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (_fd < 0) throw FileSystemError("Cannot open file", file.string(), errno);
}

StagedFile::~StagedFile() {
  if (_fd >= 0) ::close(_fd);
}

std::string StagedFile::read(size_t size) {
  std::string bytes(size, '\0');
  bytes.resize(read(bytes.data(), size));
  return bytes;
}

size_t StagedFile::read(char* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(_fd, into + done, size - done);
    // A signal that interrupts the call before any byte arrives is no failure; the same range is
    // asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileSystemError("Cannot read file", _file.string(), errno);
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

std::string StagedFile::readAt(int64_t offset, size_t size) {
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(_fd, bytes.data() + done, size - done, off_t(offset + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileSystemError("Cannot read file", _file.string(), errno);
    if (n == 0) break;
    done += size_t(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace hvl
