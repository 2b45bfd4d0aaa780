#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/publication/photo_presentation_sync.h"
#include "app/sync/library_sync_record.h"

namespace hvl {

class PlantStorage;
class RevisionSyncReadOnly;
class NasLibrary;

// Everything the panel's publication lists for approval, read off the UI
// thread, with the values the publication later proves unchanged.
struct PanelPublicationReview {
  std::shared_ptr<const LibraryInspection> inspection;
  // Changed entries: their ids and, in the same order, the Latin name (or the
  // id when the entry is gone) as publishTestPlants rebuilds the list.
  std::vector<std::string> changedIds;
  Json changedEntries = Json::array();
  std::vector<PhotoMapping> newPhotos;
  Json mutations = Json::array();
  std::vector<Json> layouts;
  std::vector<PresentationConflict> conflicts;
  std::string mutationFingerprint;
  // The layout sync the approved layouts are published through.
  std::shared_ptr<PhotoPresentationSync> layoutSync;

  std::vector<std::string> newPhotoLines;
  std::vector<std::string> mutationLines;
  std::vector<std::string> layoutLines;

  // Nothing that could be published (conflicting layouts are never published).
  bool empty() const;
  std::string title() const;
  // The explanation, then every listed line, paragraphs apart.
  std::string body() const;
  std::set<std::string> newPhotoIds() const;
};

// The inspection's changed entries without the tombstones the server never
// had: deleting an entry that was never published changes nothing there.
std::vector<std::string> publishableChangedIds(PlantStorage& storage, const LibraryInspection& inspection);

// Inspects the library and gathers the changed entries, new photographs,
// photograph mutations and changed layouts, in that order of work. Long:
// hashes every photograph and asks the NAS for its layouts.
PanelPublicationReview reviewPanelPublication(NasLibrary& nas, const RevisionSyncReadOnly& client,
                                              const std::function<bool()>& authorized);

}  // namespace hvl
