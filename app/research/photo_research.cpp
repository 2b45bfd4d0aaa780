#include "app/research/photo_research.h"

#include "app/base/errors.h"
#include "edition_constants.h"

namespace hvl {

const PhotoSourceHosts& PhotoSourceHosts::edition() {
  static const PhotoSourceHosts hosts{
      std::string(edition::photoToolboxHost),    std::string(edition::photoNcsuDomain),
      std::string(edition::photoCommonsHost),    std::string(edition::photoCommonsUploadHost),
      std::string(edition::photoInatApiHost),    std::string(edition::photoInatWebHost),
      std::string(edition::photoInatStaticHost), std::string(edition::photoInatOpenDataHost)};
  return hosts;
}

PhotoResearchResult PhotoResearch::collect(const std::string&, const std::vector<std::string>&,
                                           const std::filesystem::path&, const PhotoCollectOptions&) {
  throw StateError("Photo research is not available yet.");
}

}  // namespace hvl
