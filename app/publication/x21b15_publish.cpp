#include "app/base/errors.h"
#include "app/publication/x21b15_nas_download.h"

namespace hvl {

std::string X21B15NasDownload::publishTestPlants(const std::string&, const std::set<std::string>&, const Json&,
                                                 const Progress&, RevisionSyncReadOnly&, const Authorized&) {
  throw StateError("Authenticated TEST NAS publication unavailable");
}

std::vector<X13PhotoMapping> X21B15NasDownload::newPhotographs(const X13LibraryInspection&) const { return {}; }

}  // namespace hvl
