#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "app/base/errors.h"
#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/core/type_error.h"
#include "app/platform/debug.h"
#include "app/research/research.h"
#include "edition_constants.h"
#include "tests/support/eventually.h"
#include "tests/support/failures.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/test_clock.h"

namespace hvl {
namespace {

using peers::ScriptedAnswer;
using Rows = std::vector<int>;

constexpr Micros kNow = test::TestClock::kJanuary2026;

std::string endpointAddress() {
  // Failure texts quote the full address, so a trailing slash in the configured origin must not
  // lead to a doubled one. The empty check comes first because back() needs at least one
  // character.
  std::string origin(edition::openAiOrigin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + "/v1/responses";
}

// A plant output with every text row filled ("row <n>") unless left open.
Json plantOutput(bool verified, const Rows& open = {}) {
  Json fields = Json::object();
  // Rows listed in open are left out of the object altogether, not set to an empty text; this is
  // what makes a first pass incomplete and brings on the second.
  for (int row : Catalog::textRows())
    if (std::find(open.begin(), open.end(), row) == open.end())
      fields[std::to_string(row)] = "row " + std::to_string(row);
  Json out = Json::object();
  out["verified"] = verified;
  out["accepted_name"] = "Acer rubrum L.";
  out["name_status"] = "accepted";
  out["fields"] = fields;
  out["traits"] = Json{{"Light", {"Full sun"}}};
  return out;
}

// Json keeps its keys in insertion order, so a comparison with rowKeys checks the sequence of rows
// and not just their presence.
Json keysOf(const Json& object) {
  Json keys = Json::array();
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

Json rowKeys(const Rows& rows) {
  Json keys = Json::array();
  for (int row : rows) keys.push_back(std::to_string(row));
  return keys;
}

Json labelsOf(const Rows& rows) {
  Json labels = Json::object();
  for (int row : rows) labels[std::to_string(row)] = Catalog::label(row);
  return labels;
}

// Returns a reference into body, so the tests keep the body in a local first; bodies() returns a
// copy that ends with its statement.
const Json& schemaOf(const Json& body) { return body["text"]["format"]["schema"]; }

class ResearchClientTest : public ::testing::Test {
 protected:
  // The tests read row numbers and labels from the catalog, so it is loaded once before the first
  // test of the suite.
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }

  void SetUp() override {
    responses = &standin.addResponses();
    standin.start();
    endpoint.clock = &clock;
  }
  void TearDown() override { EXPECT_EQ(responses->problems(), std::vector<std::string>{}); }

  Plant research(const std::string& latin = "Acer rubrum") {
    return NewPlantResearch::research(
        key(), "device-7", latin, NewPlantResearch::kModel, "entry-1",
        [this](int percent, const std::string& stage) { progress.emplace_back(percent, stage); }, endpoint);
  }
  // Here the model comes before the name, while research takes the name before the model. This
  // call has no progress callback.
  Plant researchOther(const std::string& kind, const std::string& name) {
    return NewPlantResearch::researchOther(key(), "device-7", kind, NewPlantResearch::kModel, name, "entry-2",
                                           endpoint);
  }
  std::vector<Json> bodies() const { return responses->accepted(); }
  std::string key() const { return responses->apiKey(); }

  test::StandinFixture standin;
  peers::ResponsesService* responses = nullptr;
  test::TestClock clock{kNow};
  ResearchEndpoint endpoint;
  std::vector<std::pair<int, std::string>> progress;
};

using Progress = std::vector<std::pair<int, std::string>>;

// Every text row is filled, so nothing is missing and no second request follows.
TEST_F(ResearchClientTest, CompletePassOneMakesOneCallThatTheApiAccepts) {
  responses->script(ScriptedAnswer::structured(plantOutput(true), {"https://plants.ces.ncsu.edu/plants/acer-rubrum/"}));

  Plant plant = research();

  ASSERT_EQ(bodies().size(), 1u);
  const Json body = bodies()[0];
  EXPECT_EQ(body["model"], "gpt-5.5");
  EXPECT_EQ(body["tools"][0]["filters"]["allowed_domains"], Json(NewPlantResearch::toolboxSites()));
  EXPECT_EQ(keysOf(schemaOf(body)["properties"]["fields"]["properties"]), rowKeys(Catalog::textRows()));
  EXPECT_EQ(schemaOf(body)["properties"]["traits"]["properties"]["Light"]["items"]["enum"],
            Json({"Full sun", "Partial shade", "Full shade"}));
  const std::string input = body["input"];
  EXPECT_EQ(input.rfind("Research the exact botanical taxon \"Acer rubrum\" using ONLY NC State Extension", 0), 0u);
  std::string labels = "FIELD LABELS: " + jsonText(labelsOf(Catalog::textRows()));
  // The label list must be the very end of the prompt. If the prompt were shorter than the list,
  // the difference would wrap around and substr would throw.
  EXPECT_EQ(input.substr(input.size() - labels.size()), labels);

  auto seen = standin.server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/responses");
  auto header = [&](const char* name) {
    auto it = seen[0].headers.find(name);
    return it == seen[0].headers.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(header("Authorization"), "Bearer " + key());
  EXPECT_EQ(header("Content-Type"), "application/json");

  EXPECT_EQ(progress, (Progress{{8, "Researching NC State plant data"},
                                {55, "NC State research completed"},
                                {78, "Botanical field research completed"}}));
  EXPECT_EQ(plant.field(3), "row 3");
}

TEST_F(ResearchClientTest, BuildsTheEntryFromPassOneWithTheCallersName) {
  Json output = plantOutput(true);
  // The answer's own name for the taxon differs from the caller's. The entry takes the caller's,
  // blanks included, as the checks on row 2 and latin show.
  output["fields"]["2"] = "Acer rubrum var. drummondii";
  output["fields"]["4"] = "Red maple [2]";
  // A link goes as a whole, its text too, so soils disappears. The blanks on both sides of it
  // stay, which is why the result has two between Moist and preferred.
  output["fields"]["9"] = "Moist [soils](https://plants.ces.ncsu.edu/soil) preferred https://x.test/a [1, 2]";
  // The repeated Full sun is stored once, Sunny is not in the vocabulary, and Bark is no trait
  // group, so a single value survives.
  output["traits"] = Json{{"Light", {"Full sun", "Sunny", "Full sun"}}, {"Bark", {"Smooth"}}};
  responses->script(ScriptedAnswer::structured(output, {"https://a.test/1", "http://a.test/2"}, {"https://a.test/1"}));

  Plant plant = research(" Acer rubrum ");

  EXPECT_EQ(plant.id, "entry-1");
  EXPECT_EQ(plant.updated_by, "device-7");
  EXPECT_EQ(plant.created_at, kNow);
  EXPECT_EQ(plant.updated_at, kNow);
  EXPECT_FALSE(plant.deleted);
  EXPECT_EQ(EntryTypes::kind(plant), "Plant");
  EXPECT_EQ(plant.field(2), " Acer rubrum ");
  EXPECT_EQ(plant.latin, " Acer rubrum ");
  EXPECT_EQ(plant.common, "Red maple");
  EXPECT_EQ(plant.field(9), "Moist  preferred");
  EXPECT_EQ(*plant.fields.find("_research_sources"), R"(["https://a.test/1"])");
  EXPECT_EQ(*plant.fields.find("_accepted_name"), "Acer rubrum L.");
  EXPECT_EQ(*plant.fields.find("_name_status"), "accepted");
  EXPECT_EQ(*plant.fields.find("_taxon_verification"), "NC State research reported a match (verify sources)");
  // All the trait groups are present in the entry, empty where the answer had nothing for them.
  EXPECT_EQ(plant.traits.size(), 14u);
  EXPECT_EQ(*plant.traits.find("Light"), std::vector<std::string>{"Full sun"});
  EXPECT_TRUE(plant.traits.find("Growth habit")->empty());
}

TEST_F(ResearchClientTest, SecondPassAsksOnlyForMissingRowsAndNeverReplacesPassOne) {
  // Rows 3 and 9 are absent and row 7 holds only a citation, which cleaning removes. Emptiness is
  // judged after cleaning, so the second request asks for 3, 7 and 9.
  Json first = plantOutput(true, {3, 9});
  first["fields"]["7"] = "  [4] ";  // blank once cleaned
  first["fields"]["5"] = "Shrub";
  responses->script(ScriptedAnswer::structured(first, {"https://a.test/1", "https://b.test/2"}));
  Json second = Json::object();
  // These three findings contradict the first pass and must leave no trace in the entry.
  second["verified"] = false;
  second["accepted_name"] = "Wrong name";
  second["name_status"] = "synonym";
  // Row 5 was not asked for and already reads Shrub, so Tree is ignored. Row 9 comes back empty
  // and stays so; there is no third request.
  second["fields"] = Json{{"3", "Filled [3]"}, {"5", "Tree"}, {"7", "Seven"}, {"9", ""}};
  // Traits of the two passes are merged, unlike the rows: Full sun keeps its place from the first
  // pass, Partial shade is added behind it, and Chartreuse is dropped as no known value.
  second["traits"] = Json{{"Light", {"Partial shade", "Full sun"}}, {"Flower color", {"Red", "Chartreuse"}}};
  responses->script(ScriptedAnswer::structured(second, {"https://b.test/2"}, {"https://c.test/3"}));

  Plant plant = research();

  ASSERT_EQ(bodies().size(), 2u);
  const Json body = bodies()[1];
  EXPECT_EQ(body["tools"][0]["filters"]["allowed_domains"], Json(NewPlantResearch::supplementalSites()));
  EXPECT_EQ(keysOf(schemaOf(body)["properties"]["fields"]["properties"]), rowKeys({3, 7, 9}));
  EXPECT_TRUE(schemaOf(body)["properties"].contains("traits"));
  EXPECT_EQ(body["input"],
            "Research only missing information for exact taxon \"Acer rubrum\". NC State Toolbox was checked first. "
            "Consult Kew, Missouri Botanical Garden, USDA or RHS when available. Do not replace primary values. "
            "Return empty strings for unsupported facts. FIELD LABELS: " +
                jsonText(labelsOf({3, 7, 9})));
  EXPECT_EQ(progress, (Progress{{8, "Researching NC State plant data"},
                                {55, "NC State research completed"},
                                {58, "Checking supplemental botanical authorities"},
                                {78, "Botanical field research completed"}}));

  EXPECT_EQ(plant.field(3), "Filled");
  EXPECT_EQ(plant.field(5), "Shrub");
  EXPECT_EQ(plant.field(7), "Seven");
  EXPECT_EQ(plant.field(9), "");
  EXPECT_EQ(*plant.fields.find("_research_sources"), R"(["https://a.test/1","https://b.test/2","https://c.test/3"])");
  EXPECT_EQ(*plant.traits.find("Light"), (std::vector<std::string>{"Full sun", "Partial shade"}));
  EXPECT_EQ(*plant.traits.find("Flower color"), std::vector<std::string>{"Red"});
  // Name findings come from pass 1 only.
  EXPECT_EQ(*plant.fields.find("_accepted_name"), "Acer rubrum L.");
  EXPECT_EQ(*plant.fields.find("_taxon_verification"), "NC State research reported a match (verify sources)");
}

TEST(ResearchValueCleaning, RemovesLinksAddressesAndCitationsOnly) {
  // Links have to go before bare addresses, because an address runs to the next blank and would
  // take the closing parenthesis along. The row with empty link text shows this: it is not
  // recognised as a link, the address is removed up to the end, and []( is left. Gaps are not
  // closed either, so the blanks on both sides of a removed piece remain.
  struct Case {
    const char* name;
    std::string value;
    std::string cleaned;
  } cases[] = {
      {"word, link, words, citation", "Grows [NC State](https://plants.ces.ncsu.edu/x) in shade [1, 2]",
       "Grows  in shade"},
      {"http link and bare address", "See [here](http://a.test/b) or http://a.test/c, then stop", "See  or  then stop"},
      {"address runs to the next space", "Zone 5 (https://usda.gov/zones) to 9", "Zone 5 ( to 9"},
      {"citation forms", "A[3] B[10,11] C[1,  2, 3]", "A B C"},
      {"brackets that are no citation", "Size [approx.] [1a] [ 2]", "Size [approx.] [1a] [ 2]"},
      {"link to another scheme stays", "[file](ftp://a.test/x)", "[file](ftp://a.test/x)"},
      {"only a link", "  [Toolbox](https://plants.ces.ncsu.edu/)  ", ""},
      {"trimmed at both ends, inner runs kept", "\t two  spaces \n", "two  spaces"},
      {"unicode text untouched", "Érable rouge – 10 m à", "Érable rouge – 10 m à"},
      {"address ends at a no-break space", "see https://a.test/à\u00a0now", "see \u00a0now"},
      {"citation with a no-break space", "A [1,\u00a02] B", "A  B"},
      {"nested bracket in link text", "x [a [b](https://a.test) y", "x  y"},
      {"link text may not be empty", "[](https://a.test/x)", "[]("},
      {"a very long address", "Start https://a.test/" + std::string(300000, 'x') + " end", "Start  end"},
  };
  // Among the rows is an address of 300000 characters, which rules out a matcher that recurses
  // once per character.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewPlantResearch::cleanValue(c.value), c.cleaned);
  }
}

// The first pass alone decides whether an entry counts as verified, and verified must be the
// boolean true, not the text. Failing that, a non-blank row 2 from either pass is enough to create
// the entry with a note of doubt; without one no entry is made.
TEST_F(ResearchClientTest, VerificationGate) {
  struct Case {
    const char* name;
    Json verified;
    bool passOneNamesIt;
    bool passTwoNamesIt;
    std::string outcome;  // the failure text, or the verification text of the entry
  } cases[] = {
      {"verified", true, false, false, "NC State research reported a match (verify sources)"},
      {"unverified but named", false, true, false, "Not confirmed in NC State research"},
      {"unverified, named by pass 2", false, false, true, "Not confirmed in NC State research"},
      {"unverified and never named", false, false, false,
       "FormatException: Taxon could not be verified. No plant was created."},
      {"verified as a text is not verified", "true", false, false,
       "FormatException: Taxon could not be verified. No plant was created."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With row 2 left open a second pass is needed, so the number of queued answers follows
    // passOneNamesIt; a surplus answer would be taken by the next case. When filled, row 2 reads
    // "row 2", which shows that its content is not compared with the name asked for.
    Json first = plantOutput(true, c.passOneNamesIt ? Rows{} : Rows{2});
    first["verified"] = c.verified;
    responses->script(ScriptedAnswer::structured(first));
    if (!c.passOneNamesIt)
      responses->script(ScriptedAnswer::structured(
          Json{{"verified", true}, {"fields", {{"2", c.passTwoNamesIt ? "Acer rubrum L." : ""}}}}));
    std::string outcome;
    try {
      outcome = *research("Acer rubrum").fields.find("_taxon_verification");
    } catch (...) {
      outcome = describeFailure(std::current_exception());
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(ResearchClientTest, UnverifiedEntryKeepsTheCallersName) {
  Json first = plantOutput(false);
  // Another species in row 2 still lets the entry be made. The doubt shows only in the
  // verification text, not in the name.
  first["fields"]["2"] = "Acer saccharum";
  responses->script(ScriptedAnswer::structured(first));
  Plant plant = research("Acer rubrum");
  EXPECT_EQ(plant.field(2), "Acer rubrum");
  EXPECT_EQ(*plant.fields.find("_taxon_verification"), "Not confirmed in NC State research");
}

TEST_F(ResearchClientTest, BlankKeyFailsBeforeAnyRequest) {
  // Whitespace alone counts as blank. The key is checked first, so no request goes out with an
  // unusable Authorization header.
  for (std::string blank : {"", "   ", "\t\n"}) {
    EXPECT_EQ(test::failureOf([&] {
                NewPlantResearch::research(blank, "device-7", "Acer rubrum", NewPlantResearch::kModel, "e", {},
                                           endpoint);
              }),
              "Invalid argument(s): API key is required.");
  }
  EXPECT_TRUE(standin.server->requests().empty());
}

TEST_F(ResearchClientTest, CallFailures) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string failure;  // the displayed text, or only its start with a trailing "*"
  };
  auto raw = [](std::string body) {
    ScriptedAnswer a;
    a.rawBody = std::move(body);
    return a;
  };
  auto texts = [](std::vector<std::string> parts) {
    ScriptedAnswer a;
    a.texts = std::move(parts);
    return a;
  };
  ScriptedAnswer failed;
  failed.httpStatus = 503;
  ScriptedAnswer incomplete = ScriptedAnswer::structured(Json{{"fields", Json::object()}});
  incomplete.status = "incomplete";
  ScriptedAnswer sourcesOnly;
  sourcesOnly.searchSources = {"https://plants.ces.ncsu.edu/"};
  sourcesOnly.annotations = {"https://plants.ces.ncsu.edu/"};
  // Text that is not JSON, or an answer without usable text, gives a FormatException; JSON of the
  // wrong shape gives a TypeError. Only beginnings are compared where the rest of the message is
  // left open.
  std::vector<Case> cases = {
      {"status other than 200", failed, "HttpException: Research API returned HTTP 503., uri = " + endpointAddress()},
      {"status field not completed", incomplete, "FormatException: Research response was incomplete."},
      {"no status field", raw(R"({"output":[]})"), "FormatException: Research response was incomplete."},
      {"sources but no output text", sourcesOnly,
       "FormatException: Research API did not return structured plant data."},
      {"output text not JSON", texts({"{\"verified\": tru"}), "FormatException: *"},
      {"output text a list", texts({"[1, 2]"}), "TypeError*"},
      {"output item not an object", raw(R"({"status":"completed","output":[3]})"), "TypeError*"},
      {"content part not an object", raw(R"({"status":"completed","output":[{"content":["x"]}]})"), "TypeError*"},
      {"text part without a string",
       raw(R"({"status":"completed","output":[{"content":[{"type":"output_text","text":7}]}]})"), "TypeError*"},
      {"body not JSON", raw("<html>Bad gateway</html>"), "FormatException: *"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    responses->script(c.answer);
    std::string text = test::failureOf([&] {
      NewPlantResearch::_call(responses->apiKey(), "gpt-5.5", "input", {"plants.ces.ncsu.edu"}, {"2"}, false, endpoint);
    });
    if (c.failure.back() == '*')
      EXPECT_EQ(text.substr(0, c.failure.size() - 1), c.failure.substr(0, c.failure.size() - 1)) << text;
    else
      EXPECT_EQ(text, c.failure);
  }
}

TEST_F(ResearchClientTest, PlantOutputWithoutFieldsObjectFails) {
  responses->script(ScriptedAnswer::structured(Json{{"verified", true}, {"fields", "all of them"}}));
  EXPECT_EQ(test::failureOf([&] { research(); }).rfind("TypeError", 0), 0u);
}

TEST_F(ResearchClientTest, FailedSecondPassFailsTheWholeResearch) {
  // Row 12 is left open only to force a second pass. When that pass fails, the good first answer
  // is not returned in part.
  responses->script(ScriptedAnswer::structured(plantOutput(true, {12})));
  ScriptedAnswer failed;
  failed.httpStatus = 429;
  responses->script(failed);
  EXPECT_EQ(test::failureOf([&] { research(); }),
            "HttpException: Research API returned HTTP 429., uri = " + endpointAddress());
  EXPECT_EQ(progress.back().first, 58);
}

TEST_F(ResearchClientTest, OutputPartsJoinWithLineFeedAndSourcesAreListedOnce) {
  ScriptedAnswer answer;
  // The line feed falls between two tokens, where JSON allows white space, so the joined text
  // still parses.
  answer.texts = {R"({"verified": true, "n": 1)", R"(, "fields": {}})"};
  // Only https addresses are kept, search sources ahead of annotations, and b.test/2 and a.test/1
  // are not repeated.
  answer.searchSources = {"https://a.test/1", "http://a.test/plain", "https://b.test/2", "ftp://c.test"};
  answer.annotations = {"https://b.test/2", "https://d.test/4", "https://a.test/1"};
  responses->script(answer);

  ResearchPayload payload =
      NewPlantResearch::_call(key(), "gpt-5.5", "input", {"plants.ces.ncsu.edu"}, {"2"}, false, endpoint);

  EXPECT_EQ(jsonText(payload.data), R"({"verified":true,"n":1,"fields":{}})");
  EXPECT_EQ(payload.sources, (std::vector<std::string>{"https://a.test/1", "https://b.test/2", "https://d.test/4"}));

  // Run together, these parts would read as the number 12; with the line feed
  // between them they are no JSON at all.
  ScriptedAnswer split;
  split.texts = {R"({"n": 1)", "2}"};
  responses->script(split);
  EXPECT_EQ(test::failureOf([&] {
              NewPlantResearch::_call(key(), "gpt-5.5", "input", {"plants.ces.ncsu.edu"}, {"2"}, false, endpoint);
            }),
            "FormatException: Research output is not valid JSON.");
}

TEST_F(ResearchClientTest, OtherKindsAskTheExtensionSitesWithoutTraits) {
  Json output = Json::object();
  output["verified"] = true;
  output["accepted_name"] = "";
  output["name_status"] = "";
  // Answers are keyed by the position of the label, counted from 1. Row 1 lands in the causal
  // organism field and row 3 in the symptoms field, both cleaned like plant rows.
  output["fields"] = Json{{"1", "Phytophthora spp. [1]"}, {"3", "Wilting https://extension.psu.edu/x"}};
  responses->script(ScriptedAnswer::structured(output, {"https://content.ces.ncsu.edu/root-rot"}));

  Plant plant = researchOther("Disease", "Phytophthora root rot");

  ASSERT_EQ(bodies().size(), 1u);
  const Json body = bodies()[0];
  EXPECT_EQ(body["tools"][0]["filters"]["allowed_domains"], Json(NewPlantResearch::extensionSites()));
  EXPECT_FALSE(schemaOf(body)["properties"].contains("traits"));
  const auto& labels = EntryTypes::otherFields("Disease");
  Json labelMap = Json::object();
  Rows keys;
  for (size_t i = 0; i < labels.size(); ++i) {
    labelMap[std::to_string(i + 1)] = labels[i];
    keys.push_back(int(i + 1));
  }
  EXPECT_EQ(keysOf(schemaOf(body)["properties"]["fields"]["properties"]), rowKeys(keys));
  const std::string input = body["input"];
  EXPECT_EQ(input.rfind("Research this EXACT disease or group name: \"Phytophthora root rot\". This is not", 0), 0u);
  std::string tail = "Exact requested fields: " + jsonText(labelMap) + ".";
  EXPECT_EQ(input.substr(input.size() - tail.size()), tail);

  EXPECT_EQ(plant.id, "entry-2");
  EXPECT_EQ(EntryTypes::kind(plant), "Disease");
  EXPECT_EQ(plant.latin, "Phytophthora root rot");
  EXPECT_EQ(plant.field(5), "Other");
  EXPECT_EQ(*plant.fields.find("_other_causal_organism_pathogen"), "Phytophthora spp.");
  EXPECT_EQ(*plant.fields.find("_other_diagnostic_symptoms"), "Wilting");
  // A label without an answer gets an empty field, not a missing one.
  EXPECT_EQ(*plant.fields.find("_other_signs_of_pathogen"), "");
  EXPECT_EQ(*plant.fields.find("_research_sources"), R"(["https://content.ces.ncsu.edu/root-rot"])");
  EXPECT_EQ(*plant.fields.find("_taxon_verification"), "Extension research reported a match — review evidence");
  EXPECT_TRUE(progress.empty());
}

TEST_F(ResearchClientTest, UnconfirmedWeedStillGetsAllItsFields) {
  // For a plant, an unverified answer without a name fails; here the entry is still made, with its
  // research fields empty and the doubt noted.
  responses->script(ScriptedAnswer::structured(Json{{"verified", false}, {"fields", Json::object()}}));
  Plant plant = researchOther("Weed", "Crabgrass");
  size_t others = 0;
  for (const auto& [k, v] : plant.fields)
    if (k.rfind("_other_", 0) == 0) {
      ++others;
      EXPECT_EQ(v, "") << k;
    }
  EXPECT_EQ(others, 13u);
  EXPECT_EQ(plant.common, "");
  // Row 4, which holds a plant's common name, is not set at all here.
  EXPECT_FALSE(plant.fields.contains("4"));
  EXPECT_EQ(*plant.fields.find("_taxon_verification"), "Not confirmed; inspect the sources");
}

TEST_F(ResearchClientTest, UnknownKindFailsWithoutARequest) {
  // Kinds are compared with case, so weed is unknown, and Plant is refused as well, since plants
  // go through research. The message ends in the kind as given, so for the empty one nothing
  // follows the colon and blank.
  for (std::string kind : {"Plant", "Tree", "weed", ""}) {
    EXPECT_EQ(test::failureOf([&] { researchOther(kind, "Crabgrass"); }),
              "Invalid argument(s): Unknown non-plant entry type: " + kind);
  }
  EXPECT_TRUE(standin.server->requests().empty());
}

TEST_F(ResearchClientTest, SilentApiTimesOutAt240SecondsOnTheInjectedClock) {
  peers::Fault silent;
  silent.path = "/v1/responses";
  silent.silent = true;
  standin.server->addFault(silent);

  // The call blocks until the deadline, so it runs on its own thread while this one moves the
  // clock.
  auto call = std::async(std::launch::async, [&] { return test::failureOf([&] { research(); }); });
  // The clock may move only after the request has arrived; earlier, the advance could happen
  // before the deadline is set and would not count towards it.
  ASSERT_TRUE(test::eventually([&] { return standin.server->requestCount("/v1/responses") == 1; }));
  // One microsecond short of 240 seconds. The 300 ms of real time that follow give a premature
  // timeout the chance to show.
  clock.advance(240 * kMicrosPerSecond - 1);
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  clock.advance(1);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(),
            "TimeoutException after 0:04:00.000000: The HTTP exchange did not complete within its deadline.");
  EXPECT_EQ(progress.back().first, 8);
  standin.server->clearFaults();
}

TEST_F(ResearchClientTest, KeyNeverReachesAFailureTextOrDebugLine) {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Lines may arrive from another thread, hence the lock. The sink refers to locals of this test,
  // so the previous one is put back before they go out of scope.
  auto previous = platform::setDebugSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  const std::string wrongKey = "sk-proj-LEAKCHECK-77aa19";
  std::vector<std::string> texts;
  auto attempt = [&](const std::string& useKey) {
    texts.push_back(test::failureOf([&] {
      NewPlantResearch::research(useKey, "device-7", "Acer rubrum", NewPlantResearch::kModel, "e", {}, endpoint);
    }));
  };
  // The stand-in echoes a key it does not accept in its error body.
  attempt(wrongKey);
  // A 500 answer and, below, an answer that is not JSON both carry the valid key in their body,
  // where an error text quoting the body would repeat it.
  ScriptedAnswer failed;
  failed.httpStatus = 500;
  failed.rawBody = R"({"error":{"message":"upstream failed for key )" + key() + R"("}})";
  responses->script(failed);
  attempt(key());
  ScriptedAnswer echoing;
  echoing.rawBody = "not json " + key();
  responses->script(echoing);
  attempt(key());
  // Neither pass names the taxon.
  ScriptedAnswer unverified = ScriptedAnswer::structured(Json{{"verified", false}, {"fields", {{"2", ""}}}});
  // Queued twice, because the empty rows of the first pass bring on a second.
  responses->script(unverified);
  responses->script(unverified);
  attempt(key());
  standin.server->stop();  // routed, but nobody listens: a network failure
  attempt(key());
  platform::setDebugSink(previous);

  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "HttpException: Research API returned HTTP 401., uri = " + endpointAddress());
  for (const auto& text : texts) {
    // A call that did not fail gives the text (passed), in which no key would be found either, so
    // the searches below would prove nothing.
    EXPECT_NE(text, "(passed)");
    EXPECT_EQ(text.find(wrongKey), std::string::npos) << text;
    EXPECT_EQ(text.find(key()), std::string::npos) << text;
  }
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(wrongKey), std::string::npos) << line;
    EXPECT_EQ(line.find(key()), std::string::npos) << line;
  }
}

TEST_F(ResearchClientTest, DemoModeAnswersAnyNameInBothPasses) {
  test::StandinFixture demo;
  peers::ResponsesConfig config;
  config.demo = true;
  config.apiKey = "";
  demo.addResponses(config);
  standin.shutDown();
  demo.start();

  Plant plant = NewPlantResearch::research("sk-anything", "device-7", "Imaginaria fictiva", NewPlantResearch::kModel,
                                           "entry-9", {}, endpoint);
  Plant weed = NewPlantResearch::researchOther("sk-anything", "device-7", "Weed", NewPlantResearch::kModel,
                                               "Fictive weed", "entry-10", endpoint);

  EXPECT_EQ(demo.responses->problems(), std::vector<std::string>{});
  // The demo's first plant answer leaves rows open, which is why the second pass is exercised as
  // well; after it no text row is empty.
  EXPECT_EQ(demo.responses->accepted().size(), 3u);  // two plant passes, one weed pass
  EXPECT_EQ(*plant.fields.find("_taxon_verification"), "NC State research reported a match (verify sources)");
  for (int row : Catalog::textRows()) EXPECT_FALSE(plant.field(row).empty()) << row;
  EXPECT_NE(plant.field(3).find("Fictitious"), std::string::npos);
  EXPECT_NE(*weed.fields.find("_other_plant_family"), "");
}

// The stand-in's checks are what the request tests rely on: each of these
// faults must be refused, and the client's own body must pass.
TEST(ResponsesStandinChecks, RefusesWhatTheStrictApiWouldRefuse) {
  // The client's own body is the baseline. If it did not pass, the refusals below could come from
  // something other than the one spoiled detail.
  const Json sound =
      NewPlantResearch::requestBody("gpt-5.5", "input", NewPlantResearch::toolboxSites(), {"2", "3"}, true);
  EXPECT_EQ(peers::ResponsesService::checkBody(jsonText(sound)), std::vector<std::string>{});
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
  } cases[] = {
      {"body keys out of order",
       [](Json& b) {
         // Removing model and adding it again moves it to the end, since Json keeps insertion
         // order; the value is copied first because erase destroys it.
         Json model = b["model"];
         b.erase("model");
         b["model"] = model;
       }},
      {"stored", [](Json& b) { b["store"] = true; }},
      {"token limit as a real", [](Json& b) { b["max_output_tokens"] = 16000.0; }},
      {"tool choice left to the model", [](Json& b) { b["tool_choice"] = "auto"; }},
      {"sources not included", [](Json& b) { b["include"] = Json::array(); }},
      {"domain with a scheme", [](Json& b) { b["tools"][0]["filters"]["allowed_domains"][0] = "https://x.test"; }},
      {"not strict", [](Json& b) { b["text"]["format"]["strict"] = false; }},
      {"other schema name", [](Json& b) { b["text"]["format"]["name"] = "fields"; }},
      {"field not required",
       [](Json& b) { b["text"]["format"]["schema"]["properties"]["fields"]["required"].erase(0); }},
      {"required out of order",
       [](Json& b) {
         // The same five names in another order: the set is unchanged and the sequence alone is
         // refused.
         b["text"]["format"]["schema"]["required"] =
             Json({"fields", "verified", "accepted_name", "name_status", "traits"});
       }},
      {"extra properties allowed",
       [](Json& b) { b["text"]["format"]["schema"]["properties"]["traits"]["additionalProperties"] = true; }},
      {"trait without its values",
       [](Json& b) {
         b["text"]["format"]["schema"]["properties"]["traits"]["properties"]["Light"]["items"].erase("enum");
       }},
      {"field not a string",
       [](Json& b) { b["text"]["format"]["schema"]["properties"]["fields"]["properties"]["2"]["type"] = "number"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = sound;
    c.spoil(body);
    EXPECT_FALSE(peers::ResponsesService::checkBody(jsonText(body)).empty());
  }
}

}  // namespace
}  // namespace hvl
