/*
 * Opens a ZIP archive from memory or a descriptor, lists its entries and inflates them one at a
 * time under a size bound. The ways of construction differ only in the libzip source they build;
 * all of them end in open(), which runs the layout check before it lists anything. read() and
 * check() share inflate(), which takes the raw data from libzip and does the decompression, length
 * and checksum tests itself. For a file, the size and times recorded at opening are compared
 * before and after each entry is read.
 */
#include "app/bundles/zip_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include "app/base/errors.h"
#include "app/bundles/zip_layout.h"

namespace hvl {

namespace {

constexpr size_t kChunk = 1 << 18;
constexpr uint8_t kOpsysUnix = 3;
constexpr uint32_t kDosDirectory = 0x10;

std::string archiveProblem(zip_error_t* error) {
  // The text is copied first, since the message belongs to the error and goes away with
  // zip_error_fini().
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

ZipReader::ZipReader(std::string_view bytes) : _bytes(bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the buffer with the caller; libzip reads from it in place.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) throw FormatError("Unreadable synchronization package: " + archiveProblem(&error) + ".");
  zip_error_fini(&error);
  open(source, bytes.size());
}

std::shared_ptr<ZipReader> ZipReader::holding(std::string bytes) {
  std::shared_ptr<ZipReader> reader(new ZipReader);
  reader->_held = std::move(bytes);
  // The view has to be taken from the member after the move. A view of the parameter would dangle
  // once this function returns.
  reader->_bytes = reader->_held;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(reader->_bytes.data(), reader->_bytes.size(), 0, &error);
  if (!source) throw FormatError("Unreadable synchronization package: " + archiveProblem(&error) + ".");
  zip_error_fini(&error);
  reader->open(source, reader->_bytes.size());
  return reader;
}

std::shared_ptr<ZipReader> ZipReader::ofFile(int fd, uint64_t size) {
  std::shared_ptr<ZipReader> reader(new ZipReader);
  // Stored before anything below can throw, so that the destructor closes the descriptor on each
  // of those failures.
  reader->_fd = fd;
  if (::fstat(fd, &reader->_identity) != 0 || uint64_t(reader->_identity.st_size) != size)
    throw FormatError("Unreadable synchronization package: the file changed while it was opened.");
  // libzip reads through its own stream on a second descriptor; this one is
  // for the layout check and for noticing writes to the file.
  const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  FILE* stream = second < 0 ? nullptr : ::fdopen(second, "rb");
  if (!stream) {
    if (second >= 0) ::close(second);
    throw FormatError("Unreadable synchronization package: the file cannot be read.");
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream, 0, zip_int64_t(size), &error);
  // Until a source exists the stream is still ours to close; afterwards it is closed when libzip
  // frees the source.
  if (!source) {
    std::fclose(stream);
    throw FormatError("Unreadable synchronization package: " + archiveProblem(&error) + ".");
  }
  zip_error_fini(&error);
  reader->open(source, size);
  return reader;
}

void ZipReader::open(zip_source* source, uint64_t size) {
  zip_error_t error;
  zip_error_init(&error);
  _archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!_archive) {
    // A failed open leaves the source with the caller, while a successful one hands it to the
    // archive.
    zip_source_free(source);
    throw FormatError("Unreadable synchronization package: " + archiveProblem(&error) + ".");
  }
  zip_error_fini(&error);
  const zip_layout::Problem layout = zip_layout::check(size, [&](uint64_t offset, size_t length, unsigned char* out) {
    // The offset is tested first so that the subtraction cannot wrap below zero.
    if (offset > size || length > size - offset) return false;
    if (_fd < 0) {
      std::memcpy(out, _bytes.data() + offset, length);
      return true;
    }
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(_fd, out + done, length - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // pread() may return fewer bytes than asked, hence the loop; 0 means the file ended early,
      // which counts as a failed read.
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  });
  if (layout != zip_layout::Problem::none) {
    zip_discard(_archive);
    // Cleared because the destructor also runs for readers built by holding() and ofFile(), and
    // would otherwise discard the archive a second time.
    _archive = nullptr;
    throw FormatError("Unreadable synchronization package: " + zip_layout::describe(layout) + ".");
  }
  const zip_int64_t count = zip_get_num_entries(_archive, 0);
  _entries.reserve(size_t(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Both fields must be known: the size becomes the limit that inflate() enforces.
    if (zip_stat_index(_archive, zip_uint64_t(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE))
      throw FormatError("Unreadable synchronization package: " + std::string(zip_strerror(_archive)) + ".");
    Entry entry;
    entry.index = zip_uint64_t(i);
    entry.name = stat.name;
    entry.declaredSize = stat.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(_archive, zip_uint64_t(i), 0, &opsys, &attributes);
    const bool slash = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    // Unix archivers keep the file mode in the upper 16 bits: 0x41ED0000 gives 0x41ED, octal
    // 040755, a directory. The DOS directory bit, tested next, lies in the low byte.
    const bool unixDirectory = opsys == kOpsysUnix && S_ISDIR(attributes >> 16);
    entry.folder = slash || unixDirectory || (attributes & kDosDirectory) != 0;
    _entries.push_back(std::move(entry));
  }
}

ZipReader::~ZipReader() {
  // Discarding frees the source too, and with it the second stream. Bytes in _held are still alive
  // here, as members are destroyed after this body.
  if (_archive) zip_discard(_archive);
  if (_fd >= 0) ::close(_fd);
}

bool ZipReader::unchanged() const {
  if (_fd < 0) return true;
  struct stat now {};
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  // The change time is compared as well, because a program can set the modification time back but
  // doing so moves the change time.
  return ::fstat(_fd, &now) == 0 && now.st_size == _identity.st_size && same(now.st_mtim, _identity.st_mtim) &&
         same(now.st_ctim, _identity.st_ctim);
}

ZipReader::Content ZipReader::read(const Entry& entry) const { return inflate(entry, true); }

ZipReader::Content ZipReader::check(const Entry& entry) const { return inflate(entry, false); }

// The outcome starts as unreadable, so each early return only has to give the problem. The byte
// string may then still hold what came out before the failure; callers have to go by the outcome.
ZipReader::Content ZipReader::inflate(const Entry& entry, bool keep) const {
  const std::lock_guard lock(_reading);
  Content content;
  if (!unchanged()) {
    content.problem = "the file changed after it was opened";
    return content;
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(_archive, entry.index, 0, &stat) != 0) {
    content.problem = zip_strerror(_archive);
    return content;
  }
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
    content.problem = "encrypted entry";
    return content;
  }
  const bool stored = stat.comp_method == ZIP_CM_STORE;
  if (!stored && stat.comp_method != ZIP_CM_DEFLATE) {
    content.problem = "unsupported compression method";
    return content;
  }
  // The raw data, inflated here so the bound applies to what comes out.
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(_archive, entry.index, ZIP_FL_COMPRESSED));
  if (!file) {
    content.problem = zip_strerror(_archive);
    return content;
  }
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  // Negative window bits select raw deflate data without a zlib header, which is how ZIP stores
  // it.
  if (!stored && inflateInit2(&stream, -15) != Z_OK) {
    content.problem = "decompression could not start";
    return content;
  }
  struct End {
    z_stream* s;
    bool on;
    ~End() {
      if (on) inflateEnd(s);
    }
  } end{&stream, !stored};

  const uint64_t limit = entry.declaredSize;
  // The declared size comes from the archive, so it may reserve at most 64 MiB up front. An entry
  // declaring 3 GiB grows past that only as real data arrives.
  if (keep) content.bytes.reserve(size_t(std::min<uint64_t>(limit, 64u << 20)));
  uint64_t total = 0;
  uLong crc = crc32(0, nullptr, 0);
  auto take = [&](const unsigned char* data, size_t size) {
    // Tested before anything is kept: with 10 bytes declared and 8 taken, a block of 3 is refused
    // whole.
    if (total + size > limit) return false;
    total += size;
    crc = crc32(crc, data, uInt(size));
    if (keep) content.bytes.append(reinterpret_cast<const char*>(data), size);
    return true;
  };
  auto over = [&content] {
    content.outcome = Outcome::overDeclared;
    content.bytes.clear();
    return content;
  };
  std::vector<unsigned char> in(kChunk);
  std::vector<unsigned char> out(kChunk);
  bool finished = false;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), in.data(), in.size());
    if (n < 0) {
      content.problem = zip_file_strerror(file.get());
      return content;
    }
    if (n == 0) break;
    if (stored) {
      if (!take(in.data(), size_t(n))) return over();
      continue;
    }
    if (finished) {
      content.problem = "data after the end of the compressed stream";
      return content;
    }
    stream.next_in = in.data();
    stream.avail_in = uInt(n);
    do {
      stream.next_out = out.data();
      stream.avail_out = uInt(out.size());
      const int status = ::inflate(&stream, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        content.problem = "corrupt compressed data";
        return content;
      }
      if (!take(out.data(), out.size() - stream.avail_out)) return over();
      if (status == Z_STREAM_END) finished = true;
    } while (!finished && stream.avail_out == 0);
    // A full output buffer may leave more output waiting inside zlib, so the loop above runs again
    // without new input. If nothing was waiting, that extra call returns Z_BUF_ERROR, which is why
    // it is not treated as corruption. Input left over after the stream's end is refused.
    if (finished && stream.avail_in > 0) {
      content.problem = "data after the end of the compressed stream";
      return content;
    }
  }
  // Stored data has no end marker, so for it only the length and checksum tests below can reveal a
  // cut.
  if (!stored && !finished) {
    content.problem = "truncated compressed data";
    return content;
  }
  // take() has already refused anything longer, so a difference here means too few bytes.
  if (total != limit) {
    content.problem = "shorter than declared";
    return content;
  }
  if ((stat.valid & ZIP_STAT_CRC) && crc != stat.crc) {
    content.problem = "checksum mismatch";
    return content;
  }
  // Read whole: a write to the file meanwhile may have mixed old and new bytes.
  if (!unchanged()) {
    content.problem = "the file changed after it was opened";
    return content;
  }
  content.outcome = Outcome::complete;
  return content;
}

}  // namespace hvl
