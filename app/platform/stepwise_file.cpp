/*
 * Writes new files with direct system calls, and flushes or reads existing ones through a
 * descriptor. A StepwiseFile is created, written any number of times and then ended by
 * flushAndClose, after which it holds no descriptor to write to. The free functions keep theirs in
 * a guard that closes it whether they return or throw.
 */
#include "app/platform/stepwise_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "app/base/errors.h"
#include "app/platform/fs.h"

namespace hvl::platform {
namespace {

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

StepwiseFile::StepwiseFile(const std::filesystem::path& path) : _path(path) {
  _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (_fd < 0) throw FileSystemError("Cannot create file", path.string(), errno);
}

StepwiseFile::~StepwiseFile() {
  if (_fd >= 0) ::close(_fd);
}

void StepwiseFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(_fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FileSystemError("Cannot write file", _path.string(), errno);
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    bytes.remove_prefix(size_t(n));
  }
}

void StepwiseFile::flushAndClose() {
  if (::fsync(_fd) != 0) throw FileSystemError("Cannot flush file", _path.string(), errno);
  // Cleared before the close, so that after a failing one the destructor does not close the same
  // number again.
  const int fd = std::exchange(_fd, -1);
  if (::close(fd) != 0) throw FileSystemError("Cannot close file", _path.string(), errno);
  flushDirectory(absoluteNormal(_path).parent_path());
}

void flushFile(const std::filesystem::path& file) {
  Descriptor d{openRegularFile(file)};
  if (::fsync(d.fd) != 0) throw FileSystemError("Cannot flush file", file.string(), errno);
}

uint64_t readInBlocks(const std::filesystem::path& file, size_t blockBytes,
                      const std::function<void(std::string_view)>& block) {
  Descriptor d{openRegularFile(file)};
  std::unique_ptr<char[]> buffer(new char[blockBytes]);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(d.fd, buffer.get(), blockBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("Cannot read file", file.string(), errno);
    }
    if (n == 0) return total;
    total += uint64_t(n);
    // The view points into the one buffer, which the next read overwrites.
    block(std::string_view(buffer.get(), size_t(n)));
  }
}

}  // namespace hvl::platform
