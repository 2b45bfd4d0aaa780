#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace hvl::zip_layout {

// Reads `size` bytes at `offset` into `out`; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, size_t size, unsigned char* out)>;

enum class Problem { none, trailingData, overlappingEntries, unreadable };

// Checks what the ZIP library leaves unchecked, from the raw bytes of an
// archive it has opened: the end record closes the file exactly, and no two
// entries share bytes (from the local header to the end of the stored data).
// Needs no memory beyond one range per entry. Depends on nothing but the
// standard library, so the extraction program builds it in.
Problem check(uint64_t archiveSize, const ReadAt& read);

// The sentence part for a problem: "data after the end of the archive" ...
std::string describe(Problem problem);

}  // namespace hvl::zip_layout
