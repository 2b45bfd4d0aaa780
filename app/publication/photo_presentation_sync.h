#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/sync/https_transport.h"

namespace SQLite {
class Database;
}

namespace hvl {

class PlantStorage;
class RevisionSyncReadOnly;

// A layout that changed on both sides since its accepted baseline: it is
// listed, its baseline stays, and the operation goes on with the next one.
struct PresentationConflict {
  std::string key;  // entry id "|" category
  std::string plantId;
  std::string category;
  std::string name;  // the entry's Latin name, or its id when it has none
  bool operator==(const PresentationConflict&) const = default;
};

// Photo order and primary photographs shared with the NAS. Each server layout
// is compared three ways with the local layout and the last server layout
// accepted for its key, kept in presentation.sqlite beside the library.
class PhotoPresentationSync {
 public:
  struct Review {
    // Approval items, in the server's order. An item marked after_photographs
    // waits for the photographs of the same publication.
    std::vector<Json> items;
    std::vector<PresentationConflict> conflicts;
  };
  struct Download {
    int applied = 0;
    std::vector<PresentationConflict> conflicts;
  };

  PhotoPresentationSync(PlantStorage& storage, HttpsTransport transport, std::function<bool()> authorized);

  // The sync for the signed-in session of `client` on the approved sync
  // origin; "Shared TEST NAS presentation unavailable." otherwise.
  static std::unique_ptr<PhotoPresentationSync> shared(PlantStorage& storage, const RevisionSyncReadOnly& client,
                                                       std::function<bool()> authorized, TransportLimits limits = {});

  std::map<std::string, Json> localLayouts();
  Review review();
  // The items exactly as review returned them; the number published.
  int publish(const std::vector<Json>& items);
  Download download();

  // Lines of the publication dialog and of the download result.
  static std::string conflictNotice(const PresentationConflict& conflict);
  static std::string keptConflictsSuffix(size_t count);

  // Same for a repeated publication of the same approval item.
  static std::string requestId(const Json& item);
  // The folder beside the library root that holds the baseline database.
  static std::filesystem::path baselineFolder(const std::filesystem::path& libraryRoot);

  static std::string _key(const Json& layout);
  static bool _same(const Json& a, const Json& b);
  static bool _sameMembership(const Json& a, const Json& b);
  static Json _comparableLayout(const Json& layout, const std::set<std::string>& common);
  static bool _layoutConflict(const Json& baseline, const Json& local, const Json& server);

 private:
  // A local layout whose photo set differs from the server's because of this
  // library's own additions or deletions: an approval item published after
  // the photographs (none when the difference is not ours or nothing changed
  // here; null when the server reordered the shared photographs meanwhile).
  static std::optional<Json> _afterPhotographs(const Json* baseline, const Json& local, const Json& server);
  std::optional<Json> _currentServerLayout(const Json& item);
  void _authorize() const;
  std::unique_ptr<SQLite::Database> _openBaseline() const;
  static std::map<std::string, Json> _baseline(SQLite::Database& db);
  static void _writeBaseline(SQLite::Database& db, const Json& serverLayout);
  PresentationConflict _conflict(const Json& layout);

  PlantStorage& _storage;
  HttpsTransport _transport;
  std::function<bool()> _authorized;
};

}  // namespace hvl
