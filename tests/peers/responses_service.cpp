#include "tests/peers/responses_service.h"

#include <set>

#include "app/base/errors.h"
#include "edition_constants.h"

namespace hvl::peers {

namespace {

// Cuts the scheme off the front, then ends the host at the first colon or slash, so that a port or
// path is left out. With neither present, substr() runs to the end of the text.
std::string editionHost() {
  std::string_view origin = edition::openAiOrigin;
  origin.remove_prefix(std::min(origin.find("://") + 3, origin.size()));
  return std::string(origin.substr(0, origin.find_first_of(":/")));
}

std::string errorBody(const std::string& message, const std::string& type, const std::string& code) {
  Json error = Json::object();
  error["message"] = message;
  error["type"] = type;
  error["param"] = nullptr;
  error["code"] = code;
  return jsonText(Json{{"error", error}});
}

// Collects what is wrong, each with the place it was found.
class Checker {
 public:
  // Kept in the order found: handle() puts the first entry in its 400 reply and records them all.
  std::vector<std::string> problems;

  void fail(const std::string& where, const std::string& what) { problems.push_back(where + ": " + what); }

  // An object whose keys are exactly these, in this order.
  bool keys(const Json& value, const std::string& where, const std::vector<std::string>& expected) {
    // A false result tells the caller not to look inside the value, because the lookups that
    // follow a successful call rely on the keys being there.
    if (!value.is_object()) {
      fail(where, "not an object");
      return false;
    }
    std::vector<std::string> got;
    for (auto it = value.begin(); it != value.end(); ++it) got.push_back(it.key());
    // Comparing whole vectors catches a missing, extra or misplaced key at once: a, c, b against
    // a, b, c fails although the same keys are present.
    if (got != expected) {
      fail(where, "keys " + jsonText(Json(got)) + ", expected " + jsonText(Json(expected)));
      return false;
    }
    return true;
  }

  void equal(const Json& value, const Json& expected, const std::string& where) {
    // By text, so 16000.0 is not 16000 and 1 is not true.
    if (jsonText(value) != jsonText(expected)) fail(where, jsonText(value) + ", expected " + jsonText(expected));
  }

  void nonBlankText(const Json& value, const std::string& where) {
    // The type is tested first, so get() is not reached for a number or null.
    if (!value.is_string() || value.get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos)
      fail(where, "not a non-blank string");
  }

  // Strict mode: every object schema lists all its properties as required,
  // in order, and allows nothing else.
  bool strictObject(const Json& schema, const std::string& where) {
    // Only a wrong key list or unusable properties give false. A wrong type, required list or
    // additionalProperties is recorded, but the result stays true so that the caller still checks
    // the nested schemas.
    if (!keys(schema, where, {"type", "properties", "required", "additionalProperties"})) return false;
    equal(schema["type"], "object", where + ".type");
    equal(schema["additionalProperties"], false, where + ".additionalProperties");
    const Json& properties = schema["properties"];
    if (!properties.is_object() || properties.empty()) {
      fail(where + ".properties", "not a non-empty object");
      return false;
    }
    // Built in the order of the properties, so order counts in the comparison: for properties a
    // and b, a required list of b, a is reported.
    Json names = Json::array();
    for (auto it = properties.begin(); it != properties.end(); ++it) names.push_back(it.key());
    equal(schema["required"], names, where + ".required");
    return true;
  }

