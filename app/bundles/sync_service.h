#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/time.h"
#include "app/bundles/import_preview.h"

namespace hvl {

class PlantStorage;

// What a long bundle step reports: a whole percent and a stage text.
using BundleProgress = std::function<void(int percent, const std::string& stage)>;

// The bundle service of one open library: export, inspection and apply of
// library bundles. Holds only the store, which belongs to the home screen;
// callers make a new service for every operation.
class SyncService {
 public:
  explicit SyncService(PlantStorage& storage, const Clock& clock = systemClock());

  // Writes the whole library as a bundle to `target`: entry by entry into
  // `target` + ".partial", flushed, then renamed over `target` (whose
  // replacement the save dialog confirmed). A failure removes the partial file
  // and leaves `target` as it was.
  void exportBundle(const std::filesystem::path& target, const BundleProgress& progress = {});
  // The bundle of the library as it is now, written and flushed into the
  // annex's backups/ as "before-import-<micros>.talvin.zip", never over an
  // existing file. Returns its path.
  std::filesystem::path writePreImportBackup(const BundleProgress& progress = {});

  // The bytes of a chosen bundle file; "Bundle exceeds 300 MB." before
  // anything is read when the file is larger.
  static std::string readBundleFile(const std::filesystem::path& path);
  // The chosen bundle file, open, with the same refusals; its entries are
  // read from the file as they are needed.
  static std::shared_ptr<const ZipReader> openBundleFile(const std::filesystem::path& path);

  // Checks a bundle and compares it with the library; writes nothing. The
  // preview keeps the bundle to read the photographs from when they are
  // staged.
  ImportPreview inspect(std::shared_ptr<const ZipReader> bundle);
  ImportPreview inspect(std::string_view bytes);
  // Writes the new entries and the approved changes (ids of PlantChange, in
  // review order) in one transaction after staging their photographs.
  // Returns the number of incoming entries written.
  int apply(const ImportPreview& preview, const std::vector<std::string>& approved);

  // The library's presentation of `photos`, completed to one record each.
  Presentations _presentationSnapshot(const Photos& photos);

 private:
  void writeBundle(const std::filesystem::path& partial, const BundleProgress& progress);

  PlantStorage& _storage;
  const Clock& _clock;
};

}  // namespace hvl
