/*
 * Walks the raw structure of a ZIP archive through a caller's read function and names the problem
 * that stops it. check() locates the end record, takes the directory's place, size and entry count
 * from it, then follows every directory header to its local header to learn which bytes the entry
 * occupies. The ranges are compared only once all are gathered, so an unreadable header is
 * reported ahead of an overlap. No state outlives a call.
 */
#include "app/bundles/zip_layout.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace hvl::zip_layout {
namespace {

constexpr size_t kEndRecord = 22;
constexpr size_t kMaxComment = 0xFFFF;
constexpr size_t kCentralHeader = 46;
constexpr size_t kLocalHeader = 30;
constexpr uint32_t k32 = 0xFFFFFFFF;

uint16_t u16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) { return uint32_t(u16(p)) | (uint32_t(u16(p + 2)) << 16); }
uint64_t u64(const unsigned char* p) { return uint64_t(u32(p)) | (uint64_t(u32(p + 4)) << 32); }

struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t count = 0;
};

// The last end record whose comment runs to the last byte; none when the
// last one found does not (bytes follow it) or there is none.
std::optional<uint64_t> endRecordAt(uint64_t archiveSize, const ReadAt& read, bool& trailing) {
  trailing = false;
  if (archiveSize < kEndRecord) return std::nullopt;
  // The comment length is a 16-bit field, so the end record can start no earlier than 22 + 65,535
  // bytes before the end of the file; nothing further back needs reading.
  const size_t tail = size_t(std::min<uint64_t>(archiveSize, kEndRecord + kMaxComment));
  std::vector<unsigned char> bytes(tail);
  if (!read(archiveSize - tail, tail, bytes.data())) return std::nullopt;
  for (size_t at = tail - kEndRecord + 1; at-- > 0;) {
    const unsigned char* p = bytes.data() + at;
    if (p[0] != 0x50 || p[1] != 0x4b || p[2] != 0x05 || p[3] != 0x06) continue;
    // The record, its fixed 22 bytes plus its comment, must reach the last byte read. With a
    // 100-byte tail, a record at 70 needs a comment length of 8; a length of 0 would end it at 92
    // and leave 8 bytes over.
    if (at + kEndRecord + u16(p + 20) != tail) {
      trailing = true;
      return std::nullopt;
    }
    return archiveSize - tail + at;
  }
  return std::nullopt;
}

std::optional<Directory> directoryOf(uint64_t endAt, const ReadAt& read) {
  unsigned char end[kEndRecord];
  if (!read(endAt, kEndRecord, end)) return std::nullopt;
  Directory d{u32(end + 16), u32(end + 12), u16(end + 10)};
  // A field filled with ones means that the real value is in the ZIP64 record. One such field is
  // enough to take all three values from there.
  if (d.offset != k32 && d.size != k32 && d.count != 0xFFFF) return d;
  // The ZIP64 locator sits right before the end record.
  unsigned char locator[20];
  if (endAt < sizeof locator || !read(endAt - sizeof locator, sizeof locator, locator) || u32(locator) != 0x07064b50)
    return std::nullopt;
  unsigned char end64[56];
  if (!read(u64(locator + 8), sizeof end64, end64) || u32(end64) != 0x06064b50) return std::nullopt;
  return Directory{u64(end64 + 48), u64(end64 + 40), u64(end64 + 32)};
}

}  // namespace

Problem check(uint64_t archiveSize, const ReadAt& read) {
  bool trailing = false;
  const std::optional<uint64_t> endAt = endRecordAt(archiveSize, read, trailing);
  // Trailing data also comes back without a position, so the flag has to be tested before the
  // missing value is.
  if (trailing) return Problem::trailingData;
  if (!endAt) return Problem::unreadable;
  const std::optional<Directory> directory = directoryOf(*endAt, read);
  // Size is compared with what remains after the offset, because a sum of two 64-bit values from
  // the file could wrap round.
  if (!directory || directory->offset > archiveSize || directory->size > archiveSize - directory->offset)
    return Problem::unreadable;

  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t at = directory->offset;
  const uint64_t directoryEnd = directory->offset + directory->size;
  std::vector<unsigned char> extra;
  for (uint64_t i = 0; i < directory->count; ++i) {
    unsigned char header[kCentralHeader];
    if (at + kCentralHeader > directoryEnd || !read(at, kCentralHeader, header) || u32(header) != 0x02014b50)
      return Problem::unreadable;
    uint64_t compressed = u32(header + 20);
    const uint32_t uncompressed = u32(header + 24);
    const uint16_t nameLength = u16(header + 28), extraLength = u16(header + 30), commentLength = u16(header + 32);
    uint64_t local = u32(header + 42);
    if (compressed == k32 || local == k32) {
      extra.resize(extraLength);
      if (!read(at + kCentralHeader + nameLength, extraLength, extra.data())) return Problem::unreadable;
      bool found = false;
      for (size_t e = 0; e + 4 <= extra.size();) {
        const uint16_t id = u16(&extra[e]), length = u16(&extra[e + 2]);
        if (e + 4 + length > extra.size()) break;
        if (id == 0x0001) {
          size_t field = e + 4;
          auto next = [&](uint64_t& value) {
            if (field + 8 > e + 4 + length) return false;
            value = u64(&extra[field]);
            field += 8;
            return true;
          };
          uint64_t ignored = 0;
          // The ZIP64 field holds only the values whose 32-bit slot is all ones, in this fixed
          // order. The uncompressed size is therefore stepped over when present, or the compressed
          // size would be read from its place.
          found = (uncompressed != k32 || next(ignored)) && (compressed != k32 || next(compressed)) &&
                  (local != k32 || next(local));
          break;
        }
        e += 4 + length;
      }
      if (!found) return Problem::unreadable;
    }
    unsigned char localHeader[kLocalHeader];
    if (local > archiveSize || !read(local, kLocalHeader, localHeader) || u32(localHeader) != 0x04034b50)
      return Problem::unreadable;
    // The local header has its own name and extra lengths, which may differ from those in the
    // directory, so the start of the data is computed from the local ones.
    const uint64_t dataStart = local + kLocalHeader + u16(localHeader + 26) + u16(localHeader + 28);
    if (dataStart > archiveSize || compressed > archiveSize - dataStart) return Problem::unreadable;
    ranges.emplace_back(local, dataStart + compressed);
    at += kCentralHeader + nameLength + extraLength + commentLength;
  }
  std::sort(ranges.begin(), ranges.end());
  // Once sorted by start, any overlap shows up between some pair of neighbours. Ranges 0-50 and
  // 50-90 only touch and pass; 0-50 and 49-90 are refused.
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return Problem::overlappingEntries;
  return Problem::none;
}

std::string describe(Problem problem) {
  switch (problem) {
    case Problem::none:
      return "";
    case Problem::trailingData:
      return "data after the end of the archive";
    case Problem::overlappingEntries:
      return "entries share their data";
    case Problem::unreadable:
      break;
  }
  return "inconsistent central directory";
}

}  // namespace hvl::zip_layout
