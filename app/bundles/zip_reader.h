#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct zip;
struct zip_source;

namespace hvl {

// Reads a ZIP archive held in memory or in an open file. Entries are listed
// as the central directory declares them; their content is inflated here,
// never trusting the declared size: an entry yields at most the bytes it
// declares.
class ZipReader {
 public:
  struct Entry {
    uint64_t index = 0;
    std::string name;
    uint64_t declaredSize = 0;
    bool folder = false;
  };

  enum class Outcome { complete, overDeclared, unreadable };
  struct Content {
    Outcome outcome = Outcome::unreadable;
    std::string bytes;    // empty when only checked
    std::string problem;  // why it is unreadable
  };

  // FormatError when the bytes are no readable ZIP archive. The bytes must
  // outlive the reader.
  explicit ZipReader(std::string_view bytes);
  // The same over bytes the reader keeps.
  static std::shared_ptr<ZipReader> holding(std::string bytes);
  // The same over an open regular file of `size` bytes; the reader takes the
  // descriptor. Entries are read from the file each time, so a file written
  // to after it was opened reads as unreadable.
  static std::shared_ptr<ZipReader> ofFile(int fd, uint64_t size);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<Entry>& entries() const { return _entries; }
  // Inflates one entry, stopping as soon as it passes its declared size.
  Content read(const Entry& entry) const;
  // Inflates and checks one entry as read() does, keeping none of its bytes.
  Content check(const Entry& entry) const;

 private:
  ZipReader() = default;
  void open(zip_source* source, uint64_t size);
  Content inflate(const Entry& entry, bool keep) const;
  bool unchanged() const;

  std::string_view _bytes;
  std::string _held;
  int _fd = -1;
  struct stat _identity {};
  zip* _archive = nullptr;
  std::vector<Entry> _entries;
  mutable std::mutex _reading;  // libzip's archive is not for two threads at once
};

}  // namespace hvl
