/*
 * Keeps the order and primary choice of photographs, per plant and category, in step between the
 * local library and a server. The comparison is three-way: a small SQLite database beside the
 * library holds, for each group, the last layout both sides agreed on, and the side that differs
 * from it is the one that changed. A review turns local changes into items for approval and
 * reports conflicts, publishing sends approved items, and downloading applies server layouts where
 * the library has not changed. All three record a new baseline once the sides agree, which the
 * next run depends on.
 */
#include "app/publication/photo_presentation_sync.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/core/photo_presentation.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/sync/revision_sync_readonly.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExpired = "Photograph presentation authorization expired.";
constexpr const char* kConflicting = "Conflicting photograph layouts: ";

std::vector<std::string> idsOf(const Json& layout) {
  std::vector<std::string> ids;
  for (const auto& id : layout["ordered_ids"]) ids.push_back(id.get<std::string>());
  return ids;
}

std::set<std::string> idSet(const Json& layout) {
  auto ids = idsOf(layout);
  return {ids.begin(), ids.end()};
}

}  // namespace

PhotoPresentationSync::PhotoPresentationSync(PlantStorage& storage, HttpsTransport transport,
                                             std::function<bool()> authorized)
    : _storage(storage), _transport(std::move(transport)), _authorized(std::move(authorized)) {}

// The check passed in guards both the transport and the returned object. It must be handed to the
// transport before it is moved into the object, or the transport would get an empty function.
std::unique_ptr<PhotoPresentationSync> PhotoPresentationSync::shared(PlantStorage& storage,
                                                                     const RevisionSyncReadOnly& client,
                                                                     std::function<bool()> authorized,
                                                                     TransportLimits limits) {
  const char* unavailable = "Shared TEST NAS presentation unavailable.";
  need(authorized && authorized(), unavailable);
  HvlNasConfiguration::requireNasConfiguration();
  // The client's headers are reused for the configured origin, so a client that points at another
  // endpoint is refused first.
  need(client.endpoint() == HvlNasConfiguration::syncOrigin(), unavailable);
  auto transport =
      HttpsTransport::https(HvlNasConfiguration::syncOrigin(), client.transportHeaders(), authorized, limits);
  return std::make_unique<PhotoPresentationSync>(storage, std::move(transport), std::move(authorized));
}

std::string PhotoPresentationSync::conflictNotice(const PresentationConflict& conflict) {
  return "Photograph ordering conflict (not published): " + conflict.name + " (" + conflict.category + ")";
}

std::string PhotoPresentationSync::keptConflictsSuffix(size_t count) {
  return " · " + std::to_string(count) + " conflicting layout(s) kept.";
}

// The id is derived from the content alone: repeating an unchanged item gives the same id, while a
// new order, primary, revision or fingerprint gives another. Extra fields such as
// after_photographs do not enter it.
std::string PhotoPresentationSync::requestId(const Json& item) {
  Json exact = {{"plant_id", item.at("plant_id")},
                {"category", item.at("category")},
                {"ordered_ids", item.at("ordered_ids")},
                {"primary_id", item.at("primary_id")},
                {"expected_revision", item.at("expected_revision")},
                {"expected_fingerprint", item.at("expected_fingerprint")}};
  return sha256Hex(jsonText(exact)).substr(0, 32);
}

fs::path PhotoPresentationSync::baselineFolder(const fs::path& libraryRoot) {
  return fs::path(libraryRoot.string() + "_phase6_presentation");
}

std::string PhotoPresentationSync::_key(const Json& layout) {
  return layout.at("plant_id").get<std::string>() + "|" + layout.at("category").get<std::string>();
}

// Compares order and primary only. Revision and fingerprint are ignored, so two layouts can be the
// same at different server revisions.
bool PhotoPresentationSync::_same(const Json& a, const Json& b) {
  return a.at("primary_id") == b.at("primary_id") && jsonText(a.at("ordered_ids")) == jsonText(b.at("ordered_ids"));
}

bool PhotoPresentationSync::_sameMembership(const Json& a, const Json& b) { return idSet(a) == idSet(b); }

// Reduces a layout to the photographs in common, so that additions and deletions do not count as
// reordering. With ordered_ids [a, b, c], primary c and common {a, b}, the result is [a, b] with a
// null primary.
Json PhotoPresentationSync::_comparableLayout(const Json& layout, const std::set<std::string>& common) {
  Json ordered = Json::array();
  for (const auto& id : idsOf(layout))
    if (common.count(id)) ordered.push_back(id);
  const Json& primary = layout.at("primary_id");
  bool kept = primary.is_string() && common.count(primary.get<std::string>());
  return Json{{"ordered_ids", ordered}, {"primary_id", kept ? primary : Json(nullptr)}};
}

