#include "app/platform/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/file_descriptor.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"

namespace hvl {

std::string sha256File(const std::filesystem::path& file) { return digestFile(file).sha256; }

FileDigest digestFile(const std::filesystem::path& file) {
  requirePlainFile(file);
  const platform::FileDescriptor owned(platform::openRegularFile(file));
  const int fd = owned.get();
  // One pass from start to end: let the kernel read ahead further.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  std::unique_ptr<char[]> block(new char[kFileHashBlockBytes]);
  FileDigest digest;
  for (;;) {
    ssize_t n = ::read(fd, block.get(), kFileHashBlockBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("Cannot read file", file.string(), errno);
    }
    if (n == 0) break;
    hash.update(block.get(), size_t(n));
    digest.bytes += uint64_t(n);
  }
  digest.sha256 = hash.finishHex();
  return digest;
}

}  // namespace hvl
