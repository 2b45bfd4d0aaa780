#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/base/sha256.h"

namespace hvl::platform {

// A new file written front to back from a stream of chunks, as a download
// fills it: created exclusively (never an existing file or a link) and
// written in large blocks. Each block is read back from the file as soon as
// it is written and hashed, so the digest is that of the file's own bytes at
// no extra pass. The flush to disk is a step of its own, so a caller may run
// it on another thread while the next file fills. Closed on every path.
class StreamedFile {
 public:
  // FileSystemError when the file cannot be created.
  explicit StreamedFile(const std::filesystem::path& path);
  ~StreamedFile();
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;

  void append(std::string_view bytes);
  // Writes what is buffered; the SHA-256 of the bytes read back from the file.
  std::string finishWriting();
  // Flushes the data to disk and closes the file.
  void flushAndClose();

 private:
  void writeBuffer();

  std::filesystem::path _path;
  int _fd = -1;
  std::string _buffer;
  std::string _readBack;
  Sha256 _digest;
  uint64_t _written = 0;
};

}  // namespace hvl::platform
