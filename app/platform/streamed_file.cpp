/*
 * Gathers chunks in a buffer of one block, writes each full block, reads it back by offset and
 * feeds what was read to the digest. The order of calls is append as often as needed,
 * finishWriting once for the tail and the digest, then flushAndClose. The file offset where the
 * next block starts is kept in `_written`.
 */
#include "app/platform/streamed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/base/errors.h"

namespace hvl::platform {
namespace {

constexpr size_t kBlock = 1 << 20;

}  // namespace

StreamedFile::StreamedFile(const std::filesystem::path& path) : _path(path) {
  _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (_fd < 0) throw FileSystemError("Cannot create file", path.string(), errno);
  _buffer.reserve(kBlock);
}

StreamedFile::~StreamedFile() {
  if (_fd >= 0) ::close(_fd);
}

void StreamedFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // At least one byte always fits, because a full buffer is emptied at once. With 1,048,570
    // bytes held, a chunk of 10 gives 6, the block is written and 4 start the next.
    size_t n = std::min(bytes.size(), kBlock - _buffer.size());
    _buffer.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (_buffer.size() == kBlock) writeBuffer();
  }
}

void StreamedFile::writeBuffer() {
  const uint64_t start = _written;
  std::string_view rest = _buffer;
  while (!rest.empty()) {
    ssize_t n = ::write(_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FileSystemError("Cannot write file", _path.string(), errno);
    rest.remove_prefix(size_t(n));
    _written += uint64_t(n);
  }
  _buffer.clear();
  _readBack.resize(size_t(_written - start));
  size_t got = 0;
  while (got < _readBack.size()) {
    // pread leaves the file offset alone, so the next write still continues at the end.
    ssize_t n = ::pread(_fd, _readBack.data() + got, _readBack.size() - got, off_t(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FileSystemError("Cannot read file", _path.string(), errno);
    got += size_t(n);
  }
  _digest.update(_readBack);
}

std::string StreamedFile::finishWriting() {
  writeBuffer();
  return _digest.finishHex();
}

void StreamedFile::flushAndClose() {
  if (::fdatasync(_fd) != 0) throw FileSystemError("Cannot flush file", _path.string(), errno);
  int fd = std::exchange(_fd, -1);
  if (::close(fd) != 0) throw FileSystemError("Cannot close file", _path.string(), errno);
}

}  // namespace hvl::platform
