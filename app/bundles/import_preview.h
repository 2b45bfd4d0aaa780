#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bundles/zip_reader.h"
#include "app/core/insertion_map.h"
#include "app/core/photo_presentation.h"
#include "app/core/plant.h"

namespace hvl {

// One compared value of a changed entry: the local and the incoming text.
struct FieldDifference {
  std::string label;
  std::string existing;
  std::string incoming;
  bool operator==(const FieldDifference&) const = default;
};

// An incoming entry that differs from its local counterpart; `id` is the
// incoming entry's id, the key the review returns when the shared version wins.
struct PlantChange {
  std::string id;
  std::string latin;
  std::vector<FieldDifference> differences;  // never empty
};

// Everything an inspected bundle holds and how it compares with the library.
// Made once and never changed; it keeps the bundle open until the import ends.
struct ImportPreview {
  std::vector<Plant> plants;
  std::vector<Photo> photos;
  // The bundle, and "photos/<file name>" -> the photograph's entry in it,
  // each inflated and checked whole at inspection.
  std::shared_ptr<const ZipReader> archive;
  std::map<std::string, ZipReader::Entry> photoEntries;
  std::vector<Plant> newPlants;
  std::vector<PlantChange> changes;
  int newCount = 0;
  // Incoming id -> the different local entry it was matched with by name key.
  InsertionMap<std::string> duplicates;
  // Schema 2: the validated presentation records, by photo id.
  std::optional<Presentations> presentation;
};

using PhotoById = std::map<std::string, Photo>;

// The rows that set `incoming` apart from `local`, in review order.
std::vector<FieldDifference> describeChanges(const Plant& local, const Plant& incoming, const PhotoById& localPhotos,
                                             const PhotoById& incomingPhotos);

}  // namespace hvl