// With equal membership on all three sides, only a change on both sides conflicts: from baseline
// [a, b, c], local [b, a, c] against server [c, a, b] does, but against an unchanged server it
// does not.
bool PhotoPresentationSync::_layoutConflict(const Json& baseline, const Json& local, const Json& server) {
  if (_same(local, server)) return false;
  if (_sameMembership(baseline, local) && _sameMembership(baseline, server)) {
    if (_same(baseline, local)) return false;
    return !_same(baseline, server);
  }
  std::set<std::string> common;
  auto inLocal = idSet(local);
  auto inServer = idSet(server);
  for (const auto& id : idSet(baseline))
    if (inLocal.count(id) && inServer.count(id)) common.insert(id);
  const Json& basePrimary = baseline.at("primary_id");
  bool baseKept = basePrimary.is_string() && common.count(basePrimary.get<std::string>());
  // Once the baseline's primary is gone from the common set there is nothing to tell which side's
  // new choice should win, so two different choices conflict.
  if (!baseKept && local.at("primary_id") != server.at("primary_id")) return true;
  Json b = _comparableLayout(baseline, common);
  bool localChanged = !_same(_comparableLayout(local, common), b);
  bool serverChanged = !_same(_comparableLayout(server, common), b);
  // Local may go ahead only if it alone changed the common part. If neither did, the sides still
  // differ: from [a, b], local [a, d, b] and server [a, b, d] both reduce to [a, b], and the place
  // of d is in dispute.
  return !(localChanged && !serverChanged);
}

void PhotoPresentationSync::_authorize() const { need(_authorized && _authorized(), kExpired); }

// The status calls do not follow symbolic links, so a link in place of the folder or the database
// is refused. A missing database is accepted because the open below creates it.
std::unique_ptr<SQLite::Database> PhotoPresentationSync::_openBaseline() const {
  fs::path folder = baselineFolder(_storage.root());
  std::error_code ec;
  auto type = fs::symlink_status(folder, ec).type();
  if (type == fs::file_type::not_found) {
    fs::create_directories(folder);
    type = fs::symlink_status(folder, ec).type();
  }
  need(type == fs::file_type::directory, "Invalid presentation recovery directory.");
  fs::path file = folder / "presentation.sqlite";
  auto fileType = fs::symlink_status(file, ec).type();
  need(fileType == fs::file_type::not_found || fileType == fs::file_type::regular,
       "Invalid presentation baseline database.");
  auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db->exec("PRAGMA synchronous=FULL");
  db->exec("CREATE TABLE IF NOT EXISTS presentation_baseline(group_id TEXT PRIMARY KEY, layout_json TEXT NOT NULL)");
  return db;
}

std::map<std::string, Json> PhotoPresentationSync::_baseline(SQLite::Database& db) {
  std::map<std::string, Json> out;
  SQLite::Statement query(db, "SELECT group_id, layout_json FROM presentation_baseline");
  while (query.executeStep()) {
    Json layout = parseJson(query.getColumn(1).getString(), "Invalid presentation baseline database.");
    // A row whose layout fails the server form cannot serve as a baseline.
    layout = HttpsTransport::_validatePresentationLayout(layout);
    out[query.getColumn(0).getString()] = std::move(layout);
  }
  return out;
}

// Call this only with a layout that both sides now hold. Recording anything else would make a
// later comparison blame the wrong side for a change. The row of the group is replaced whole.
void PhotoPresentationSync::_writeBaseline(SQLite::Database& db, const Json& serverLayout) {
  SQLite::Statement upsert(db,
                           "INSERT INTO presentation_baseline(group_id, layout_json) VALUES(?, ?) "
                           "ON CONFLICT(group_id) DO UPDATE SET layout_json=excluded.layout_json");
  upsert.bind(1, _key(serverLayout));
  upsert.bind(2, jsonText(serverLayout));
  upsert.exec();
  faultPoint("presentation.baseline.written");
}

// The name falls back to the plant id when the plant is not found or has no Latin name.
PresentationConflict PhotoPresentationSync::_conflict(const Json& layout) {
  PresentationConflict conflict{_key(layout), layout["plant_id"].get<std::string>(),
                                layout["category"].get<std::string>(), layout["plant_id"].get<std::string>()};
  if (auto plant = _storage.byId(conflict.plantId); plant && !plant->latin.empty()) conflict.name = plant->latin;
  return conflict;
}

