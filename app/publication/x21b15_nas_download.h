#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/base/json.h"

namespace hvl {

class PlantStorage;

// The download, apply and publish object of the persistent library, made once
// per process by openPersistent. It owns the opened store.
class X21B15NasDownload {
 public:
  // Opens the persistent library of the admitted workspace: takes the
  // workspace lock for the life of the process, refuses traces it cannot
  // recover yet, opens the store and seeds the sync state of a new library.
  // On failure everything it took is released again.
  static std::unique_ptr<X21B15NasDownload> openPersistent();
  // Whether this process holds the workspace lock.
  static bool workspaceLockHeld();
  // Releases the workspace lock (tests only; the program keeps it until exit).
  static void releaseWorkspaceLockForTesting();

  explicit X21B15NasDownload(std::unique_ptr<PlantStorage> storage);
  ~X21B15NasDownload();

  PlantStorage& storage() const { return *_storage; }

  // {"plants":[],"photos":[]} until a server snapshot is accepted.
  Json acceptedSnapshot;
  // A publication of an earlier run awaiting its receipts check; none here.
  std::optional<Json> receiptedPublication;
  // The prepared candidate of a download, none until prepared.
  std::optional<Json> stagedCandidate;
  int64_t cursor = 0;
  std::atomic<bool> busy{false};
  std::atomic<bool> blocked{false};

 private:
  std::unique_ptr<PlantStorage> _storage;
};

}  // namespace hvl
