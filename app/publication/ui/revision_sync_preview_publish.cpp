#include "app/publication/ui/revision_sync_preview.h"

namespace hvl {

void RevisionSyncPreview::publishTestNasPlants() {}

}  // namespace hvl
