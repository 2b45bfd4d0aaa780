#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hvl {

// Writes a ZIP archive straight to a new file, one entry at a time, so an
// archive of any size needs no more memory than one read buffer. Every entry
// is a deflated file with a UTF-8 name (general-purpose bit 11), Unix mode
// 0644 and the given time; ZIP64 records are added where offsets or the entry
// count need them.
class ZipWriter {
 public:
  // Creates `path` exclusively (never an existing file or a link).
  ZipWriter(const std::filesystem::path& path, int64_t modifiedMicros);
  // Closes the file if finish() did not; the file stays (the caller removes it).
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void addBytes(const std::string& name, std::string_view bytes);
  // Streams `size` bytes from the open file `fd`; StateError when the file
  // holds more or fewer bytes than that.
  void addFile(const std::string& name, int fd, uint64_t size);
  // Writes the central directory and end records, flushes and closes the file.
  void finish();

  uint64_t bytesWritten() const { return _offset; }

 private:
  struct Central {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t headerOffset = 0;
  };

  class Deflater;
  void beginEntry(const std::string& name);
  void endEntry(uint32_t crc, uint64_t compressed, uint64_t size);
  void put(const void* data, size_t length);
  void flushBuffer();

  std::filesystem::path _path;
  int _fd = -1;
  uint16_t _dosTime = 0;
  uint16_t _dosDate = 0;
  uint64_t _offset = 0;
  std::vector<unsigned char> _buffer;
  std::vector<Central> _entries;
};

}  // namespace hvl
