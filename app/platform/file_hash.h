#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace hvl {

// Small enough to stay in the processor's cache between the read and the hash
// (1 MiB blocks cost more system time); the file formats allow up to 1 MiB.
inline constexpr size_t kFileHashBlockBytes = 128 * 1024;

// SHA-256 (lowercase hex) of a file: plain-file guard first, then blocks of
// kFileHashBlockBytes. The file is closed after success and after any failure.
std::string sha256File(const std::filesystem::path& file);

// The same with the number of bytes read.
struct FileDigest {
  uint64_t bytes = 0;
  std::string sha256;
};
FileDigest digestFile(const std::filesystem::path& file);

// The same over a descriptor the caller opened and checked, read from its
// position to the end; each block read is also handed to eachBlock. `file`
// names the file in errors.
FileDigest digestOpenFile(int fd, const std::filesystem::path& file,
                          const std::function<void(const char*, size_t)>& eachBlock = {});

// Copies a regular file (never through a link) to a new file that must not
// exist yet, through user space, and answers the digest of the bytes read,
// which are the bytes written. Not flushed; a partly written copy is left
// for the caller's evidence. FileSystemError on failure. Each block read is
// also handed to eachBlock.
FileDigest copyAndDigestFile(const std::filesystem::path& from, const std::filesystem::path& to,
                             const std::function<void(const char*, size_t)>& eachBlock = {});

}  // namespace hvl
