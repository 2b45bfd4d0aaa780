#pragma once

#include <filesystem>
#include <memory>

namespace hvl::platform {

// An exclusive lock on byte 0 of a file (open-file-description lock), taken
// without waiting. Every process of the system, stand-ins included, uses this
// same kind, so they exclude each other. Released when the object dies.
class FileLock {
 public:
  // Opens (creating it when absent, never through a final link) and locks.
  // Returns null when another holder has it; FileSystemError when the file
  // cannot be opened.
  static std::unique_ptr<FileLock> tryAcquire(const std::filesystem::path& path);
  // Locks an already open descriptor (taken over); null when held elsewhere.
  static std::unique_ptr<FileLock> tryAcquireDescriptor(int fd);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int descriptor() const { return _fd; }

 private:
  explicit FileLock(int fd) : _fd(fd) {}
  int _fd;
};

}  // namespace hvl::platform
