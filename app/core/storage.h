#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/time.h"
#include "app/core/photo_presentation.h"
#include "app/core/plant.h"
#include "app/platform/file_identity.h"

namespace SQLite {
class Database;
}

namespace hvl {

// The store of one plant library: plants.sqlite and photos/ in one library
// folder. Thread-safe: one guarded operation holds the store's recursive lock
// for its whole body, so statements and transactions of two threads never
// interleave. Flags and the operation counter change only under the state lock,
// which is never held while waiting for the operation lock; so reservation,
// close and maintenance answer at once, even while another thread's operation
// runs.
class PlantStorage {
 public:
  static constexpr int kSchemaVersion = 3;
  static constexpr size_t kMaxPhotoBytes = 26214400;
  // The creation statements of a new database, in order.
  static const std::vector<std::string>& schemaStatements();

  explicit PlantStorage(const Clock& clock = systemClock());
  ~PlantStorage();
  PlantStorage(const PlantStorage&) = delete;
  PlantStorage& operator=(const PlantStorage&) = delete;

  void open(const std::filesystem::path& root);

  // Runs one library operation under the access guard; fails at once with
  // "Library access is currently unavailable." while suspended, closed or
  // without an open handle. Operations nest, each counting once.
  template <class Body>
  decltype(auto) _operation(Body&& body) {
    OperationScope scope(*this);
    return std::forward<Body>(body)();
  }

  // The open database, for use inside _operation.
  SQLite::Database& db();
  bool databaseOpen() const;

  // Consulted before every write of entries, photographs, settings and audit
  // rows (after open); it throws to refuse the write. Installed by the owner
  // of the library (the persistent library object); none by default.
  void setWriteGate(std::function<void()> gate);
  void requireWritable() const;

  std::optional<std::string> setting(const std::string& key);
  void putSetting(const std::string& key, const std::string& value);

  bool reserveApplicationUpdate();
  void cancelApplicationUpdateReservation();
  void closeForApplicationUpdate();
  void close();
  void beginDisposableMaintenance();
  // The identity and change counter the library database had when a check
  // covering the reopen's (integrity and foreign keys) passed in this run:
  // while the file keeps them, the reopen takes that check for its own.
  struct CheckedDatabase {
    platform::FileIdentity identity;
    uint32_t changeCounter = 0;
  };
  void reopenDisposableMaintenance(const std::optional<CheckedDatabase>& checked = std::nullopt);

  void _checkRecovery() const;
  void _requireDisposableMaintenanceRoot() const;
  static void _configure(SQLite::Database& database);

  // Set once by open; StateError before that.
  const std::filesystem::path& root() const;
  const std::filesystem::path& photoDir() const;
  const std::string& deviceId() const;

  // State flags, read by the update and generation code.
  bool isReady() const;
  bool isOpening() const;
  bool isSuspended() const;
  bool isUpdateReserved() const;
  bool isClosed() const;
  int activeOperations() const;

  // Entries and photographs.
  std::vector<Plant> allPlants(bool includeDeleted = false);
  std::optional<Plant> byId(const std::string& id);
  std::vector<Photo> photos(const std::string& plantId);
  std::vector<Photo> everyPhoto();
  bool latinExists(const std::string& latin, const std::optional<std::string>& exceptId = std::nullopt,
                   const std::string& kind = "Plant");
  Presentations readPhotoPresentation(const std::vector<Photo>& photos);

  void save(Plant& plant, const std::string& event);
  void erase(Plant& plant);
  Photo addPhoto(const Plant& plant, const std::string& category, std::string_view bytes, const std::string& extension,
                 const std::string& credit, const std::string& source = "");
  Photo deletePhoto(const std::string& plantId, const std::string& category, const std::string& photoId);
  Presentations reorderPhotos(const std::string& plantId, const std::string& category,
                              const std::vector<std::string>& orderedIds);
  Presentations setPrimaryPhoto(const std::string& plantId, const std::string& category, const std::string& photoId);

  // Not guarded; does not check that the file exists.
  std::filesystem::path photoFile(const Photo& photo) const;

 private:
  class OperationScope {
   public:
    explicit OperationScope(PlantStorage& store);
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

   private:
    PlantStorage& _store;
  };

  std::unique_ptr<SQLite::Database> openDatabase(bool allowCreate) const;
  void requireOpened() const;
  void writeAudit(const std::string& plantId, const std::string& event, int64_t at, const std::string& details);

  const Clock& _clock;
  // Serialises operation bodies (taken after the state lock is released).
  std::recursive_mutex _operationLock;
  // Guards the flags, counter and handle; never held while taking _operationLock.
  mutable std::recursive_mutex _stateLock;

  std::unique_ptr<SQLite::Database> _database;
  bool _ready = false;
  bool _opening = false;
  bool _suspended = false;
  bool _updateReserved = false;
  bool _closed = false;
  int _activeOperations = 0;
  std::optional<std::filesystem::path> _root;
  std::optional<std::filesystem::path> _photoDir;
  std::optional<std::string> _deviceId;
  std::function<void()> _writeGate;
};

}  // namespace hvl
