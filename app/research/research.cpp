#include "app/research/research.h"

#include "app/base/errors.h"

namespace hvl {

Plant NewPlantResearch::research(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, const ResearchProgress&, const ResearchEndpoint&) {
  throw StateError("Research is not available yet.");
}

Plant NewPlantResearch::researchOther(const std::string&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&, const ResearchEndpoint&) {
  throw StateError("Research is not available yet.");
}

ResearchPayload NewPlantResearch::_call(const std::string&, const std::string&, const std::string&,
                                        const std::vector<std::string>&, const std::vector<std::string>&, bool,
                                        const ResearchEndpoint&) {
  throw StateError("Research is not available yet.");
}

Json NewPlantResearch::outputSchema(const std::vector<std::string>&, bool) { return Json::object(); }

Json NewPlantResearch::requestBody(const std::string&, const std::string&, const std::vector<std::string>&,
                                   const std::vector<std::string>&, bool) {
  return Json::object();
}

std::string NewPlantResearch::cleanValue(const std::string& value) { return value; }

const std::vector<std::string>& NewPlantResearch::toolboxSites() {
  static const std::vector<std::string> sites;
  return sites;
}
const std::vector<std::string>& NewPlantResearch::supplementalSites() { return toolboxSites(); }
const std::vector<std::string>& NewPlantResearch::extensionSites() { return toolboxSites(); }

}  // namespace hvl
