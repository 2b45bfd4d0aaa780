#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/base/time.h"
#include "app/core/plant.h"
#include "app/core/sql_row.h"

namespace SQLite {
class Database;
}

namespace hvl {

// The placement of one photograph within its entry and category.
struct PhotoPresentation {
  std::string photo_id;
  int64_t display_order = 0;
  bool is_primary = false;
  int64_t updated_at = 0;  // 0 for a placement computed and never stored

  // FormatError "Invalid photo presentation metadata." unless photo_id is a
  // non-empty text, display_order and updated_at integers >= 0, is_primary 0 or 1.
  static PhotoPresentation fromRow(const SqlRow& row);
  SqlRow toRow() const;
  bool operator==(const PhotoPresentation&) const = default;
};

using Presentations = std::vector<PhotoPresentation>;
using Photos = std::vector<Photo>;

// Ordering rules of one group (the photographs of one entry and category).
class PhotoPresentationLayout {
 public:
  // The complete presentation of the group, in display order.
  static Presentations reconcile(const Presentations& rows, const Photos& photos, int64_t updatedAt);
  // The group in the order of orderedIds, which must name every photograph once.
  static Presentations reorder(const Presentations& rows, const std::vector<std::string>& orderedIds,
                               const Photos& photos, int64_t updatedAt);
  // The group with primaryId as its primary photograph, order unchanged.
  static Presentations selectPrimary(const Presentations& rows, const std::string& primaryId, const Photos& photos,
                                     int64_t updatedAt);
};

// The stored presentation in the library database. Each operation runs in one
// IMMEDIATE transaction and returns once it has committed.
class PhotoPresentationStore {
 public:
  static constexpr const char* kCreateTable =
      "CREATE TABLE IF NOT EXISTS photo_presentation (\n"
      "  photo_id TEXT PRIMARY KEY NOT NULL,\n"
      "  display_order INTEGER NOT NULL CHECK(display_order >= 0),\n"
      "  is_primary INTEGER NOT NULL CHECK(is_primary IN (0,1)),\n"
      "  updated_at INTEGER NOT NULL CHECK(updated_at >= 0),\n"
      "  FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE\n"
      ")\n";

  explicit PhotoPresentationStore(SQLite::Database& db, const Clock& clock = systemClock());

  Presentations presentation(const std::string& plantId, const std::string& category);
  Presentations reorder(const std::string& plantId, const std::string& category,
                        const std::vector<std::string>& orderedIds);
  Presentations selectPrimary(const std::string& plantId, const std::string& category, const std::string& photoId);
  // Removes the row and its placement, renumbers the rest; the file stays.
  Photo deletePhoto(const std::string& plantId, const std::string& category, const std::string& photoId);
  Presentations applySharedLayout(const std::string& plantId, const std::string& category,
                                  const std::vector<std::string>& orderedIds,
                                  const std::optional<std::string>& primaryId);

 private:
  Presentations reconcileStored(const std::string& plantId, const std::string& category,
                                const std::vector<std::string>* orderedIds, const std::string* primaryId);
  void writeAudit(const std::string& plantId, const std::string& event, const std::string& details);

  SQLite::Database& _db;
  const Clock& _clock;
};

// Whole-library presentations: completing them and checking one from outside.
class PhotoPresentationTransfer {
 public:
  static constexpr size_t kMaxPhotographs = 200000;
  // A complete presentation for every group of `photos`, sorted by photo_id.
  static Presentations snapshot(const Presentations& rows, const Photos& photos);
  // Checks a presentation from outside against the photographs; sorted by photo_id.
  static Presentations validate(const Photos& photos, const Presentations& rows);
  // Same photographs, orders and primaries (updated_at and list order ignored).
  static bool sameLayout(const Presentations& a, const Presentations& b);
};

}  // namespace hvl
