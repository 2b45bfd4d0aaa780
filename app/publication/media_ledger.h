#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/base/thread_scope.h"

namespace SQLite {
class Database;
}

namespace hvl {

namespace platform {
class ChangeWatcher;
}
struct InspectionCache;

namespace fs = std::filesystem;

// One staged photograph of a media ledger.
struct LedgerMedia {
  std::string filename;
  std::string digest;
  int64_t bytes = 0;
};

// The media ledger of one publication: a TVN_X18B_ folder directly in the
// system temporary folder holding verified copies named by their SHA-256 in
// media/ and media.sqlite recording which photograph each copy stands for.
// Copies reach their name only through a `.partial` file and a no-replace
// rename; rows and copies are never removed. Every refusal is a StateError.
// A new copy is durable only after flushStaged, which must come before
// anything that relies on the copy after a power loss (the outbox's batch).
// While a Scope of the ledger is active, the outbox's record of a copy's
// chunks may take them from the ledger (verifiedChunks).
class MediaLedger : public ThreadScoped<MediaLedger> {
 public:
  // What a read of a new copy found (defined with the ledger).
  struct ReadBack;

  static constexpr const char* folderPrefix = "TVN_X18B_";
  static constexpr const char* markerName = "X18B_STREAMING_ONLY.txt";
  static constexpr const char* markerText = "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1";
  static constexpr int64_t maxPhotoBytes = 52428800;

  // Opens the ledger, creating media/ and media.sqlite when missing.
  static std::unique_ptr<MediaLedger> open(const fs::path& folder);
  // Lowercase hex SHA-256 of a plain file, read as a stream.
  static std::string hashFile(const fs::path& file);
  // The same, taken from the run's cache while the file is unchanged.
  static std::string hashFile(const fs::path& file, InspectionCache* run);

  ~MediaLedger();
  MediaLedger(const MediaLedger&) = delete;
  MediaLedger& operator=(const MediaLedger&) = delete;

  // Copies library/photos/<fileName> into the ledger (when no copy of the
  // digest exists yet) and records it for the photo id.
  LedgerMedia stage(const std::string& digest, const std::string& fileName, const std::string& photoId,
                    const fs::path& library);

  // A staging in its two halves, for a caller that records one photograph
  // while it copies the next: `copy` makes and verifies the copy, `record`
  // writes its row and returns it. Each staging's own steps keep their order;
  // `record` may run on another thread than `copy`, but one `record` at a
  // time, and neither with any other call.
  struct CopiedMedia {
    std::string digest;
    std::string fileName;
    std::string photoId;
    int64_t bytes = 0;
  };
  CopiedMedia copy(const std::string& digest, const std::string& fileName, const std::string& photoId,
                   const fs::path& library);
  LedgerMedia record(const CopiedMedia& copied);
  LedgerMedia get(const std::string& photoId);
  // The SHA-256 of each `chunkBytes` piece of a copy this ledger made, from
  // the read that verified it, while the file at `file` is provably still
  // that copy (same device, inode, size and modification time, and no write
  // or attribute change seen since before that read); none otherwise, and
  // the caller reads the file itself.
  std::optional<std::vector<std::string>> verifiedChunks(const fs::path& file, const std::string& digest,
                                                         int64_t chunkBytes);
  // Waits until the copies staged since the last flush and the media folder's
  // names are on disk: the writes of all copies together, the folder once.
  void flushStaged();
  // Later calls do nothing.
  void close();

  const fs::path& folder() const { return _folder; }
  fs::path mediaFolder() const { return _folder / "media"; }

 private:
  MediaLedger(fs::path folder, std::unique_ptr<SQLite::Database> db);
  void _guard() const;
  void _check() const;

  fs::path _folder;
  std::unique_ptr<SQLite::Database> _db;
  bool _closed = false;
  std::vector<fs::path> _unflushed;
  // The read-backs of new copies that still stood at the end of their
  // staging, by the copy's path, with their watches going on.
  std::unordered_map<std::string, std::unique_ptr<ReadBack>> _kept;
  // Tells whether a copy changed between its check and its final check.
  std::unique_ptr<platform::ChangeWatcher> _watcher;
};

}  // namespace hvl
