#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace hvl::test {

// Writes chunks to a new real file until `limit` bytes are in it, then fails
// as a full disk does: the chunk that crosses the limit is written up to it
// and FileSystemError("Cannot write file", path, ENOSPC) is thrown, as is any
// later chunk. For fault tests of whatever streams into files.
class FailingWriter {
 public:
  FailingWriter(std::filesystem::path path, uint64_t limit);
  ~FailingWriter();
  FailingWriter(const FailingWriter&) = delete;
  FailingWriter& operator=(const FailingWriter&) = delete;

  void write(std::string_view chunk);
  // write() as a chunk handler; the writer must outlive it.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view chunk) { write(chunk); };
  }

  uint64_t written() const { return _written; }
  bool failed() const { return _failed; }
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
  uint64_t _limit;
  uint64_t _written = 0;
  bool _failed = false;
  int _fd = -1;
};

}  // namespace hvl::test
