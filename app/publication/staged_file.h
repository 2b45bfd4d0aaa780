#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace hvl {

// A staged photograph or library photo opened for reading without following a
// final link, closed when the object goes (on every path). Reads return fewer
// bytes than asked only at the end of the file.
class StagedFile {
 public:
  // FileSystemError when the file cannot be opened.
  explicit StagedFile(const std::filesystem::path& file);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Up to `size` bytes from the current position.
  std::string read(size_t size);
  // Up to `size` bytes from the current position into `into`; the count read.
  size_t read(char* into, size_t size);
  // Up to `size` bytes from `offset`; the position is left alone.
  std::string readAt(int64_t offset, size_t size);

 private:
  std::filesystem::path _file;
  int _fd = -1;
};

}  // namespace hvl
