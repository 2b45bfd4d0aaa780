/*
 * Puts real bytes into a new file up to a limit, then reports a full disk.
 */
#include "tests/support/failing_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/base/errors.h"

namespace hvl::test {

FailingWriter::FailingWriter(std::filesystem::path path, uint64_t limit) : _path(std::move(path)), _limit(limit) {
  // O_EXCL turns an existing file into an error, so its content is not touched.
  _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (_fd < 0) throw FileSystemError("Cannot create file", _path.string(), errno);
}

FailingWriter::~FailingWriter() { ::close(_fd); }

void FailingWriter::write(std::string_view chunk) {
  if (_failed) throw FileSystemError("Cannot write file", _path.string(), ENOSPC);
  // _written never passes _limit, so the subtraction cannot wrap. With limit 10 and 8 written, 2
  // of 4 bytes fit.
  size_t fits = size_t(std::min<uint64_t>(chunk.size(), _limit - _written));
  // One ::write may take fewer bytes than asked.
  for (size_t done = 0; done < fits;) {
    ssize_t n = ::write(_fd, chunk.data() + done, fits - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileSystemError("Cannot write file", _path.string(), errno);
    done += size_t(n);
  }
  _written += fits;
  if (fits < chunk.size()) {
    _failed = true;
    throw FileSystemError("Cannot write file", _path.string(), ENOSPC);
  }
}

}  // namespace hvl::test
