/*
 * Keeps the display order and the single primary photograph of each plant's photo category, as one
 * placement row per photo. PhotoPresentationLayout works purely in memory: its reconcile turns
 * whatever rows exist into a gap-free layout, and its reorder and selectPrimary start from that
 * result. PhotoPresentationStore loads photos and rows from SQLite, runs one of those three, and
 * writes back what changed, all inside a transaction opened by its public methods.
 * PhotoPresentationTransfer handles layouts spanning many categories: snapshot repairs rows
 * through reconcile, while validate repairs nothing and rejects instead.
 */
#include "app/core/photo_presentation.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/base/errors.h"
#include "app/base/text.h"

namespace hvl {

namespace {

// Only lower bounds are tested here. Gaps, repeated positions and the number of primaries concern
// a whole category, so reconcile mends them and validate rejects them.
bool validPlacement(const PhotoPresentation& p) {
  return !p.photo_id.empty() && p.display_order >= 0 && p.updated_at >= 0;
}

void checkPlacement(const PhotoPresentation& p) {
  needFormat(validPlacement(p), "Invalid photo presentation metadata.");
}

// The same id comparison settles ties in reconcile, so both sorts agree on the order of ids.
bool byPhotoId(const PhotoPresentation& a, const PhotoPresentation& b) {
  return text::compareUtf16(a.photo_id, b.photo_id) < 0;
}

}  // namespace

PhotoPresentation PhotoPresentation::fromRow(const SqlRow& row) {
  const SqlValue* id = row.find("photo_id");
  const SqlValue* order = row.find("display_order");
  const SqlValue* primary = row.find("is_primary");
  const SqlValue* updated = row.find("updated_at");
  // Each pointer is tested before it is dereferenced, and each type before std::get reads it. A
  // missing column, a NULL or a number held as text therefore ends in the format error, not in a
  // std::bad_variant_access.
  const bool typed = id && std::holds_alternative<std::string>(*id) && order &&
                     std::holds_alternative<int64_t>(*order) && primary && std::holds_alternative<int64_t>(*primary) &&
                     updated && std::holds_alternative<int64_t>(*updated);
  needFormat(typed, "Invalid photo presentation metadata.");
  const int64_t flag = std::get<int64_t>(*primary);
  // Stricter than a truth test: a stored 2 is rejected, not read as true.
  needFormat(flag == 0 || flag == 1, "Invalid photo presentation metadata.");
  PhotoPresentation p{std::get<std::string>(*id), std::get<int64_t>(*order), flag == 1, std::get<int64_t>(*updated)};
  checkPlacement(p);
  return p;
}

// The columns are added in the same order as the INSERT in reconcileStored names them.
SqlRow PhotoPresentation::toRow() const {
  SqlRow row;
  row.add("photo_id", photo_id);
  row.add("display_order", display_order);
  row.add("is_primary", int64_t(is_primary ? 1 : 0));
  row.add("updated_at", updated_at);
  return row;
}

// Photos decide who is in the result, and rows only supply hints about order and primary. With
// rows A at 0 and C at 5 (primary) and a photo B without a row, the result is A 0, C 1 (primary),
// B 2. A keeps its old timestamp, while C and B get updatedAt.
Presentations PhotoPresentationLayout::reconcile(const Presentations& rows, const Photos& photos, int64_t updatedAt) {
  if (updatedAt < 0) throw ArgumentError("updatedAt: must not be negative");
  std::unordered_set<std::string> ids;
  for (const Photo& p : photos) {
    // Comparing with the first photo is enough to prove that all share one plant and category, and
    // front() is only reached when the list is not empty.
    const bool sameGroup = p.plant_id() == photos.front().plant_id() && p.category() == photos.front().category();
    need(sameGroup && ids.insert(p.id()).second, "Presentation requires distinct photographs from one category.");
  }
  std::unordered_map<std::string, const PhotoPresentation*> byId;
  for (const PhotoPresentation& row : rows) {
    // Rows of photos outside the list are dropped before the duplicate check, so they can neither
    // fail the call nor take up a position.
    if (!ids.count(row.photo_id)) continue;
    need(byId.emplace(row.photo_id, &row).second, "Duplicate presentation metadata.");
  }
  const auto rowOf = [&](const Photo& p) -> const PhotoPresentation* {
    auto it = byId.find(p.id());
    return it == byId.end() ? nullptr : it->second;
  };

  std::vector<const Photo*> order;
  for (const Photo& p : photos) order.push_back(&p);
  // Photos with a row come first, by stored position; those without follow, oldest change first.
  // The id breaks remaining ties, and since ids are distinct the order is total and does not
  // depend on how the input was arranged.
  std::sort(order.begin(), order.end(), [&](const Photo* a, const Photo* b) {
    const PhotoPresentation* ra = rowOf(*a);
    const PhotoPresentation* rb = rowOf(*b);
    if ((ra != nullptr) != (rb != nullptr)) return ra != nullptr;
    if (ra && ra->display_order != rb->display_order) return ra->display_order < rb->display_order;
    if (a->updated_at() != b->updated_at()) return a->updated_at() < b->updated_at();
    return text::compareUtf16(a->id(), b->id()) < 0;
  });
  if (order.empty()) return {};

  // Exactly one primary comes out of this: the first flagged photo in the new order, or the first
  // photo when none is flagged. Flags on later photos are cleared below.
  const Photo* primary = order.front();
  for (const Photo* p : order)
    if (const PhotoPresentation* r = rowOf(*p); r && r->is_primary) {
      primary = p;
      break;
    }

  Presentations result;
  result.reserve(order.size());
  for (size_t j = 0; j < order.size(); ++j) {
    const bool isPrimary = order[j] == primary;
    const PhotoPresentation* r = rowOf(*order[j]);
    // A row that already fits is passed on with its old updated_at, so reconciling a settled
    // category again changes nothing and reconcileStored finds nothing to write.
    if (r && r->display_order == int64_t(j) && r->is_primary == isPrimary)
      result.push_back(*r);
    else
      result.push_back({order[j]->id(), int64_t(j), isPrimary, updatedAt});
  }
  return result;
}

// Positions change but the primary flag travels with its photo. Photos that stay in place keep
// their timestamp.
Presentations PhotoPresentationLayout::reorder(const Presentations& rows, const std::vector<std::string>& orderedIds,
                                               const Photos& photos, int64_t updatedAt) {
  const Presentations current = reconcile(rows, photos, updatedAt);
  std::unordered_map<std::string, const PhotoPresentation*> byId;
  for (const PhotoPresentation& p : current) byId.emplace(p.photo_id, &p);
  std::unordered_set<std::string> seen;
  bool valid = orderedIds.size() == current.size();
  // Equal size, known ids and no repeats together make the list a permutation of the current ids.
  // For photos A, B, C the list A, A, C has the right size but fails on the second A.
  for (const std::string& id : orderedIds) valid = valid && byId.count(id) && seen.insert(id).second;
  need(valid, "Photograph order must contain every current ID exactly once.");
  Presentations result;
  result.reserve(orderedIds.size());
  for (size_t j = 0; j < orderedIds.size(); ++j) {
    const PhotoPresentation& p = *byId.at(orderedIds[j]);
    if (p.display_order == int64_t(j))
      result.push_back(p);
    else
      result.push_back({p.photo_id, int64_t(j), p.is_primary, updatedAt});
  }
  return result;
}

// Moves the flag without touching positions. At most two rows change, the old primary and the new
// one; choosing the current primary again changes none. An empty category has nothing to choose,
// so the call is rejected.
Presentations PhotoPresentationLayout::selectPrimary(const Presentations& rows, const std::string& primaryId,
                                                     const Photos& photos, int64_t updatedAt) {
  Presentations result = reconcile(rows, photos, updatedAt);
  const bool found =
      std::any_of(result.begin(), result.end(), [&](const PhotoPresentation& p) { return p.photo_id == primaryId; });
  need(found, "Selected primary photograph is not in this category.");
  for (PhotoPresentation& p : result) {
    const bool flag = p.photo_id == primaryId;
    if (p.is_primary != flag) p = {p.photo_id, p.display_order, flag, updatedAt};
  }
  return result;
}

PhotoPresentationStore::PhotoPresentationStore(SQLite::Database& db, const Clock& clock) : _db(db), _clock(clock) {}

// Must run inside the caller's transaction, since it reads, computes and writes in separate
// statements. At most one request is honoured per call: orderedIds wins over primaryId, and with
// both null the rows are only reconciled.
Presentations PhotoPresentationStore::reconcileStored(const std::string& plantId, const std::string& category,
                                                      const std::vector<std::string>* orderedIds,
                                                      const std::string* primaryId) {
  _db.exec(kCreateTable);
  Photos photos;
  {
    SQLite::Statement query(_db, "SELECT * FROM photos WHERE plant_id=? AND category=?");
    query.bind(1, plantId);
    query.bind(2, category);
    while (query.executeStep()) photos.push_back(Photo::fromRow(SqlRow::read(query)));
  }
  Presentations stored;
  {
    // The join limits the rows to photos that still exist in this category. Neither query asks for
    // an order, because reconcile sorts for itself.
    SQLite::Statement query(_db,
                            "SELECT m.*\nFROM photo_presentation m\nINNER JOIN photos p ON p.id=m.photo_id\n"
                            "WHERE p.plant_id=? AND p.category=?\n");
    query.bind(1, plantId);
    query.bind(2, category);
    while (query.executeStep()) stored.push_back(PhotoPresentation::fromRow(SqlRow::read(query)));
  }
  // Read once per call, so all rows changed together carry the same time.
  const int64_t updatedAt = _clock.now();
  Presentations result = orderedIds  ? PhotoPresentationLayout::reorder(stored, *orderedIds, photos, updatedAt)
                         : primaryId ? PhotoPresentationLayout::selectPrimary(stored, *primaryId, photos, updatedAt)
                                     : PhotoPresentationLayout::reconcile(stored, photos, updatedAt);
  std::unordered_map<std::string, const PhotoPresentation*> storedById;
  for (const PhotoPresentation& p : stored) storedById.emplace(p.photo_id, &p);
  SQLite::Statement write(_db,
                          "INSERT OR REPLACE INTO photo_presentation(photo_id,display_order,is_primary,updated_at) "
                          "VALUES(?,?,?,?)");
  for (const PhotoPresentation& p : result) {
    auto it = storedById.find(p.photo_id);
    // Rows equal to their stored form are skipped, so viewing a settled category writes no rows.
    if (it != storedById.end() && *it->second == p) continue;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before bindRow on every round.
    write.reset();
    bindRow(write, p.toRow());
    write.exec();
  }
  return result;
}

// Callers run this before their commit, so the audit entry and the change it describes are kept or
// rolled back together.
void PhotoPresentationStore::writeAudit(const std::string& plantId, const std::string& event,
                                        const std::string& details) {
  SQLite::Statement insert(_db, "INSERT INTO audit(plant_id,event,at,details) VALUES(?,?,?,?)");
  insert.bind(1, plantId);
  insert.bind(2, event);
  insert.bind(3, static_cast<int64_t>(_clock.now()));
  insert.bind(4, details);
  insert.exec();
}

Presentations PhotoPresentationStore::presentation(const std::string& plantId, const std::string& category) {
  // Even this read may write repaired rows. IMMEDIATE takes the write lock at the start, so no
  // other connection can change the photos between the reading and the writing; leaving without
  // commit rolls back.
  SQLite::Transaction transaction(_db, SQLite::TransactionBehavior::IMMEDIATE);
  Presentations result = reconcileStored(plantId, category, nullptr, nullptr);
  transaction.commit();
  return result;
}

Presentations PhotoPresentationStore::reorder(const std::string& plantId, const std::string& category,
                                              const std::vector<std::string>& orderedIds) {
  const std::vector<std::string> ids = orderedIds;
  SQLite::Transaction transaction(_db, SQLite::TransactionBehavior::IMMEDIATE);
  Presentations result = reconcileStored(plantId, category, &ids, nullptr);
  writeAudit(plantId, "photo-reorder:" + category, "Reordered " + std::to_string(result.size()) + " photographs");
  transaction.commit();
  return result;
}

Presentations PhotoPresentationStore::selectPrimary(const std::string& plantId, const std::string& category,
                                                    const std::string& photoId) {
  SQLite::Transaction transaction(_db, SQLite::TransactionBehavior::IMMEDIATE);
  Presentations result = reconcileStored(plantId, category, nullptr, &photoId);
  writeAudit(plantId, "photo-primary:" + category, photoId);
  transaction.commit();
  return result;
}

// The photo is read before it is deleted because the record is returned to the caller. If the
// primary goes, the first remaining photo takes over; if another goes, the primary stays and later
// photos move up.
Photo PhotoPresentationStore::deletePhoto(const std::string& plantId, const std::string& category,
                                          const std::string& photoId) {
  SQLite::Transaction transaction(_db, SQLite::TransactionBehavior::IMMEDIATE);
  Photos found;
  {
    SQLite::Statement query(_db, "SELECT * FROM photos WHERE id=? AND plant_id=? AND category=?");
    query.bind(1, photoId);
    query.bind(2, plantId);
    query.bind(3, category);
    while (query.executeStep()) found.push_back(Photo::fromRow(SqlRow::read(query)));
  }
  need(found.size() == 1, "Photograph not found in the requested category.");
  reconcileStored(plantId, category, nullptr, nullptr);
  {
    // The placement goes along with the photo: once the photo is gone, the join in reconcileStored
    // would no longer see a row left behind.
    SQLite::Statement remove(_db, "DELETE FROM photo_presentation WHERE photo_id=?");
    remove.bind(1, photoId);
    remove.exec();
  }
  {
    SQLite::Statement remove(_db, "DELETE FROM photos WHERE id=? AND plant_id=? AND category=?");
    remove.bind(1, photoId);
    remove.bind(2, plantId);
    remove.bind(3, category);
    // exec returns the number of rows deleted; anything but one throws before the commit, which
    // also restores the placement removed above.
    need(remove.exec() == 1, "Photograph deletion was not unique.");
  }
  // Closes the gap: after deleting A from A 0, B 1, C 2, this stores B 0 and C 1.
  reconcileStored(plantId, category, nullptr, nullptr);
  writeAudit(plantId, "photo-delete:" + category, photoId);
  transaction.commit();
  return found.front();
}

// Takes over a complete layout from elsewhere, but only when it names exactly the local photos. A
// primary is required when there are photos and forbidden when there are none.
Presentations PhotoPresentationStore::applySharedLayout(const std::string& plantId, const std::string& category,
                                                        const std::vector<std::string>& orderedIds,
                                                        const std::optional<std::string>& primaryId) {
  SQLite::Transaction transaction(_db, SQLite::TransactionBehavior::IMMEDIATE);
  std::set<std::string> local;
  {
    SQLite::Statement query(_db, "SELECT id FROM photos WHERE plant_id=? AND category=?");
    query.bind(1, plantId);
    query.bind(2, category);
    while (query.executeStep()) local.insert(query.getColumn(0).getString());
  }
  const std::set<std::string> given(orderedIds.begin(), orderedIds.end());
  // The set drops repeats, so equal sizes prove the ids distinct, and set equality rules out both
  // missing and extra photos.
  bool valid = given.size() == orderedIds.size() && given == local;
  if (orderedIds.empty())
    valid = valid && !primaryId;
  else
    valid = valid && primaryId && given.count(*primaryId);
  need(valid, "Shared presentation membership differs from local photograph records.");

  // Two passes, as reconcileStored honours either an order or a primary. The second starts from
  // the rows the first has written and leaves their positions alone.
  reconcileStored(plantId, category, &orderedIds, nullptr);
  Presentations result = primaryId ? reconcileStored(plantId, category, nullptr, &*primaryId)
                                   : reconcileStored(plantId, category, nullptr, nullptr);
  std::stable_sort(result.begin(), result.end(), [](const PhotoPresentation& a, const PhotoPresentation& b) {
    return a.display_order < b.display_order;
  });
  // The result is compared with the request position by position before the commit, so any
  // difference rolls back both passes.
  bool applied = result.size() == orderedIds.size();
  for (size_t j = 0; applied && j < result.size(); ++j)
    applied = result[j].photo_id == orderedIds[j] && result[j].display_order == int64_t(j) &&
              result[j].is_primary == (primaryId && result[j].photo_id == *primaryId);
  need(applied, "Applied photograph presentation differs.");
  transaction.commit();
  return result;
}

namespace {

// The index points into photos, which must outlive it. The limit is tested after each insertion,
// so an oversized list stops at the first photo beyond it.
std::unordered_map<std::string, const Photo*> indexPhotos(const Photos& photos) {
  std::unordered_map<std::string, const Photo*> index;
  index.reserve(photos.size());
  for (const Photo& p : photos) {
    needFormat(!p.id().empty() && index.emplace(p.id(), &p).second, "Invalid or duplicate photograph ID.");
    needFormat(index.size() <= PhotoPresentationTransfer::kMaxPhotographs, "Too many photographs.");
  }
  return index;
}

using GroupKey = std::pair<std::string, std::string>;

// Photographs grouped by entry and category, groups in order of first appearance.
std::vector<std::pair<GroupKey, Photos>> groupsOf(const Photos& photos) {
  std::vector<std::pair<GroupKey, Photos>> groups;
  std::map<GroupKey, size_t> at;
  for (const Photo& p : photos) {
    GroupKey key{p.plant_id(), p.category()};
    // groups.size() is the slot a new key would get; a known key keeps its earlier slot. Keys X,
    // Y, X give slots 0, 1, 0, so X ends up with two photos.
    auto [it, inserted] = at.emplace(key, groups.size());
    if (inserted) groups.push_back({key, {}});
    groups[it->second].second.push_back(p);
  }
  return groups;
}

}  // namespace

// Always yields one row per photo, mending incomplete or gappy rows category by category. The
// result is sorted by photo id, not by display position.
Presentations PhotoPresentationTransfer::snapshot(const Presentations& rows, const Photos& photos) {
  const auto index = indexPhotos(photos);
  std::unordered_map<std::string, const PhotoPresentation*> rowById;
  for (const PhotoPresentation& row : rows) {
    // Skipped before checkPlacement, so a malformed row of a photo outside the list does not fail
    // the snapshot.
    if (!index.count(row.photo_id)) continue;
    needFormat(rowById.emplace(row.photo_id, &row).second, "Duplicate photograph presentation metadata.");
    checkPlacement(row);
  }
  Presentations result;
  result.reserve(photos.size());
  for (const auto& [key, group] : groupsOf(photos)) {
    Presentations groupRows;
    for (const Photo& p : group)
      if (auto it = rowById.find(p.id()); it != rowById.end()) groupRows.push_back(*it->second);
    // Time 0 stands in for the clock on added or corrected rows, so the same input gives the same
    // snapshot whenever it is taken.
    for (PhotoPresentation& p : PhotoPresentationLayout::reconcile(groupRows, group, 0)) result.push_back(std::move(p));
  }
  std::sort(result.begin(), result.end(), byPhotoId);
  return result;
}

Presentations PhotoPresentationTransfer::validate(const Photos& photos, const Presentations& rows) {
  const auto index = indexPhotos(photos);
  std::unordered_map<std::string, const PhotoPresentation*> rowById;
  for (const PhotoPresentation& row : rows) {
    checkPlacement(row);
    needFormat(index.count(row.photo_id) && rowById.emplace(row.photo_id, &row).second,
               "Unknown or duplicate presentation photograph ID.");
  }
  // All rows are known and distinct by now, so equal counts mean that every photo has one. The
  // rowById.at call below relies on this.
  needFormat(rows.size() == photos.size(), "Incomplete photograph presentation inventory.");
  for (const auto& [key, group] : groupsOf(photos)) {
    Presentations groupRows;
    for (const Photo& p : group) groupRows.push_back(*rowById.at(p.id()));
    std::stable_sort(groupRows.begin(), groupRows.end(), [](const PhotoPresentation& a, const PhotoPresentation& b) {
      return a.display_order < b.display_order;
    });
    const auto primaries =
        std::count_if(groupRows.begin(), groupRows.end(), [](const PhotoPresentation& p) { return p.is_primary; });
    needFormat(primaries == 1, "Each populated photo category requires one primary.");
    // After sorting, position j must hold exactly j. Orders 0, 2 (a gap) and 0, 0 (a repeat) both
    // fail at j = 1.
    for (size_t j = 0; j < groupRows.size(); ++j)
      needFormat(groupRows[j].display_order == int64_t(j), "Photograph ordering is incomplete or duplicated.");
  }
  Presentations result = rows;
  std::sort(result.begin(), result.end(), byPhotoId);
  return result;
}

// Compares id, position and primary flag but leaves out updated_at, so layouts that differ only in
// when they were changed count as the same. Sorting copies makes the order of the arguments' rows
// irrelevant.
bool PhotoPresentationTransfer::sameLayout(const Presentations& a, const Presentations& b) {
  if (a.size() != b.size()) return false;
  Presentations x = a, y = b;
  std::sort(x.begin(), x.end(), byPhotoId);
  std::sort(y.begin(), y.end(), byPhotoId);
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i].photo_id != y[i].photo_id || x[i].display_order != y[i].display_order ||
        x[i].is_primary != y[i].is_primary)
      return false;
  return true;
}

}  // namespace hvl
