// The unpacking of a library bundle for the large-library import (see
// zip_extraction.h); hvl_zip_extract.cpp is the program around it.

#include "tools/zip_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include "app/bundles/zip_layout.h"
#include "app/platform/file_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;
constexpr uint64_t kMaxManifestBytes = 128 * kMiB;
constexpr uint64_t kMaxPhotoBytes = 50 * kMiB;
constexpr uint64_t kMaxMediaBytes = 16 * kGiB;
constexpr uint64_t kReserveBytes = 256 * kMiB;
constexpr size_t kMaxExtracted = 200001;
constexpr size_t kBufferBytes = 1 << 20;

using hvl::zip_extraction::Refusal;

[[noreturn]] void refuse(const std::string& message) { throw Refusal{message}; }

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// photos/<letters, digits, _ or ->.<jpg|jpeg|png|webp>, the extension all in
// one case. Scanned by hand: names come from the archive, and a backtracking
// matcher recurses once per character of them.
bool isPhotoEntryName(std::string_view name) {
  constexpr std::string_view folder = "photos/";
  if (!name.starts_with(folder)) return false;
  const std::string_view file = name.substr(folder.size());
  const size_t dot = file.find('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  for (char c : file.substr(0, dot)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  const std::string_view extension = file.substr(dot + 1);
  for (std::string_view known : {"jpg", "jpeg", "png", "webp", "JPG", "JPEG", "PNG", "WEBP"})
    if (extension == known) return true;
  return false;
}

bool isReservedWindowsName(std::string_view stem) {
  const std::string lower = lowerAscii(std::string(stem));
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

struct Planned {
  zip_uint64_t index = 0;
  std::string name;
  uint64_t size = 0;
  uint32_t crc = 0;
};

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The inflated bytes of one entry, in pieces of at most a requested size.
class EntryStream {
 public:
  EntryStream(zip_t* archive, zip_uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) refuse("ZIP entry unreadable.");
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
      refuse("Unsupported ZIP entry encoding.");
    _stored = stat.comp_method == ZIP_CM_STORE;
    if (!_stored && stat.comp_method != ZIP_CM_DEFLATE) refuse("Unsupported ZIP entry encoding.");
    std::memset(&_z, 0, sizeof _z);
    if (!_stored && inflateInit2(&_z, -15) != Z_OK) refuse("ZIP entry unreadable.");
    _inflating = !_stored;
    _file.reset(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
    if (!_file) refuse("ZIP entry unreadable.");
    _in.resize(256 * 1024);
  }
  ~EntryStream() {
    if (_inflating) inflateEnd(&_z);
  }
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;

  // Up to `size` bytes into `out`; 0 at the end of the entry's data. Damaged
  // data counts as the end: what is missing is then reported as truncation.
  size_t read(unsigned char* out, size_t size) {
    if (_stored) {
      const zip_int64_t n = zip_fread(_file.get(), out, size);
      return n > 0 ? size_t(n) : 0;
    }
    _z.next_out = out;
    _z.avail_out = uInt(size);
    while (_z.avail_out == uInt(size) && !_ended) {
      if (_z.avail_in == 0) {
        const zip_int64_t n = zip_fread(_file.get(), _in.data(), _in.size());
        if (n <= 0) break;
        _z.next_in = _in.data();
        _z.avail_in = uInt(n);
      }
      const int status = inflate(&_z, Z_NO_FLUSH);
      if (status == Z_STREAM_END)
        _ended = true;
      else if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_MEM_ERROR)
        refuse("ZIP entry unreadable.");
      else if (status != Z_OK)
        break;
    }
    return size - _z.avail_out;
  }

  // After the declared bytes: a compressed entry must have ended its stream
  // exactly where its stored data ends.
  bool endedCleanly() {
    if (_stored) return true;
    if (!_ended || _z.avail_in != 0) return false;
    unsigned char probe = 0;
    return zip_fread(_file.get(), &probe, 1) == 0;
  }

 private:
  std::unique_ptr<zip_file_t, EntryCloser> _file;
  bool _stored = false;
  bool _inflating = false;
  bool _ended = false;
  z_stream _z;
  std::vector<unsigned char> _in;
};

void writeAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      refuse(std::string("ZIP entry write failed: ") + std::strerror(errno));
    }
    data += n;
    size -= size_t(n);
  }
}