std::map<std::string, Json> PhotoPresentationSync::localLayouts() {
  return _storage._operation([&] {
    // The groups are gathered first, in a scope of their own, so that this statement is finished
    // before the store queries the same database.
    std::vector<std::pair<std::string, std::string>> groups;
    {
      SQLite::Statement query(_storage.db(),
                              "SELECT DISTINCT plant_id, category FROM photos ORDER BY plant_id, category");
      while (query.executeStep()) groups.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getString());
    }
    std::map<std::string, Json> layouts;
    for (const auto& [plantId, category] : groups) {
      Presentations rows = PhotoPresentationStore(_storage.db()).presentation(plantId, category);
      if (rows.empty()) continue;
      std::stable_sort(rows.begin(), rows.end(),
                       [](const auto& a, const auto& b) { return a.display_order < b.display_order; });
      Json ordered = Json::array();
      std::optional<std::string> primary;
      int primaries = 0;
      for (const auto& row : rows) {
        ordered.push_back(row.photo_id);
        if (row.is_primary) {
          ++primaries;
          primary = row.photo_id;
        }
      }
      // Exactly one primary is required, which also makes the dereference below valid. One group
      // with none or two fails the whole call, not just that group.
      need(primaries == 1, "Invalid local primary photograph.");
      Json layout = {{"plant_id", plantId}, {"category", category}, {"ordered_ids", ordered}, {"primary_id", *primary}};
      // The key must be taken before the layout is moved from.
      std::string key = _key(layout);
      layouts[key] = std::move(layout);
    }
    return layouts;
  });
}

// Walks the server's groups, so a group known to only one side yields neither an item nor a
// conflict. Authorization is asked again after the fetch, before the baseline is opened or
// written.
PhotoPresentationSync::Review PhotoPresentationSync::review() {
  _authorize();
  auto local = localLayouts();
  auto server = _transport.fetchPhotoPresentation();
  _authorize();
  auto db = _openBaseline();
  auto baseline = _baseline(*db);

  Review result;
  for (const auto& s : server) {
    std::string key = _key(s);
    auto l = local.find(key);
    if (l == local.end()) continue;
    auto b = baseline.find(key);
    if (!_sameMembership(l->second, s)) {
      if (auto item = _afterPhotographs(b == baseline.end() ? nullptr : &b->second, l->second, s)) {
        if (item->is_null())
          result.conflicts.push_back(_conflict(s));
        else
          result.items.push_back(std::move(*item));
      }
      continue;
    }
    // Agreement is recorded even though nothing needs publishing; this is also how a group can get
    // its first baseline.
    if (_same(l->second, s)) {
      _writeBaseline(*db, s);
      continue;
    }
    if (b != baseline.end() && _layoutConflict(b->second, l->second, s)) {
      result.conflicts.push_back(_conflict(s));
      continue;
    }
    // The library still holds the baseline, so the difference came from the server and is left for
    // a download.
    if (b != baseline.end() && _same(b->second, l->second)) continue;
    // The item carries the revision and fingerprint it was reviewed against, which publishing
    // sends along as the expected server state.
    Json item = l->second;
    item["expected_revision"] = s["revision"];
    item["expected_fingerprint"] = s["fingerprint"];
    result.items.push_back(std::move(item));
  }
  return result;
}

// Handles groups whose photographs differ between the sides. No value means nothing to publish, a
// JSON null means a conflict, and an object is an item to approve. With baseline and server at [a,
// b, c] and local at [a, c, d], b was deleted here and d added, so an item results; a server that
// also lists an unknown e gives no value.
std::optional<Json> PhotoPresentationSync::_afterPhotographs(const Json* baseline, const Json& local,
                                                             const Json& server) {
  // Only a set that changed here: every photograph the server lists and the
  // library lacks must be one the accepted layout held, so one this library
  // deleted, not one another device added.
  const std::set<std::string> here = idSet(local);
  // Without a baseline the accepted set is empty, so only groups where the library holds
  // everything the server lists get past the loop.
  const std::set<std::string> accepted = baseline ? idSet(*baseline) : std::set<std::string>();
  for (const auto& id : idSet(server))
    if (!here.count(id) && !accepted.count(id)) return std::nullopt;
  if (baseline) {
    if (_same(*baseline, local)) return std::nullopt;
    // The server reordered what all three share since it was accepted.
    std::set<std::string> common;
    const std::set<std::string> there = idSet(server);
    for (const auto& id : accepted)
      if (here.count(id) && there.count(id)) common.insert(id);
    if (!_same(_comparableLayout(server, common), _comparableLayout(*baseline, common))) return Json(nullptr);
  }
  Json item = local;
  item["expected_revision"] = server["revision"];
  item["expected_fingerprint"] = server["fingerprint"];
  item["after_photographs"] = true;
  // The layout as reviewed is kept so that publishing can tell whether the server was reordered in
  // between.
  item["server_layout"] = Json{{"ordered_ids", server["ordered_ids"]}, {"primary_id", server["primary_id"]}};
  return item;
}

std::optional<Json> PhotoPresentationSync::_currentServerLayout(const Json& item) {
  const std::string key = _key(item);
  for (auto& s : _transport.fetchPhotoPresentation())
    if (_key(s) == key) return s;
  return std::nullopt;
}