  void schema(const Json& schema) {
    const std::string where = "text.format.schema";
    if (!strictObject(schema, where)) return;
    const Json& properties = schema["properties"];
    std::vector<std::string> names;
    for (auto it = properties.begin(); it != properties.end(); ++it) names.push_back(it.key());
    // Two shapes pass: these four properties, or the same four followed by traits. Anything else
    // ends the check here, because the lookups below need the four names to exist.
    std::vector<std::string> plain = {"verified", "accepted_name", "name_status", "fields"};
    std::vector<std::string> withTraits = plain;
    withTraits.push_back("traits");
    if (names != plain && names != withTraits) {
      fail(where + ".properties", "keys " + jsonText(Json(names)));
      return;
    }
    equal(properties["verified"], Json{{"type", "boolean"}}, where + ".verified");
    equal(properties["accepted_name"], Json{{"type", "string"}}, where + ".accepted_name");
    equal(properties["name_status"], Json{{"type", "string"}}, where + ".name_status");
    const Json& fields = properties["fields"];
    if (strictObject(fields, where + ".fields"))
      for (auto it = fields["properties"].begin(); it != fields["properties"].end(); ++it)
        equal(it.value(), Json{{"type", "string"}}, where + ".fields." + it.key());
    if (!properties.contains("traits")) return;
    const Json& traits = properties["traits"];
    if (!strictObject(traits, where + ".traits")) return;
    for (auto it = traits["properties"].begin(); it != traits["properties"].end(); ++it) {
      std::string at = where + ".traits." + it.key();
      // Skips to the next trait instead of returning, so one malformed trait does not hide
      // problems in the others.
      if (!keys(it.value(), at, {"type", "items"})) continue;
      equal(it.value()["type"], "array", at + ".type");
      const Json& items = it.value()["items"];
      if (!keys(items, at + ".items", {"type", "enum"})) continue;
      equal(items["type"], "string", at + ".items.type");
      const Json& values = items["enum"];
      // insert().second is false for a value already in the set, so a, b, a turns `sound` false at
      // the third entry. An empty list is unsound from the start, which lets demoOutput() take a
      // remainder by its size.
      std::set<std::string> seen;
      bool sound = values.is_array() && !values.empty();
      if (sound)
        for (const Json& v : values)
          sound = sound && v.is_string() && !v.get<std::string>().empty() && seen.insert(v.get<std::string>()).second;
      if (!sound) fail(at + ".items.enum", "not a list of distinct non-empty strings");
    }
  }

