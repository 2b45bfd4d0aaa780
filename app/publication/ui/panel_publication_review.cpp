/*
 * Gathers what a publication would send and words it for approval. One inspection of the library
 * feeds the changed entries, new photographs, mutations and their fingerprint, while the layouts
 * come from a sync object that stays in the review. The display lines are built from those lists
 * with names looked up through a shared cache; title, body and empty then only read the filled
 * struct and touch neither storage nor network.
 */
#include "app/publication/ui/panel_publication_review.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/storage.h"
#include "app/publication/nas_library.h"
#include "app/publication/shared_presentation.h"

namespace hvl {

namespace {

constexpr const char* kExplanation =
    "This writes the listed plant changes to the isolated TEST NAS. Photograph additions, deletions and replacements "
    "are listed individually. Unlisted photographs must be preserved.";

// Latin names by entry id, read once per id.
class EntryNames {
 public:
  explicit EntryNames(PlantStorage& storage) : _storage(storage) {}

  // The entry's Latin name, or the id when there is no such entry.
  const std::string& of(const std::string& id) {
    auto found = _names.find(id);
    if (found != _names.end()) return found->second;
    std::optional<Plant> entry = _storage.byId(id);
    // A missing entry is remembered under its own id, so it is not looked up twice. A std::map
    // never moves its elements, so references handed out earlier stay valid as names are added.
    return _names.emplace(id, entry ? entry->latin : id).first->second;
  }

 private:
  PlantStorage& _storage;
  std::map<std::string, std::string> _names;
};

std::string textOf(const Json& object, const char* key) {
  // A missing key or a value that is no string gives empty text, so an incomplete record leaves a
  // gap in its line instead of throwing.
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

bool PanelPublicationReview::empty() const {
  return changedEntries.empty() && newPhotos.empty() && mutations.empty() && layouts.empty();
}

std::string PanelPublicationReview::title() const {
  // Layouts are not counted here: 2 entries and 3 layouts read as 2, 0 and 0, and the layouts
  // appear only in the body.
  return "Publish " + std::to_string(changedEntries.size()) + " plant record(s), " + std::to_string(newPhotos.size()) +
         " new photo(s), and " + std::to_string(mutations.size()) + " photo mutation(s) to TEST NAS?";
}

std::string PanelPublicationReview::body() const {
  std::string text = kExplanation;
  auto add = [&text](const std::string& line) { text += "\n\n" + line; };
  // Each item must be a JSON string, since get throws on any other type.
  for (const auto& name : changedEntries) add(name.get<std::string>());
  for (const auto& line : newPhotoLines) add(line);
  for (const auto& line : mutationLines) add(line);
  for (const auto& line : layoutLines) add(line);
  for (const auto& conflict : conflicts) add(PhotoPresentationSync::conflictNotice(conflict));
  return text;
}

std::set<std::string> PanelPublicationReview::newPhotoIds() const {
  std::set<std::string> ids;
  for (const auto& photo : newPhotos) ids.insert(photo.id);
  return ids;
}

std::vector<std::string> publishableChangedIds(PlantStorage& storage, const LibraryInspection& inspection) {
  return storage._operation([&] {
    // Finds a row only for an entry that is marked deleted and has no server revision. A deleted
    // entry with a revision gives no row and stays in the list, so its deletion can be published;
    // so does an id with no row in plants.
    SQLite::Statement tombstone(storage.db(),
                                "SELECT 1 FROM plants WHERE id=? AND deleted=1 AND NOT EXISTS "
                                "(SELECT 1 FROM x13_server_revisions WHERE plant_id=plants.id)");
    std::vector<std::string> ids;
    for (const auto& id : inspection.changedPlantIds()) {
      // SQLite refuses to bind a statement that has been stepped and not reset, so the reset comes
      // first in each round; on the first it changes nothing.
      tombstone.reset();
      tombstone.bind(1, id);
      if (!tombstone.executeStep()) ids.push_back(id);
    }
    return ids;
  });
}

PanelPublicationReview reviewPanelPublication(NasLibrary& nas, const RevisionSyncReadOnly& client,
                                              const std::function<bool()>& authorized) {
  PlantStorage& storage = nas.storage();
  PanelPublicationReview review;
  review.inspection =
      std::make_shared<const LibraryInspection>(LibrarySyncRecord::inspectDisposableSyncLibrary(storage));
  const LibraryInspection& inspection = *review.inspection;
  EntryNames names(storage);

  review.changedIds = publishableChangedIds(storage, inspection);
  // Exactly the list the publication rebuilds and compares.
  review.changedEntries = nas.changedEntryList(inspection);
  review.newPhotos = nas.newPhotographs(inspection);
  review.mutations = nas.reviewPhotoMutations(inspection);

  // The unique_ptr becomes shared here, so the review can be copied and the sync lives as long as
  // the last copy.
  review.layoutSync = sharedPresentation(nas, client, authorized);
  PhotoPresentationSync::Review layouts = review.layoutSync->review();
  review.layouts = std::move(layouts.items);
  review.conflicts = std::move(layouts.conflicts);
  for (const auto& layout : review.layouts)
    review.layoutLines.push_back("Photograph ordering and primary selection: " + names.of(textOf(layout, "plant_id")) +
                                 " (" + textOf(layout, "category") + ")");

  review.mutationFingerprint = nas.photoMutationReviewFingerprint(inspection);
  for (const auto& mutation : review.mutations) {
    // Any operation other than delete, a missing one included, is worded as a replacement, so a
    // new kind of mutation needs its own wording here.
    const std::string operation = textOf(mutation, "operation") == "delete" ? "Delete photo" : "Replace photo";
    review.mutationLines.push_back(operation + ": " + names.of(textOf(mutation, "plant_id")) + " (" +
                                   textOf(mutation, "category") + ")\nPhoto ID: " + textOf(mutation, "photo_id"));
  }
  for (const auto& photo : review.newPhotos)
    review.newPhotoLines.push_back("New photo: " + names.of(photo.plantId) + " (" + photo.category + ")");
  return review;
}

}  // namespace hvl