// Flushes finished targets through to the disk and closes them on a second
// thread, while the next entry is inflated: each flush waits for the disk,
// and every target only has to be on it before the completion line. A
// failed flush refuses the next hand-over, or finish().
class Flusher {
 public:
  Flusher() : _thread([this] { loop(); }) {}
  ~Flusher() {
    {
      std::lock_guard lock(_mutex);
      _closing = true;
    }
    _changed.notify_all();
    _thread.join();
  }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Takes over the open target.
  void hand(hvl::platform::FileDescriptor& fd) {
    std::unique_lock lock(_mutex);
    // A bounded queue: the pending targets hold descriptors.
    _changed.wait(lock, [&] { return _queue.size() < kMaxPending || !_error.empty(); });
    if (!_error.empty()) refuse(_error);
    _queue.push_back(fd.release());
    _changed.notify_all();
  }

  // Waits until every target handed over is flushed and closed.
  void finish() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return (_queue.empty() && !_busy) || !_error.empty(); });
    if (!_error.empty()) refuse(_error);
  }

 private:
  static constexpr size_t kMaxPending = 64;

  void loop() {
    std::unique_lock lock(_mutex);
    for (;;) {
      _changed.wait(lock, [&] { return !_queue.empty() || _closing; });
      if (_queue.empty()) return;
      hvl::platform::FileDescriptor fd(_queue.front());
      _queue.pop_front();
      _busy = true;
      lock.unlock();
      std::string error;
      if (::fsync(fd.get()) != 0)
        error = std::string("ZIP entry flush failed: ") + std::strerror(errno);
      else if (::close(fd.release()) != 0)
        error = std::string("ZIP entry close failed: ") + std::strerror(errno);
      lock.lock();
      _busy = false;
      if (_error.empty()) _error = error;
      _changed.notify_all();
    }
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<int> _queue;
  bool _busy = false;
  bool _closing = false;
  std::string _error;
  std::thread _thread;  // last: starts once the rest is set up
};

void extractEntry(zip_t* archive, const Planned& entry, const std::string& output, std::vector<unsigned char>& buffer,
                  Flusher& flusher) {
  EntryStream stream(archive, entry.index);
  const std::string target = output + "/" + entry.name;
  // A new file only: never over something that exists, never through a link.
  hvl::platform::FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) refuse(std::string("ZIP entry target could not be created: ") + std::strerror(errno));
  uint64_t copied = 0;
  uLong crc = crc32(0, nullptr, 0);
  while (copied < entry.size) {
    const size_t want = size_t(std::min<uint64_t>(buffer.size(), entry.size - copied));
    const size_t got = stream.read(buffer.data(), want);
    if (got == 0) refuse("ZIP entry truncated.");
    crc = crc32(crc, buffer.data(), uInt(got));
    writeAll(fd.get(), buffer.data(), got);
    copied += got;
  }
  unsigned char extra = 0;
  if (stream.read(&extra, 1) != 0) refuse("ZIP entry exceeded declared size.");
  if (copied != entry.size) refuse("ZIP entry length differs.");
  // Flipped bytes inflate to the declared length as often as not.
  if (!stream.endedCleanly() || crc != entry.crc) refuse("ZIP entry unreadable.");
  flusher.hand(fd);
}

uint64_t freeBytes(const std::string& folder) {
  struct statvfs info;
  if (::statvfs(folder.c_str(), &info) != 0) refuse("Insufficient ZIP extraction capacity.");
  return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
}

}  // namespace

