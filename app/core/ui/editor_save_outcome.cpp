/*
 * Runs one save in two stages: the entry first, then its photographs, with the result gathered in
 * an outcome the caller can show.
 */
#include "app/core/ui/editor_save_outcome.h"

#include <exception>

#include "app/base/errors.h"
#include "app/core/storage.h"
#include "app/platform/fs.h"
#include "app/ui/failure_text.h"

namespace hvl {

EditorSaveOutcome runEditorSave(PlantStorage& storage, const EditorSaveRequest& request) {
  Plant entry = request.plant;
  // This stays outside the try blocks so that a failure here reaches the caller. The photographs
  // below are added to this same local copy.
  storage.save(entry, request.event);
  EditorSaveOutcome outcome;
  try {
    outcome.saved = entry;
    for (const ResearchPhoto& photo : request.photos) {
      try {
        const std::string bytes = platform::readFile(photo.file);
        storage.addPhoto(entry, photo.category, bytes, photo.extension, photo.author, photo.pageUrl);
        // Reached only after addPhoto() returned, so a photograph lands in either attached or
        // failures.
        outcome.attached.push_back(photo);
      } catch (...) {
        outcome.failures.push_back(photo.category + ": " + ui::userMessage(std::current_exception()));
      }
    }
  } catch (...) {
    // Nothing here may pretend the entry was not saved.
    outcome.saved = entry;
    outcome.failures.push_back(ui::userMessage(std::current_exception()));
  }
  return outcome;
}

}  // namespace hvl
