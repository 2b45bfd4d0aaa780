/*
 * Writes a new ZIP file front to back, compressing each entry as it arrives and patching its
 * header afterwards. addBytes() and addFile() both go through beginEntry(), a fresh Deflater and
 * endEntry(); the Deflater passes its output to put(), which gathers it in one buffer for the
 * descriptor. _offset counts all bytes accepted, written or still buffered, and supplies the
 * positions recorded in the directory. finish() must come last and once: it writes the directory
 * and closes the file. After an exception the file is incomplete and has to be abandoned.
 */
#include "app/bundles/zip_writer.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "app/base/errors.h"

namespace hvl {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint16_t kUtf8Flag = 1 << 11;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kMadeByUnix = 3 << 8;
// A regular file with mode 0644, in the upper 16 bits where Unix archivers keep the mode.
constexpr uint32_t kMode0644 = 0100644u << 16;
constexpr uint64_t k32 = 0xFFFFFFFFu;
constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kChunk = 1 << 18;

// Builds records in the little-endian order ZIP requires, whatever the machine's own:
// u32(0x04034b50) appends 50 4b 03 04.
class Bytes {
 public:
  void u16(uint16_t v) {
    _data.push_back(char(v & 0xFF));
    _data.push_back(char(v >> 8));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v & 0xFFFF));
    u16(uint16_t(v >> 16));
  }
  void u64(uint64_t v) {
    u32(uint32_t(v & k32));
    u32(uint32_t(v >> 32));
  }
  void text(std::string_view s) { _data.append(s); }
  const std::string& data() const { return _data; }

 private:
  std::string _data;
};

// The default argument reads errno at the moment of the call, so nothing that may change errno
// belongs between the failed system call and this.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error = errno) {
  throw FileSystemError(what, path.string(), error);
}

}  // namespace

