#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "tests/peers/nas_standin.h"

namespace hvl::peers {

struct ResponsesConfig {
  // The host it answers for; empty: the edition's API host.
  std::string host;
  // The one bearer token accepted; empty, or in demo mode: any token that is
  // not blank.
  std::string apiKey = "sk-test-hortavel-research-0001";
  // Answers every request with plausible, clearly fictitious data made from
  // the request itself, instead of the scripted answers.
  bool demo = false;
};

// One scripted answer of the API.
struct ScriptedAnswer {
  int httpStatus = 200;
  std::string status = "completed";
  // Each text becomes one output_text part of the message; none: the message
  // carries no text part.
  std::vector<std::string> texts;
  // Cited by the web search call's action and by the text's annotations.
  std::vector<std::string> searchSources;
  std::vector<std::string> annotations;
  // Sent as the whole body instead of an answer built from the above.
  std::optional<std::string> rawBody;

  // A completed answer whose one text part is `output` as JSON.
  static ScriptedAnswer structured(const Json& output, std::vector<std::string> searchSources = {},
                                   std::vector<std::string> annotations = {});
};

// The Responses API as the research client meets it, on a NasStandin server:
// POST /v1/responses for its host. It checks each request as the API's strict
// structured-output mode would (headers, body keys and their order, tools,
// schema) and refuses a faulty one with 400, recording why; then it answers
// the next scripted answer, or in demo mode a made-up one.
class ResponsesService {
 public:
  static constexpr const char* kPath = "/v1/responses";

  ResponsesService(NasStandin& server, ResponsesConfig config = {});

  const std::string& host() const { return _config.host; }
  const std::string& apiKey() const { return _config.apiKey; }

  // Queued; each accepted request takes the next. With none left (and not in
  // demo mode) a request gets 500 and is recorded as a problem.
  void script(ScriptedAnswer answer);
  // Why requests were refused, in order; empty when every request was sound.
  std::vector<std::string> problems() const;
  // The bodies of the requests that passed the checks, in order.
  std::vector<Json> accepted() const;

  // What is wrong with a request body (empty: nothing).
  static std::vector<std::string> checkBody(const std::string& body);
  // The demo mode's structured output for a checked request body.
  static Json demoOutput(const Json& body);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  static std::string answerBody(const ScriptedAnswer& answer);

  ResponsesConfig _config;
  mutable std::mutex _mutex;
  std::deque<ScriptedAnswer> _script;
  std::vector<std::string> _problems;
  std::vector<Json> _accepted;
  int _served = 0;
};

}  // namespace hvl::peers
