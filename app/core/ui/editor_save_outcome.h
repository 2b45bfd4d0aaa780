#pragma once

#include <string>
#include <vector>

#include "app/core/plant.h"
#include "app/research/research_photo.h"

namespace hvl {

class PlantStorage;

// What one save of the plant editor writes, taken when the save starts.
struct EditorSaveRequest {
  Plant plant;
  std::vector<ResearchPhoto> photos;
  std::string event;  // "create" or "edit"
};

// What became of a save whose entry was written.
struct EditorSaveOutcome {
  Plant saved;                          // as stored: stamped with time and device
  std::vector<ResearchPhoto> attached;  // in request order
  std::vector<std::string> failures;    // category + ": " + the failure's text
};

// Writes the entry, then attaches the photographs one by one; a photograph that
// fails is collected and the rest go on. Throws only when the entry itself was
// not saved; once it was, every later failure is part of the outcome.
// Runs on a worker thread.
EditorSaveOutcome runEditorSave(PlantStorage& storage, const EditorSaveRequest& request);

}  // namespace hvl
