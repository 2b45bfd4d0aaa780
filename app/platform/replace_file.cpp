/*
 * Replaces a file's content as a whole: the bytes go to a temporary file, are flushed, and take
 * over the target's name by rename, after which the folder is flushed. Both paths must lie on one
 * file system, or the rename fails.
 */
#include "app/platform/replace_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <string>

#include "app/base/errors.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"

namespace hvl::platform {

void replaceFile(const std::filesystem::path& target, const std::filesystem::path& temporary, std::string_view bytes,
                 std::string_view faultName) {
  // A temporary left by an interrupted run is truncated and reused; a link in its place makes the
  // open fail.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw FileSystemError("Cannot create file", temporary.string(), errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw FileSystemError("Cannot write file", temporary.string(), err);
    }
    done += size_t(n);
  }
  // Flushed before the rename, so that a crash cannot leave the target's name on unwritten data.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw FileSystemError("Cannot flush file", temporary.string(), err);
  }
  ::close(fd);
  faultPoint(std::string(faultName) + ".written");
  // rename(2) swaps the name in one step, unlike delete-then-rename, which
  // leaves a moment with no record at all.
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    throw FileSystemError("Cannot replace file", target.string(), errno);
  faultPoint(std::string(faultName) + ".renamed");
  // Made absolute first, as a bare file name has an empty parent path.
  std::filesystem::path folder = absoluteNormal(target).parent_path();
  flushDirectory(folder.empty() ? std::filesystem::path("/") : folder);
}

}  // namespace hvl::platform
