#include "app/platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <memory>
#include <utility>

#include "app/base/errors.h"
#include "app/base/on_threads.h"
#include "app/platform/fault.h"
#include "app/platform/file_descriptor.h"

namespace hvl::platform {
namespace {

int renameNoReplace(const char* from, const char* to) {
#ifdef SYS_renameat2
  return int(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#else
  errno = ENOSYS;
  return -1;
#endif
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("Cannot write file", path.string(), errno);
    }
    done += size_t(n);
  }
}

fs::path parentOf(const fs::path& path) {
  fs::path parent = absoluteNormal(path).parent_path();
  return parent.empty() ? fs::path("/") : parent;
}

// The entry a path names, without its trailing "/" and "/." parts: with them
// lstat follows a final link. `directoryOnly` tells that such parts were there.
std::string entryPath(const fs::path& path, bool& directoryOnly) {
  std::string text = path.string();
  directoryOnly = false;
  for (;;) {
    if (text.size() > 1 && text.back() == '/')
      text.pop_back();
    else if (text.size() > 2 && text.ends_with("/."))
      text.resize(text.size() - 2);
    else
      break;
    directoryOnly = true;
  }
  return text;
}

}  // namespace

EntryKind kindOf(const fs::path& path) {
  bool directoryOnly;
  std::string entry = entryPath(path, directoryOnly);
  struct stat st;
  if (::lstat(entry.c_str(), &st) != 0) return EntryKind::absent;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  // "file/" names nothing.
  if (directoryOnly) return EntryKind::absent;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  return EntryKind::other;
}

bool isAbsent(const fs::path& path) {
  bool directoryOnly;
  std::string entry = entryPath(path, directoryOnly);
  struct stat st;
  return ::lstat(entry.c_str(), &st) != 0 && errno == ENOENT;
}