namespace hvl::zip_extraction {

void extract(const char* zipPath, const char* outputPath) {
  // Drive C stands for the one file tree: every absolute path is on it.
  if (!zipPath || !outputPath || zipPath[0] != '/' || outputPath[0] != '/') refuse("Non-C extraction path rejected.");
  const std::string output = outputPath;
  struct stat outputStat;
  if (::lstat(outputPath, &outputStat) != 0 || !S_ISDIR(outputStat.st_mode))
    refuse("ZIP extraction destination unavailable.");

  // Never blocks on a FIFO or follows a link put in the archive's place.
  hvl::platform::FileDescriptor file(::open(zipPath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat fileStat;
  if (file.get() < 0 || ::fstat(file.get(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode))
    refuse("ZIP archive unreadable: not a regular file.");
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) refuse("ZIP archive unreadable.");
  int error = 0;
  const int archiveFd = ::dup(file.get());
  std::unique_ptr<zip_t, ArchiveCloser> archive(archiveFd < 0 ? nullptr : zip_fdopen(archiveFd, ZIP_RDONLY, &error));
  if (!archive && archiveFd >= 0) ::close(archiveFd);
  if (!archive) {
    zip_error_t detail;
    zip_error_init_with_code(&detail, error);
    const std::string text = zip_error_strerror(&detail);
    zip_error_fini(&detail);
    refuse("ZIP archive unreadable: " + text + ".");
  }
  const hvl::zip_layout::Problem layout =
      hvl::zip_layout::check(uint64_t(fileStat.st_size), [&](uint64_t offset, size_t size, unsigned char* out) {
        size_t done = 0;
        while (done < size) {
          const ssize_t n = ::pread(file.get(), out + done, size - done, off_t(offset + done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          done += size_t(n);
        }
        return true;
      });
  if (layout != hvl::zip_layout::Problem::none)
    refuse("ZIP archive unreadable: " + hvl::zip_layout::describe(layout) + ".");

  std::set<std::string> seen;
  std::vector<Planned> planned;
  int manifestCount = 0;
  uint64_t manifestBytes = 0;
  uint64_t mediaBytes = 0;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), zip_uint64_t(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE) || !(stat.valid & ZIP_STAT_CRC))
      refuse("ZIP entry unreadable.");
    const std::string name = stat.name;
    const uint64_t size = stat.size;
    if (!seen.insert(lowerAscii(name)).second) refuse("Duplicate ZIP entry.");
    if (name == "photos/") {
      if (size != 0) refuse("Invalid directory entry.");
      continue;
    }
    if (name == "manifest.json") {
      if (size < 1 || size > kMaxManifestBytes) refuse("Invalid manifest size.");
      ++manifestCount;
      manifestBytes = size;
    } else if (isPhotoEntryName(name)) {
      if (size < 1 || size > kMaxPhotoBytes) refuse("Invalid photograph size.");
      const std::string file = name.substr(7);
      if (file.size() > 255) refuse("Photograph filename too long.");
      if (isReservedWindowsName(file.substr(0, file.rfind('.')))) refuse("Reserved Windows filename.");
      mediaBytes += size;
      if (mediaBytes > kMaxMediaBytes) refuse("Aggregate photograph budget exceeded.");
    } else {
      refuse("Unexpected or unsafe ZIP entry.");
    }
    planned.push_back({zip_uint64_t(i), name, size, stat.crc});
    if (planned.size() > kMaxExtracted) refuse("ZIP record inventory exceeds profile.");
  }
  if (manifestCount != 1) refuse("Missing or duplicate manifest.");
  if (freeBytes(output) < mediaBytes + manifestBytes + kReserveBytes) refuse("Insufficient ZIP extraction capacity.");

  const std::string photos = output + "/photos";
  struct stat photosStat;
  if (::lstat(photos.c_str(), &photosStat) == 0 || errno != ENOENT) refuse("Photo output already exists.");
  if (::mkdir(photos.c_str(), 0755) != 0) refuse("Photo output already exists.");

  std::vector<unsigned char> buffer(kBufferBytes);
  Flusher flusher;
  for (const Planned& entry : planned) extractEntry(archive.get(), entry, output, buffer, flusher);
  flusher.finish();
  // The new names must survive a crash once success is reported.
  for (const std::string& folder : {photos, output}) {
    hvl::platform::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) refuse("ZIP output flush failed.");
  }
}

}  // namespace hvl::zip_extraction
