#include "app/bundles/zip_reader.h"

#include <cstring>
#include <memory>

#include <sys/stat.h>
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
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) throw FormatError("Unreadable synchronization package: " + archiveProblem(&error) + ".");
  _archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!_archive) {
    zip_source_free(source);
    throw FormatError("Unreadable synchronization package: " + archiveProblem(&error) + ".");
  }
  zip_error_fini(&error);
  const zip_layout::Problem layout =
      zip_layout::check(bytes.size(), [&](uint64_t offset, size_t size, unsigned char* out) {
        if (offset > bytes.size() || size > bytes.size() - offset) return false;
        std::memcpy(out, bytes.data() + offset, size);
        return true;
      });
  if (layout != zip_layout::Problem::none) {
    zip_discard(_archive);
    _archive = nullptr;
    throw FormatError("Unreadable synchronization package: " + zip_layout::describe(layout) + ".");
  }
  const zip_int64_t count = zip_get_num_entries(_archive, 0);
  _entries.reserve(size_t(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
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
    const bool unixDirectory = opsys == kOpsysUnix && S_ISDIR(attributes >> 16);
    entry.folder = slash || unixDirectory || (attributes & kDosDirectory) != 0;
    _entries.push_back(std::move(entry));
  }
}

ZipReader::~ZipReader() {
  if (_archive) zip_discard(_archive);
}

ZipReader::Content ZipReader::read(const Entry& entry) const {
  Content content;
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
  content.bytes.reserve(size_t(std::min<uint64_t>(limit, 64u << 20)));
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
      if (content.bytes.size() + uint64_t(n) > limit) {
        content.outcome = Outcome::overDeclared;
        content.bytes.clear();
        return content;
      }
      content.bytes.append(reinterpret_cast<const char*>(in.data()), size_t(n));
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
      const int status = inflate(&stream, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        content.problem = "corrupt compressed data";
        return content;
      }
      const size_t produced = out.size() - stream.avail_out;
      if (content.bytes.size() + produced > limit) {
        content.outcome = Outcome::overDeclared;
        content.bytes.clear();
        return content;
      }
      content.bytes.append(reinterpret_cast<const char*>(out.data()), produced);
      if (status == Z_STREAM_END) finished = true;
    } while (!finished && stream.avail_out == 0);
    if (finished && stream.avail_in > 0) {
      content.problem = "data after the end of the compressed stream";
      return content;
    }
  }
  if (!stored && !finished) {
    content.problem = "truncated compressed data";
    return content;
  }
  if (content.bytes.size() != limit) {
    content.problem = "shorter than declared";
    return content;
  }
  if ((stat.valid & ZIP_STAT_CRC) && crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.bytes.data()),
                                           uInt(content.bytes.size())) != stat.crc) {
    content.problem = "checksum mismatch";
    return content;
  }
  content.outcome = Outcome::complete;
  return content;
}

}  // namespace hvl
