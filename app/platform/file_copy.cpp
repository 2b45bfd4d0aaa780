#include "app/platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

void copyFileExclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  Descriptor in{openRegularFile(from)};
  Descriptor out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (out.fd < 0) throw FileSystemError("Cannot create file", to.string(), errno);
  bool inKernel = true;
  for (;;) {
    if (inKernel) {
      const ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, size_t(1) << 30, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        throw FileSystemError("Cannot copy file", to.string(), errno);
      inKernel = false;  // this pair of file systems copies only through user space
    }
    static constexpr size_t kBlock = 1 << 20;
    std::unique_ptr<char[]> block(new char[kBlock]);
    for (;;) {
      const ssize_t n = ::read(in.fd, block.get(), kBlock);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError("Cannot read file", from.string(), errno);
      }
      if (n == 0) return;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, block.get() + done, size_t(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          throw FileSystemError("Cannot write file", to.string(), errno);
        }
        done += w;
      }
    }
  }
}

}  // namespace hvl::platform
