#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace hvl::platform {

// A new file (never an existing one or a link) written in steps. Each write
// reaches the file at once, so a process that ends between two writes leaves
// exactly the bytes written so far. Nothing is removed on failure: the part
// written stays as evidence. Closed on every path.
class StepwiseFile {
 public:
  // FileSystemError when anything exists at the path or it cannot be created.
  explicit StepwiseFile(const std::filesystem::path& path);
  ~StepwiseFile();
  StepwiseFile(const StepwiseFile&) = delete;
  StepwiseFile& operator=(const StepwiseFile&) = delete;

  void write(std::string_view bytes);
  // Flushes the file, closes it and flushes its folder.
  void flushAndClose();

 private:
  std::filesystem::path _path;
  int _fd = -1;
};

// Flushes an existing regular file (opened without following a link).
void flushFile(const std::filesystem::path& file);

// Reads a regular file (never through a link) front to back in blocks of at
// most blockBytes, handing each to `block`, until a read returns nothing.
// Returns the number of bytes read. FileSystemError when it cannot be opened
// or read.
uint64_t readInBlocks(const std::filesystem::path& file, size_t blockBytes,
                      const std::function<void(std::string_view)>& block);

}  // namespace hvl::platform