  void body(const Json& body) {
    // With a wrong key list nothing further is checked, since the lookups below need their keys.
    // In every other case checking goes on, so one request can yield several problems.
    if (!keys(body, "body",
              {"model", "store", "max_output_tokens", "instructions", "input", "tools", "tool_choice", "include",
               "text"}))
      return;
    nonBlankText(body["model"], "model");
    equal(body["store"], false, "store");
    equal(body["max_output_tokens"], 16000, "max_output_tokens");
    nonBlankText(body["instructions"], "instructions");
    nonBlankText(body["input"], "input");
    const Json& tools = body["tools"];
    if (!tools.is_array() || tools.size() != 1) {
      fail("tools", "not a list of one tool");
    } else if (keys(tools[0], "tools[0]", {"type", "filters"})) {
      equal(tools[0]["type"], "web_search", "tools[0].type");
      if (keys(tools[0]["filters"], "tools[0].filters", {"allowed_domains"})) {
        const Json& domains = tools[0]["filters"]["allowed_domains"];
        std::set<std::string> seen;
        // Between 1 and 20 entries pass. Once one entry fails, `sound` short-circuits the tests of
        // those after it, so the list is reported once however many entries are bad.
        bool sound = domains.is_array() && !domains.empty() && domains.size() <= 20;
        if (sound)
          for (const Json& d : domains) {
            // Bare host names only: no scheme, path or port.
            sound = sound && d.is_string() && !d.get<std::string>().empty() &&
                    d.get<std::string>().find_first_of(":/ ") == std::string::npos &&
                    seen.insert(d.get<std::string>()).second;
          }
        if (!sound) fail("tools[0].filters.allowed_domains", "not a list of distinct bare domains");
      }
    }
    equal(body["tool_choice"], "required", "tool_choice");
    equal(body["include"], Json::array({"web_search_call.action.sources"}), "include");
    // The order of the two calls matters: the second looks up a key whose presence the first has
    // just confirmed.
    if (keys(body["text"], "text", {"format"}) &&
        keys(body["text"]["format"], "text.format", {"type", "name", "strict", "schema"})) {
      const Json& format = body["text"]["format"];
      equal(format["type"], "json_schema", "text.format.type");
      equal(format["name"], "plant_fields", "text.format.name");
      equal(format["strict"], true, "text.format.strict");
      schema(format["schema"]);
    }
  }
};

// The first JSON string literal in a text (the name the prompt quotes).
std::string quotedName(const std::string& input) {
  // Walks to the closing quote, stepping over a backslash together with the character after it, so
  // an escaped quote does not end the name. The slice keeps both quotes and is parsed as JSON,
  // which undoes the escapes. An unterminated literal fails to parse and gives the fallback name.
  size_t open = input.find('"');
  if (open == std::string::npos) return "Unnamed taxon";
  size_t at = open + 1;
  while (at < input.size() && input[at] != '"') at += input[at] == '\\' ? 2 : 1;
  try {
    return parseJson(input.substr(open, at - open + 1)).get<std::string>();
  } catch (...) {
    return "Unnamed taxon";
  }
}

// The label map the prompt ends with, or none.
Json promptLabels(const std::string& input) {
  // Takes everything from the first opening brace to the last closing one, so nested braces stay
  // inside and text around them is ignored. Missing braces, bad JSON or a value that is not an
  // object give an empty map, and demoOutput() then falls back to generic labels.
  size_t open = input.find('{');
  size_t close = input.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return Json::object();
  try {
    Json labels = parseJson(input.substr(open, close - open + 1));
    return labels.is_object() ? labels : Json::object();
  } catch (...) {
    return Json::object();
  }
}

// Each run of other characters becomes one hyphen, with none at either end: "Acer palmatum 'Red'"
// gives "acer-palmatum-red". Bytes outside ASCII count as separators too, and a name with no
// usable character gives "taxon".
std::string slug(const std::string& name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += char(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "taxon" : out;
}

// 32-bit FNV-1a. Its result depends on the bytes alone, so the same name and trait give the same
// demo choice in every run, which std::hash does not promise. Reading bytes as unsigned char keeps
// those above 127 from being sign-extended.
uint32_t hashOf(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

// Works without the locale and leaves bytes outside A to Z alone, so UTF-8 text stays intact.
std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// The tests run in order, so a label containing both words gets the plain name. For "Acer
// palmatum" a common-name label gives "Demo Acer (fictitious)"; a name without a space is used
// whole.
std::string demoValue(const std::string& label, const std::string& name) {
  std::string l = lowerAscii(label);
  if (l.find("latin") != std::string::npos) return name;
  if (l.find("common") != std::string::npos) return "Demo " + name.substr(0, name.find(' ')) + " (fictitious)";
  return "Fictitious demonstration text for " + label + " of " + name + "; not researched.";
}

}  // namespace

ScriptedAnswer ScriptedAnswer::structured(const Json& output, std::vector<std::string> searchSources,
                                          std::vector<std::string> annotations) {
  // Members not set here keep their defaults, which make it a completed answer with HTTP status
  // 200 and no raw body.
  ScriptedAnswer answer;
  answer.texts = {jsonText(output)};
  answer.searchSources = std::move(searchSources);
  answer.annotations = std::move(annotations);
  return answer;
}

ResponsesService::ResponsesService(NasStandin& server, ResponsesConfig config) : _config(std::move(config)) {
  // Filled in before the route is registered, so host() reports the same name the route answers
  // for.
  if (_config.host.empty()) _config.host = editionHost();
  // The handler captures `this`, so the object must stay alive for as long as the server can call
  // the route.
  server.routeForHost(_config.host, "POST", kPath,
                      [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

void ResponsesService::script(ScriptedAnswer answer) {
  std::lock_guard lock(_mutex);
  _script.push_back(std::move(answer));
}

std::vector<std::string> ResponsesService::problems() const {
  // The copy is made under the lock, so the caller can read it while further requests are being
  // handled.
  std::lock_guard lock(_mutex);
  return _problems;
}

std::vector<Json> ResponsesService::accepted() const {
  std::lock_guard lock(_mutex);
  return _accepted;
}

std::vector<std::string> ResponsesService::checkBody(const std::string& body) {
  Checker checker;
  // An exception derived from std::exception becomes a problem entry instead of leaving the
  // function, so handle() can answer 400 for a body that does not parse.
  try {
    checker.body(parseJson(body));
  } catch (const std::exception&) {
    checker.fail("body", "not JSON");
  }
  return checker.problems;
}

// The body must have passed checkBody(): the nested lookups and get() calls here are not guarded.
Json ResponsesService::demoOutput(const Json& body) {
  const std::string input = body["input"].get<std::string>();
  const std::string name = quotedName(input);
  const Json labels = promptLabels(input);
  const Json& schema = body["text"]["format"]["schema"]["properties"];
  // A single allowed domain is what marks the first pass; with two or more, no row is left open.
  const bool toolboxPass = body["tools"][0]["filters"]["allowed_domains"].size() == 1;
  Json fields = Json::object();
  const Json& keys = schema["fields"]["properties"];
  size_t index = 0;
  for (auto it = keys.begin(); it != keys.end(); ++it, ++index) {
    // A key that the prompt's map lacks, or maps to something other than text, is labelled by the
    // key itself, such as "field 7".
    std::string label = labels.contains(it.key()) && labels[it.key()].is_string() ? labels[it.key()].get<std::string>()
                                                                                  : "field " + it.key();
    // The first pass leaves its last row open, so a demo run shows the
    // supplemental pass too.
    bool open = toolboxPass && schema.contains("traits") && index + 1 == keys.size();
    fields[it.key()] = open ? "" : demoValue(label, name);
  }
  Json output = Json::object();
  output["verified"] = true;
  output["accepted_name"] = name;
  output["name_status"] = "accepted";
  output["fields"] = std::move(fields);
  if (schema.contains("traits")) {
    Json traits = Json::object();
    for (auto it = schema["traits"]["properties"].begin(); it != schema["traits"]["properties"].end(); ++it) {
      const Json& allowed = it.value()["items"]["enum"];
      // One hash decides both questions. A multiple of 4 leaves the trait empty; otherwise the
      // remainder by the list size picks the value. With h = 10 and three values, 10 % 4 is 2, so
      // a value is given, and 10 % 3 picks index 1.
      uint32_t h = hashOf(name + "/" + it.key());
      traits[it.key()] = h % 4 == 0 ? Json::array() : Json::array({allowed[h % allowed.size()]});
    }
    output["traits"] = std::move(traits);
  }
  return output;
}

std::string ResponsesService::answerBody(const ScriptedAnswer& answer) {
  // A raw body bypasses all the building below, so it can be malformed on purpose, and the other
  // members play no part in it.
  if (answer.rawBody) return *answer.rawBody;
  Json output = Json::array();
  // The search call precedes the message in the output list and is left out altogether when there
  // are no sources.
  if (!answer.searchSources.empty()) {
    Json sources = Json::array();
    for (const auto& url : answer.searchSources) sources.push_back(Json{{"type", "url"}, {"url", url}});
    Json action = Json::object();
    action["type"] = "search";
    action["query"] = "plant research";
    action["sources"] = std::move(sources);
    Json call = Json::object();
    call["id"] = "ws_standin_1";
    call["type"] = "web_search_call";
    call["status"] = "completed";
    call["action"] = std::move(action);
    output.push_back(std::move(call));
  }
  Json content = Json::array();
  for (size_t i = 0; i < answer.texts.size(); ++i) {
    Json annotations = Json::array();
    // Only the first text part carries the citations; later parts get an empty list. With no texts
    // at all the citations are not sent.
    if (i == 0)
      for (const auto& url : answer.annotations) {
        Json citation = Json::object();
        citation["type"] = "url_citation";
        citation["start_index"] = 0;
        citation["end_index"] = 0;
        citation["url"] = url;
        citation["title"] = "Cited page";
        annotations.push_back(std::move(citation));
      }
    Json part = Json::object();
    part["type"] = "output_text";
    part["text"] = answer.texts[i];
    part["annotations"] = std::move(annotations);
    content.push_back(std::move(part));
  }
  Json message = Json::object();
  message["id"] = "msg_standin_1";
  message["type"] = "message";
  message["status"] = answer.status;
  message["role"] = "assistant";
  message["content"] = std::move(content);
  output.push_back(std::move(message));
  Json body = Json::object();
  body["id"] = "resp_standin";
  body["object"] = "response";
  body["status"] = answer.status;
  // The reason is added for this status only; any other status goes out without the member.
  if (answer.status == "incomplete") body["incomplete_details"] = Json{{"reason", "max_output_tokens"}};
  body["output"] = std::move(output);
  return jsonText(body);
}

void ResponsesService::handle(const httplib::Request& req, httplib::Response& res) {
  std::string authorization = req.get_header_value("Authorization");
  const std::string bearer = "Bearer ";
  // A header that does not begin with the exact prefix leaves the token empty, as does a missing
  // header.
  std::string token = authorization.rfind(bearer, 0) == 0 ? authorization.substr(bearer.size()) : std::string();
  // In this mode a token of spaces alone is still refused. Otherwise the token must equal the
  // configured key exactly.
  bool anyToken = _config.apiKey.empty() || _config.demo;
  bool tokenOk = anyToken ? token.find_first_not_of(' ') != std::string::npos : token == _config.apiKey;
  // Comes before the body checks, so a refused token is neither recorded as a problem nor stored
  // as accepted, and uses up no scripted answer.
  if (!tokenOk) {
    // The real service echoes the key it was given; the client must not
    // pass this text on.
    res.status = 401;
    res.set_content(errorBody("Incorrect API key provided: " + token + ".", "invalid_request_error", "invalid_api_key"),
                    "application/json");
    return;
  }
  std::vector<std::string> problems;
  if (req.get_header_value("Content-Type") != "application/json")
    problems.push_back("Content-Type: " + req.get_header_value("Content-Type"));
  for (auto& p : checkBody(req.body)) problems.push_back(std::move(p));
  if (!problems.empty()) {
    std::lock_guard lock(_mutex);
    // All problems are kept for the test to read, while the reply names only the first.
    for (const auto& p : problems) _problems.push_back(p);
    res.status = 400;
    res.set_content(errorBody(problems.front(), "invalid_request_error", "invalid_request"), "application/json");
    return;
  }
  Json body = parseJson(req.body);
  ScriptedAnswer answer;
  {
    // One lock covers storing the body, counting it and taking its answer, so concurrent requests
    // get different answers and the order of accepted bodies matches the order of answers.
    std::lock_guard lock(_mutex);
    _accepted.push_back(body);
    // Counts accepted requests only, and a request that finds the queue empty is among them. With
    // two scripted answers, the next one is recorded as "request 3: no scripted answer left".
    ++_served;
    if (_config.demo) {
      answer = ScriptedAnswer::structured(
          demoOutput(body),
          {"https://research-demo.hvl.test/" + slug(quotedName(body["input"].get<std::string>())) + "/"},
          {"https://research-demo.hvl.test/about-this-demo/"});
    } else if (_script.empty()) {
      _problems.push_back("request " + std::to_string(_served) + ": no scripted answer left");
      res.status = 500;
      res.set_content(errorBody("No scripted answer.", "server_error", "server_error"), "application/json");
      return;
    } else {
      answer = std::move(_script.front());
      _script.pop_front();
    }
  }
  res.status = answer.httpStatus;
  // A failing status with a raw body skips this branch, so a test can choose the exact error text.
  if (answer.httpStatus != 200 && !answer.rawBody) {
    res.set_content(errorBody("The stand-in was told to fail.", "server_error", "server_error"), "application/json");
    return;
  }
  res.set_content(answerBody(answer), "application/json");
}

}  // namespace hvl::peers
