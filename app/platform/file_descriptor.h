#pragma once

#include <unistd.h>

namespace hvl::platform {

// Owns an open descriptor and closes it when it goes out of scope; a
// negative one (a failed open) is held as nothing.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }
  // Hands the descriptor over; this no longer closes it.
  int release() {
    const int fd = _fd;
    _fd = -1;
    return fd;
  }

 private:
  int _fd;
};

}  // namespace hvl::platform
