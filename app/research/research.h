#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/time.h"
#include "app/core/plant.h"

namespace hvl {

// The result of one call to the Responses API.
struct ResearchPayload {
  Json data = Json::object();        // the structured output, an object matching the schema
  std::vector<std::string> sources;  // cited https addresses, each once, first-seen order
};

// A whole percent (0..100) and a stage text.
using ResearchProgress = std::function<void(int percent, const std::string& stage)>;

// Where a call goes and what measures its deadline. The defaults are the
// edition's API origin and the process's clock; tests give a clock they move.
struct ResearchEndpoint {
  std::string origin;            // empty: the edition's API origin
  const Clock* clock = nullptr;  // none: the system clock
  Micros deadline = 240 * kMicrosPerSecond;
};

// Researches a name through the Responses API with web search limited to
// fixed lists of sites, and returns a new, unsaved entry. Stateless; every
// call is synchronous and blocks until its answer, its failure or its
// deadline. Nothing is written anywhere.
class NewPlantResearch {
 public:
  static constexpr const char* kModel = "gpt-5.5";
  static constexpr const char* kResponsesPath = "/v1/responses";
  static constexpr int kMaxOutputTokens = 16000;

  // A plant in one pass over the toolbox site, and a second pass over the
  // supplemental authorities for the rows the first left blank. Progress
  // 8, 55, (58,) 78. ArgumentError "API key is required." for a blank key;
  // FormatError "Taxon could not be verified. No plant was created." when
  // pass 1 did not verify the taxon and no pass named the Latin name.
  static Plant research(const std::string& apiKey, const std::string& deviceId, const std::string& latin,
                        const std::string& model, const std::string& entryId, const ResearchProgress& onProgress = {},
                        const ResearchEndpoint& endpoint = {});

  // A "Disease", "Insect" or "Weed" in one pass over the extension and
  // government sites; ArgumentError "Unknown non-plant entry type: <kind>"
  // for any other kind. No progress, no verification gate.
  static Plant researchOther(const std::string& apiKey, const std::string& deviceId, const std::string& kind,
                             const std::string& model, const std::string& name, const std::string& entryId,
                             const ResearchEndpoint& endpoint = {});

  // One request. HttpException "Research API returned HTTP <n>." (with the
  // endpoint address) for a status other than 200; FormatError "Research
  // response was incomplete." unless the status field is "completed";
  // FormatError "Research API did not return structured plant data." when
  // there is no output text. Transport and decoding failures pass unchanged.
  static ResearchPayload _call(const std::string& apiKey, const std::string& model, const std::string& input,
                               const std::vector<std::string>& allowedSites, const std::vector<std::string>& fieldKeys,
                               bool includeTraits = false, const ResearchEndpoint& endpoint = {});

  // The strict schema sent with each request.
  static Json outputSchema(const std::vector<std::string>& fieldKeys, bool includeTraits);
  // The whole request body, keys in the order the API is sent them.
  static Json requestBody(const std::string& model, const std::string& input,
                          const std::vector<std::string>& allowedSites, const std::vector<std::string>& fieldKeys,
                          bool includeTraits);

  // A researched value without Markdown links, bare addresses and bracketed
  // citation numbers, trimmed.
  static std::string cleanValue(const std::string& value);

  // The allowed-site lists, in order.
  static const std::vector<std::string>& toolboxSites();
  static const std::vector<std::string>& supplementalSites();
  static const std::vector<std::string>& extensionSites();
};

}  // namespace hvl
