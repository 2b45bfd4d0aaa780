#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace hvl {

namespace platform {
class ChangeWatcher;
}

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
class MediaLedger {
 public:
  static constexpr const char* folderPrefix = "TVN_X18B_";
  static constexpr const char* markerName = "X18B_STREAMING_ONLY.txt";
  static constexpr const char* markerText = "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1";
  static constexpr int64_t maxPhotoBytes = 52428800;

  // Opens the ledger, creating media/ and media.sqlite when missing.
  static std::unique_ptr<MediaLedger> open(const fs::path& folder);
  // Lowercase hex SHA-256 of a plain file, read as a stream.
  static std::string hashFile(const fs::path& file);

  ~MediaLedger();
  MediaLedger(const MediaLedger&) = delete;
  MediaLedger& operator=(const MediaLedger&) = delete;

  // Copies library/photos/<fileName> into the ledger (when no copy of the
  // digest exists yet) and records it for the photo id.
  LedgerMedia stage(const std::string& digest, const std::string& fileName, const std::string& photoId,
                    const fs::path& library);
  LedgerMedia get(const std::string& photoId);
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
  // Tells whether a copy changed between its check and its final check.
  std::unique_ptr<platform::ChangeWatcher> _watcher;
};

}  // namespace hvl
