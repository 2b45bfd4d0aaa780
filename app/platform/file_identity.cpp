#include "app/platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hvl::platform {

std::optional<FileIdentity> regularFileIdentity(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
  return identityOfStat(info);
}

std::optional<FileIdentity> identityOfStat(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  FileIdentity identity;
  identity.device = uint64_t(info.st_dev);
  identity.inode = uint64_t(info.st_ino);
  identity.size = int64_t(info.st_size);
  identity.modifiedNs = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  identity.changedNs = int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  return identity;
}

std::optional<uint32_t> sqliteChangeCounter(const std::filesystem::path& database) {
  const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  unsigned char bytes[4] = {};
  ssize_t got;
  do got = ::pread(fd, bytes, sizeof bytes, 24);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got != ssize_t(sizeof bytes)) return std::nullopt;
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

}  // namespace hvl::platform
