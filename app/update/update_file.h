#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace hvl {

// One open file of the update's downloads and copies, never reached through
// a final link, closed on every path. FileSystemError on any failure.
class UpdateFile {
 public:
  UpdateFile(const std::filesystem::path& path, int flags, mode_t mode = 0600);
  ~UpdateFile();
  UpdateFile(const UpdateFile&) = delete;
  UpdateFile& operator=(const UpdateFile&) = delete;

  // Bytes read into the buffer; 0 at the end.
  size_t read(char* buffer, size_t size);
  void write(std::string_view bytes);
  void flushAndClose();

 private:
  std::filesystem::path _path;
  int _fd = -1;
};

}  // namespace hvl