fs::path absoluteNormal(const fs::path& path) {
  std::error_code ec;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  fs::path normal = abs.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::optional<fs::path> resolvedPath(const fs::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

bool resolvesToItself(const fs::path& path) {
  auto resolved = resolvedPath(path);
  return resolved && *resolved == absoluteNormal(path);
}

bool samePath(const fs::path& a, const fs::path& b) { return absoluteNormal(a) == absoluteNormal(b); }

bool isWithin(const fs::path& outer, const fs::path& inner) {
  std::string o = absoluteNormal(outer).string(), i = absoluteNormal(inner).string();
  if (o == "/") return i.size() > 1;
  return i.size() > o.size() && i.compare(0, o.size(), o) == 0 && i[o.size()] == '/';
}

std::optional<uint64_t> regularFileSize(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return uint64_t(st.st_size);
}

void flushDirectory(const fs::path& dir) {
  faultPoint("flushDirectory");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw FileSystemError("Cannot open folder", dir.string(), errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw FileSystemError("Cannot flush folder", dir.string(), err);
}

void flushFiles(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    const FileDescriptor d(openRegularFile(file));
    // Only a hint: the fsync below is what makes the file durable.
    ::sync_file_range(d.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  for (const fs::path& file : files) {
    const FileDescriptor d(openRegularFile(file));
    if (::fsync(d.get()) != 0) throw FileSystemError("Cannot flush file", file.string(), errno);
  }
}

void startWriteback(const fs::path& file) {
  const FileDescriptor owned(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (owned.valid() && ::fstat(owned.get(), &info) == 0 && S_ISREG(info.st_mode))
    ::sync_file_range(owned.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void createExclusive(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw FileSystemError("Cannot create file", path.string(), errno);
  try {
    writeAll(fd, bytes, path);
    if (::fsync(fd) != 0) throw FileSystemError("Cannot flush file", path.string(), errno);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  ::close(fd);
  flushDirectory(parentOf(path));
}

void moveNoReplace(const fs::path& from, const fs::path& to) {
  if (renameNoReplace(from.c_str(), to.c_str()) != 0)
    throw FileSystemError("Cannot move to final name", to.string(), errno);
  fs::path a = parentOf(from), b = parentOf(to);
  flushDirectory(b);
  if (a != b) flushDirectory(a);
}

void moveNoReplaceUnflushed(const fs::path& from, const fs::path& to) {
  if (renameNoReplace(from.c_str(), to.c_str()) != 0)
    throw FileSystemError("Cannot move to final name", to.string(), errno);
}

void createDirectory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0) throw FileSystemError("Cannot create folder", dir.string(), errno);
  flushDirectory(parentOf(dir));
}

int openRegularFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw FileSystemError("Cannot open file", path.string(), errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw FileSystemError("Not a regular file", path.string());
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    throw FileSystemError("Cannot open file", path.string(), err);
  }
  return fd;
}

std::string readFile(const fs::path& path, uint64_t maxBytes) {
  const int fd = openRegularFile(path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw FileSystemError("Not a regular file", path.string());
  }
  if (uint64_t(st.st_size) > maxBytes) {
    ::close(fd);
    throw FileSystemError("File too large", path.string());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw FileSystemError("Cannot read file", path.string(), err);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    if (out.size() > maxBytes) {
      ::close(fd);
      throw FileSystemError("File too large", path.string());
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> readMarker(const fs::path& path, uint64_t maxBytes) {
  auto size = regularFileSize(path);
  if (!size || *size > maxBytes) return std::nullopt;
  try {
    return readFile(path, maxBytes);
  } catch (const FileSystemError&) {
    return std::nullopt;
  }
}

void publishRecord(const fs::path& finalPath, std::string_view bytes, std::string_view what, std::string_view suffix) {
  const std::string recovery = std::string(what) + " requires recovery.";
  need(isAbsent(finalPath), recovery);
  fs::path temp = finalPath;
  temp += std::string(suffix);
  need(isAbsent(temp), recovery);
  createExclusive(temp, bytes);
  faultPoint("publishRecord.written");
  if (readFile(temp, bytes.size()) != bytes) throw StateError(recovery);
  try {
    moveNoReplace(temp, finalPath);
  } catch (const FileSystemError& e) {
    if (e.osError() == EEXIST) throw StateError(recovery);
    throw;
  }
  faultPoint("publishRecord.moved");
}

namespace {

// The sorted names of an opened listing, without "." and ".."; closes it.
std::vector<std::string> namesOf(DIR* d) {
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> listNames(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw FileSystemError("Cannot list folder", dir.string(), errno);
  return namesOf(d);
}

int openFolder(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

std::vector<std::string> listNames(int folder, const fs::path& shownAs) {
  // A descriptor of its own: reading entries moves its position.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw FileSystemError("Cannot list folder", shownAs.string(), errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    throw FileSystemError("Cannot list folder", shownAs.string(), err);
  }
  return namesOf(d);
}

namespace {

// The plain files below an open folder, each named within the folder that holds it.
struct TreeFiles {
  std::vector<std::shared_ptr<FileDescriptor>> folders;
  std::vector<std::pair<int, std::string>> files;

  void collect(int folder, int depth) {
    const int listed = ::dup(folder);
    if (listed < 0) return;
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
      ::close(listed);
      return;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      struct stat info {};
      if (type == DT_UNKNOWN && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
      if (type == DT_REG) {
        files.emplace_back(folder, name);
      } else if (type == DT_DIR && depth < 64) {
        auto inner = std::make_shared<FileDescriptor>(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner->valid()) continue;
        folders.push_back(inner);
        collect(inner->get(), depth + 1);
      }
    }
    ::closedir(dir);
  }
};

}  // namespace

void unlinkPlainFilesBelow(const fs::path& folder, size_t threads) {
  const FileDescriptor top(openFolder(folder));
  if (!top.valid()) return;
  TreeFiles tree;
  tree.collect(top.get(), 0);
  onThreads(tree.files.size(), threads,
            [&](size_t i) { ::unlinkat(tree.files[i].first, tree.files[i].second.c_str(), 0); });
}

std::optional<FileIdentity> regularFileIdentityAt(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identityOfStat(info);
}

std::optional<FileIdentity> regularFileIdentityOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return identityOfStat(info);
}

ChangeWatcher::ChangeWatcher() : _events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

ChangeWatcher::~ChangeWatcher() {
  if (_events >= 0) ::close(_events);
}

int ChangeWatcher::watch(int fd) {
  if (_events < 0) return -1;
  // Through the descriptor's own link the watch lands on the very file open
  // there, whatever its name names by now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int watch = ::inotify_add_watch(_events, self.c_str(), IN_MODIFY | IN_ATTRIB);
  if (watch >= 0) {
    _live.insert(watch);
    // A number the kernel hands out again is a new watch.
    _changed.erase(watch);
  }
  return watch;
}

void ChangeWatcher::_drain() {
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = ::read(_events, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      _changed.insert(_live.begin(), _live.end());
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      // Events of watches already ended are left over; a lost event could be anyone's.
      if (event->mask & IN_Q_OVERFLOW)
        _changed.insert(_live.begin(), _live.end());
      else if (_live.contains(event->wd))
        _changed.insert(event->wd);
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
}

bool ChangeWatcher::changedYet(int watch) {
  if (watch < 0 || !_live.contains(watch)) return true;
  _drain();
  return _changed.contains(watch);
}

void ChangeWatcher::end(int watch) {
  if (watch < 0 || !_live.erase(watch)) return;
  _changed.erase(watch);
  ::inotify_rm_watch(_events, watch);
}

bool ChangeWatcher::changedSince(int watch) {
  const bool changed = changedYet(watch);
  end(watch);
  return changed;
}

namespace {
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kUnknownNs = 100'000'000;
}  // namespace

int64_t settleNs(const fs::path& file, const FileIdentity& identity) {
  if (identity.modifiedNs % kSecond == 0 && identity.changedNs % kSecond == 0) return 2 * kSecond + kUnknownNs;
  struct statfs volume;
  if (::statfs(file.c_str(), &volume) != 0) return kUnknownNs;
  constexpr int64_t kCoarseStamped[] = {0xEF53, 0x58465342, 0x9123683E, 0x01021994, 0xF2F52010};
  if (std::find(std::begin(kCoarseStamped), std::end(kCoarseStamped), int64_t(volume.f_type)) ==
      std::end(kCoarseStamped))
    return kUnknownNs;
  // Two ticks and a margin: the stamp lags the real time by less than a tick.
  static const int64_t coarseNs = [] {
    struct timespec tick {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) return kUnknownNs;
    return std::min<int64_t>(int64_t(tick.tv_sec) * kSecond + tick.tv_nsec, kUnknownNs);
  }();
  return std::min<int64_t>(2 * coarseNs + 10'000'000, kUnknownNs);
}

std::optional<uint64_t> freeSpace(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

}  // namespace hvl::platform
