#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

struct stat;

namespace hvl::platform {

// What changes when a file is replaced or written: a cache may reuse what it
// learnt of a file only while this stays equal.
struct FileIdentity {
  uint64_t device = 0, inode = 0;
  int64_t size = -1, modifiedNs = 0, changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file (lstat: no link is followed); none for any
// other kind or a missing entry.
std::optional<FileIdentity> regularFileIdentity(const std::filesystem::path& file);

// The same from a stat result already taken.
std::optional<FileIdentity> identityOfStat(const struct stat& info);

// SQLite's file change counter (four big-endian bytes at offset 24 of the
// header), which every commit in rollback-journal mode moves; none when the
// file cannot be read that far. No link is followed.
std::optional<uint32_t> sqliteChangeCounter(const std::filesystem::path& database);

}  // namespace hvl::platform
