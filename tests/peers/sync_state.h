#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace hvl::peers {

// Orders ids as the client does: by UTF-16 code units.
struct Utf16Less {
  bool operator()(const std::string& a, const std::string& b) const;
};

// The sync service's data: entries with their revisions, photographs with
// their assets, and one change feed. Every accepted change gives its record
// the next revision and the feed the next seq, so the read side and a write
// side always see one consistent history. Thread-safe through the server's
// state lock.
class SyncServiceState {
 public:
  struct Entry {
    std::string id;
    int64_t revision = 0;
    bool deleted = false;
    Json plant;  // the entry object as published: id, fields, traits, deleted, ...
  };
  struct Photo {
    std::string id;
    std::string plantId;
    std::string category;
    std::string sha256;
    int64_t bytes = 0;
    std::optional<Json> metadata;
    int64_t revision = 0;
    bool deleted = false;
  };
  struct Event {
    int64_t seq = 0;
    std::string kind;  // "plant" or "photo"
    std::string id;
    int64_t revision = 0;
    std::string operation;  // "create", "update" or "delete"
    std::string actor;
  };

  // The display order of one entry's photographs of one category. Layouts
  // carry their own revisions and make no feed event.
  struct Layout {
    std::string plantId;
    std::string category;
    int64_t revision = 0;
    std::vector<std::string> orderedIds;
    std::optional<std::string> primaryId;
  };

  explicit SyncServiceState(std::recursive_mutex& lock) : _lock(lock) {}

  // An entry object with `id`, object `fields` and `traits` and a boolean
  // `deleted`; a missing `deleted` is written as false.
  Event putPlant(Json plant, const std::string& actor);
  // As a publication writes it: the first revision says "create", every
  // later one "update", a tombstone included, as its receipt does.
  Event publishPlant(Json plant, const std::string& actor);
  // Keeps the entry as a tombstone.
  Event deletePlant(const std::string& id, const std::string& actor);
  // Stores bytes under their SHA-256 and gives the digest.
  std::string putAsset(const std::string& bytes);
  // Adds or replaces a photograph with these bytes (stored as its asset);
  // sha256 and bytes of `photo` are set from them.
  Event putPhoto(Photo photo, const std::string& bytes, const std::string& actor);
  Event deletePhoto(const std::string& id, const std::string& actor);

  // A plant entry of the usual shape, for seeding.
  static Json samplePlant(const std::string& id, const std::string& latin, const std::string& common);
  // A few entries with photographs and one tombstone, for the stand-in run alone.
  void seedSamples(const std::string& actor);

  std::optional<Entry> entry(const std::string& id) const;
  std::optional<Photo> photo(const std::string& id) const;
  std::optional<std::string> asset(const std::string& sha256) const;
  // Events with seq above `after`, at most `limit`.
  std::vector<Event> eventsAfter(int64_t after, size_t limit) const;
  // Live photographs with id after `after` (UTF-16 order), at most `limit`.
  std::vector<Photo> photosAfter(const std::string& after, size_t limit) const;
  bool morePhotosAfter(const std::string& after) const;

  // True for any photograph id ever stored, deleted ones included.
  bool knowsPhoto(const std::string& id) const;

  // The stored layout, or revision 0 with no ids when none is stored.
  Layout layout(const std::string& plantId, const std::string& category) const;
  // Stored layouts by entry id, then category.
  std::vector<Layout> layouts() const;
  // Stores the layout as given (its revision included).
  void putLayout(Layout layout);
  static std::string layoutFingerprint(const Layout& layout);

  size_t entryCount() const;  // tombstones included
  size_t tombstoneCount() const;
  size_t photoCount() const;  // live photographs
  int64_t latestSeq() const;  // 0 for an empty feed

  std::recursive_mutex& lock() { return _lock; }

 private:
  Event record(const std::string& kind, const std::string& id, int64_t revision, const std::string& operation,
               const std::string& actor);

  std::recursive_mutex& _lock;
  std::map<std::string, Entry, Utf16Less> _entries;
  std::map<std::string, Photo, Utf16Less> _photos;  // deleted ones kept for their revision
  std::map<std::string, std::string> _assets;
  std::vector<Event> _feed;
  std::map<std::pair<std::string, std::string>, Layout> _layouts;
};

}  // namespace hvl::peers
