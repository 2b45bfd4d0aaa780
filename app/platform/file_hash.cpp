#include "app/platform/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/file_descriptor.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"

namespace hvl {

std::string sha256File(const std::filesystem::path& file) { return digestFile(file).sha256; }

FileDigest digestOpenFile(int fd, const std::filesystem::path& file,
                          const std::function<void(const char*, size_t)>& eachBlock) {
  // One pass from start to end: let the kernel read ahead further.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  std::unique_ptr<char[]> block(new char[kFileHashBlockBytes]);
  FileDigest digest;
  for (;;) {
    const ssize_t n = ::read(fd, block.get(), kFileHashBlockBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("Cannot read file", file.string(), errno);
    }
    if (n == 0) break;
    hash.update(block.get(), size_t(n));
    digest.bytes += uint64_t(n);
    if (eachBlock) eachBlock(block.get(), size_t(n));
  }
  digest.sha256 = hash.finishHex();
  return digest;
}

FileDigest digestFile(const std::filesystem::path& file) {
  requirePlainFile(file);
  const platform::FileDescriptor owned(platform::openRegularFile(file));
  return digestOpenFile(owned.get(), file);
}

FileDigest copyAndDigestFile(const std::filesystem::path& from, const std::filesystem::path& to,
                             const std::function<void(const char*, size_t)>& eachBlock) {
  requirePlainFile(from);
  const platform::FileDescriptor in(platform::openRegularFile(from));
  const platform::FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) throw FileSystemError("Cannot create file", to.string(), errno);
  return digestOpenFile(in.get(), from, [&](const char* bytes, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), bytes + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError("Cannot write file", to.string(), errno);
      }
      done += size_t(w);
    }
    if (eachBlock) eachBlock(bytes, n);
  });
}

}  // namespace hvl
