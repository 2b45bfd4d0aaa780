#pragma once

#include <string>

#include "app/bundles/zip_import_workflow.h"
#include "app/sync/generation_swap.h"

namespace hvl {

class PlantStorage;

// Binds a prepared large-library import into one digest and activates its
// merged copy as the live library, with the server evidence the library holds
// compared before and after: a local import never changes what the server
// acknowledged.
class ImportActivation {
 public:
  // SHA-256 of the import binding: format, the manifest, the three generation
  // fingerprints, the sorted approved ids and every incoming photograph.
  static std::string disposableImportBinding(const PreparedImport& prepared);

  static SwapRecoveryResult activateDisposablePreparedImport(PlantStorage& storage, const std::string& bindingSha256,
                                                             const std::string& candidateFingerprint,
                                                             const std::string& sourceFingerprint,
                                                             const PreparedImport& prepared);
};

}  // namespace hvl