class ZipWriter::Deflater {
 public:
  Deflater() {
    // Zeroed allocator fields make zlib use its own allocation functions.
    std::memset(&_stream, 0, sizeof _stream);
    // Level 6 with the largest hash table (memory level 9): on photographs,
    // which barely compress, the smaller default table costs a quarter of the
    // time in longer hash chains (and the output is no larger).
    if (deflateInit2(&_stream, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      throw StateError("Compression could not start.");
  }
  ~Deflater() { deflateEnd(&_stream); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `length` bytes (the last call with `finish`), handing the output to the writer.
  void feed(ZipWriter& writer, const void* data, size_t length, bool finish) {
    // The checksum and size cover the uncompressed bytes, as the ZIP headers require. Callers pass
    // at most kChunk bytes, so the length fits zlib's 32-bit counter.
    _crc = crc32(_crc, static_cast<const Bytef*>(data), uInt(length));
    _size += length;
    _stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    _stream.avail_in = uInt(length);
    int status;
    // A completely filled output buffer may mean that more is waiting, so deflate() is called
    // again. On the last call the loop also goes on until zlib reports the end of the stream,
    // without which the entry could not be unpacked.
    do {
      _stream.next_out = _out.data();
      _stream.avail_out = uInt(_out.size());
      status = deflate(&_stream, finish ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) throw StateError("Compression failed.");
      const size_t produced = _out.size() - _stream.avail_out;
      writer.put(_out.data(), produced);
      _compressed += produced;
    } while (_stream.avail_out == 0 || (finish && status != Z_STREAM_END));
  }

  uint32_t crc() const { return uint32_t(_crc); }
  uint64_t size() const { return _size; }
  uint64_t compressed() const { return _compressed; }

 private:
  z_stream _stream;
  uLong _crc = crc32(0, nullptr, 0);
  uint64_t _size = 0;
  uint64_t _compressed = 0;
  std::vector<unsigned char> _out = std::vector<unsigned char>(kChunk);
};

ZipWriter::ZipWriter(const std::filesystem::path& path, int64_t modifiedMicros) : _path(path) {
  // O_EXCL makes an existing file an error, so a bundle is never written over another file.
  _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (_fd < 0) fail("Cannot create the bundle file.", path);
  const time_t seconds = time_t(modifiedMicros / 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  const int year = std::max(local.tm_year + 1900, 1980);
  // DOS time counts in steps of two seconds: 13:45:31 becomes 13, 45 and 15, packed as 0x6DAF. The
  // date counts years from 1980, so 5 March 2024 packs 44, 3 and 5 as 0x5865; earlier years are
  // raised to 1980 above.
  _dosTime = uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  _dosDate = uint16_t(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  _buffer.reserve(kBufferSize);
}

ZipWriter::~ZipWriter() {
  if (_fd >= 0) ::close(_fd);
}

void ZipWriter::put(const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    // There is always room here, because a buffer that fills up is flushed before the next round.
    const size_t room = kBufferSize - _buffer.size();
    const size_t take = std::min(room, length);
    _buffer.insert(_buffer.end(), bytes, bytes + take);
    bytes += take;
    length -= take;
    _offset += take;
    if (_buffer.size() == kBufferSize) flushBuffer();
  }
}

void ZipWriter::flushBuffer() {
  size_t done = 0;
  while (done < _buffer.size()) {
    const ssize_t n = ::write(_fd, _buffer.data() + done, _buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write the bundle file.", _path);
    }
    // write() may accept only part of the data, so the next round continues after what was taken.
    done += size_t(n);
  }
  _buffer.clear();
}

void ZipWriter::beginEntry(const std::string& name) {
  // Sizes and checksum are written as zeros and patched once the entry is done.
  Central entry;
  entry.name = name;
  entry.headerOffset = _offset;
  Bytes header;
  header.u32(kLocalSignature);
  // Version 45 announces ZIP64, needed once the header's own position no longer fits 32 bits; 20
  // is enough for plain deflate.
  header.u16(entry.headerOffset >= k32 ? 45 : 20);
  header.u16(kUtf8Flag);
  header.u16(kDeflate);
  header.u16(_dosTime);
  header.u16(_dosDate);
  header.u32(0);
  header.u32(0);
  header.u32(0);
  // The length field has 16 bits and the flag above declares UTF-8, so names must be UTF-8 of at
  // most 65,535 bytes.
  header.u16(uint16_t(name.size()));
  header.u16(0);
  header.text(name);
  put(header.data().data(), header.data().size());
  _entries.push_back(std::move(entry));
}

void ZipWriter::endEntry(uint32_t crc, uint64_t compressed, uint64_t size) {
  // Entries are photographs and the manifest, far below 4 GiB each.
  if (compressed >= k32 || size >= k32) throw StateError("Bundle entry exceeds 4 GB.");
  Central& entry = _entries.back();
  entry.crc = crc;
  entry.compressedSize = compressed;
  entry.size = size;
  // The header may still be in the buffer. Patching the file first would let the later flush write
  // the zeros over the patch.
  flushBuffer();
  Bytes patch;
  patch.u32(crc);
  patch.u32(uint32_t(compressed));
  patch.u32(uint32_t(size));
  // Checksum and sizes start 14 bytes into the header, after signature, version, flags, method,
  // time and date. For a header at 1000 this fills bytes 1014 to 1025. pwrite() leaves the file
  // position alone, so later writes still append.
  if (::pwrite(_fd, patch.data().data(), patch.data().size(), off_t(entry.headerOffset + 14)) !=
      ssize_t(patch.data().size()))
    fail("Cannot write the bundle file.", _path);
}

void ZipWriter::addBytes(const std::string& name, std::string_view bytes) {
  beginEntry(name);
  Deflater deflater;
  size_t done = 0;
  // The body runs at least once, so empty content still gets a finished deflate stream. 600,000
  // bytes go in as 262,144, 262,144 and 75,712, the last with the finish flag.
  do {
    const size_t take = std::min(kChunk, bytes.size() - done);
    deflater.feed(*this, bytes.data() + done, take, done + take == bytes.size());
    done += take;
  } while (done < bytes.size());
  endEntry(deflater.crc(), deflater.compressed(), deflater.size());
}

void ZipWriter::addFile(const std::string& name, int fd, uint64_t size) {
  beginEntry(name);
  Deflater deflater;
  std::vector<unsigned char> chunk(kChunk);
  uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("Cannot read the photo file.", name, errno);
    }
    // A file that has grown is refused before the surplus is compressed; one that has shrunk is
    // noticed after the loop. Reading starts at the descriptor's current position, so that must be
    // the start of the file.
    if (done + uint64_t(n) > size) throw StateError("Photo file changed during export: " + name);
    done += uint64_t(n);
    // The read that returns 0 bytes still goes to the Deflater, as the call that finishes the
    // stream.
    deflater.feed(*this, chunk.data(), size_t(n), n == 0);
    if (n == 0) break;
  }
  if (done != size) throw StateError("Photo file changed during export: " + name);
  endEntry(deflater.crc(), deflater.compressed(), deflater.size());
}

void ZipWriter::finish() {
  const uint64_t centralOffset = _offset;
  for (const Central& entry : _entries) {
    const bool far = entry.headerOffset >= k32;
    Bytes record;
    record.u32(kCentralSignature);
    record.u16(kMadeByUnix | (far ? 45 : 20));
    record.u16(far ? 45 : 20);
    record.u16(kUtf8Flag);
    record.u16(kDeflate);
    record.u16(_dosTime);
    record.u16(_dosDate);
    record.u32(entry.crc);
    record.u32(uint32_t(entry.compressedSize));
    record.u32(uint32_t(entry.size));
    record.u16(uint16_t(entry.name.size()));
    record.u16(far ? 12 : 0);
    record.u16(0);  // comment
    record.u16(0);  // disk
    record.u16(0);  // internal attributes
    record.u32(kMode0644);
    record.u32(far ? uint32_t(k32) : uint32_t(entry.headerOffset));
    record.text(entry.name);
    // Only the offset can need the ZIP64 field, since endEntry() refuses sizes of 4 GiB. Its 12
    // bytes are a 2-byte id, a 2-byte length and the 8-byte offset.
    if (far) {
      record.u16(0x0001);
      record.u16(8);
      record.u64(entry.headerOffset);
    }
    put(record.data().data(), record.data().size());
  }
  const uint64_t centralSize = _offset - centralOffset;
  const uint64_t count = _entries.size();
  // The limits include the all-ones values themselves because readers take those as pointers to
  // ZIP64: 65,534 entries still fit the plain record, 65,535 do not.
  const bool zip64 = count >= 0xFFFF || centralOffset >= k32 || centralSize >= k32;
  Bytes end;
  if (zip64) {
    const uint64_t recordOffset = _offset;
    end.u32(kZip64EndSignature);
    // The record's length without its first 12 bytes, the signature and this field: 56 - 12 = 44.
    end.u64(44);
    end.u16(kMadeByUnix | 45);
    end.u16(45);
    end.u32(0);
    end.u32(0);
    end.u64(count);
    end.u64(count);
    end.u64(centralSize);
    end.u64(centralOffset);
    end.u32(kZip64LocatorSignature);
    end.u32(0);
    // The locator points back to the start of the ZIP64 record and has to sit directly before the
    // end record, where readers look for it.
    end.u64(recordOffset);
    end.u32(1);
  }
  end.u32(kEndSignature);
  end.u16(0);
  end.u16(0);
  end.u16(zip64 ? 0xFFFF : uint16_t(count));
  end.u16(zip64 ? 0xFFFF : uint16_t(count));
  end.u32(zip64 ? uint32_t(k32) : uint32_t(centralSize));
  end.u32(zip64 ? uint32_t(k32) : uint32_t(centralOffset));
  end.u16(0);
  put(end.data().data(), end.data().size());
  flushBuffer();
  if (::fsync(_fd) != 0) fail("Cannot flush the bundle file.", _path);
  const int fd = _fd;
  // Cleared before close() so that the destructor does not close the same number again when the
  // call below fails.
  _fd = -1;
  if (::close(fd) != 0) fail("Cannot close the bundle file.", _path);
}

}  // namespace hvl
