#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace hvl {

// Reads a ZIP archive held in memory. Entries are listed as the central
// directory declares them; their content is inflated here, never trusting the
// declared size: an entry yields at most the bytes it declares.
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
    std::string bytes;
    std::string problem;  // why it is unreadable
  };

  // FormatError when the bytes are no readable ZIP archive. The bytes must
  // outlive the reader.
  explicit ZipReader(std::string_view bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<Entry>& entries() const { return _entries; }
  // Inflates one entry, stopping as soon as it passes its declared size.
  Content read(const Entry& entry) const;

 private:
  std::string_view _bytes;
  zip* _archive = nullptr;
  std::vector<Entry> _entries;
};

}  // namespace hvl