// Items are handled one by one, so a failure partway leaves the earlier ones published with their
// baselines written. Skipped items are not counted, and the result may be smaller than the number
// of items.
int PhotoPresentationSync::publish(const std::vector<Json>& items) {
  _authorize();
  auto db = _openBaseline();
  int published = 0;
  for (const auto& approved : items) {
    need(_authorized && _authorized(), kExpired);
    // The library is read afresh for each item, because approval covers exactly the layout that
    // was shown; a changed or vanished group stops the run.
    auto local = localLayouts();
    auto l = local.find(_key(approved));
    need(l != local.end() && _same(l->second, approved), "Approved photograph layout changed.");
    Json item = approved;
    if (approved.value("after_photographs", false)) {
      // Reviewed before this library's photographs reached the server: the
      // layout goes on the server's layout as it stands now, which may not
      // list the new photographs yet. A layout still naming a photograph the
      // library deleted must wait for that deletion: the next publication.
      const std::optional<Json> now = _currentServerLayout(approved);
      if (!now) continue;
      const std::set<std::string> here = idSet(l->second);
      const std::set<std::string> there = idSet(*now);
      // Passes only if the library holds every photograph the server lists. With {a, c, d} here, a
      // server at {a, b, c} must still lose b, while one at {a, c} is fine although d is not there
      // yet.
      if (!std::includes(here.begin(), here.end(), there.begin(), there.end())) continue;
      // The server already holds this layout, so it counts as published without being sent.
      if (_same(*now, l->second)) {
        _writeBaseline(*db, *now);
        ++published;
        continue;
      }
      const Json& reviewed = approved.at("server_layout");
      // Only photographs in both server layouts are compared, so a finished deletion does not look
      // like a reorder. With primary a throughout, reviewed [a, b, c] and present [a, c] both
      // reduce to [a, c] and go on; present [c, a] is skipped.
      std::set<std::string> common;
      for (const auto& id : idSet(reviewed))
        if (there.count(id)) common.insert(id);
      // Changed on the server meanwhile: not published, its baseline stays.
      if (!_same(_comparableLayout(*now, common), _comparableLayout(reviewed, common))) continue;
      // The present revision and fingerprint replace the reviewed ones, and the request id below
      // is derived from them too.
      item = l->second;
      item["expected_revision"] = (*now)["revision"];
      item["expected_fingerprint"] = (*now)["fingerprint"];
    }
    const Json& primary = item.at("primary_id");
    Json acknowledged = _transport.publishPhotoPresentation(
        item.at("plant_id").get<std::string>(), item.at("category").get<std::string>(), requestId(item),
        item.at("expected_revision").get<int64_t>(), item.at("expected_fingerprint").get<std::string>(), idsOf(item),
        primary.is_string() ? std::optional<std::string>(primary.get<std::string>()) : std::nullopt);
    faultPoint("presentation.layout.published");
    // Written only after the server has acknowledged. If a cut falls in between, the next review
    // finds both sides equal and records the baseline then, provided neither has changed.
    _writeBaseline(*db, acknowledged);
    ++published;
  }
  return published;
}

// Applies server layouts only to groups holding the same photographs on both sides; others are
// passed over. Conflicts are returned and leave both the library and the baseline as they were.
PhotoPresentationSync::Download PhotoPresentationSync::download() {
  _authorize();
  auto server = _transport.fetchPhotoPresentation();
  auto local = localLayouts();
  _authorize();
  auto db = _openBaseline();
  auto baseline = _baseline(*db);

  Download result;
  for (const auto& s : server) {
    need(_authorized && _authorized(), kExpired);
    std::string key = _key(s);
    auto l = local.find(key);
    if (l == local.end() || !_sameMembership(l->second, s)) continue;
    if (_same(l->second, s)) {
      _writeBaseline(*db, s);
      continue;
    }
    auto b = baseline.find(key);
    // A local change is kept either way, but it is a conflict only if the server moved off the
    // baseline too; otherwise it simply awaits publishing. A group without a baseline goes on to
    // take the server's layout.
    if (b != baseline.end() && !_same(b->second, l->second)) {
      // A local change since the baseline is never overwritten.
      if (!_same(b->second, s)) result.conflicts.push_back(_conflict(s));
      continue;
    }
    const Json& primary = s["primary_id"];
    _storage._operation([&] {
      PhotoPresentationStore(_storage.db())
          .applySharedLayout(
              s["plant_id"].get<std::string>(), s["category"].get<std::string>(), idsOf(s),
              primary.is_string() ? std::optional<std::string>(primary.get<std::string>()) : std::nullopt);
    });
    faultPoint("presentation.layout.applied");
    // The baseline follows the library. In the opposite order, a cut in between would make the old
    // local layout look like a fresh local change against the new baseline.
    _writeBaseline(*db, s);
    ++result.applied;
  }
  return result;
}

}  // namespace hvl
