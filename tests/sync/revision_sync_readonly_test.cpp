/*
 * Exercises RevisionSyncReadOnly, a client that reads plants, photographs and a change feed from a
 * synchronization server, and pins the error type and message of its refusals. The early tests
 * need no server: they feed tables of inputs to the constructor, endpointForAuth, _decode and the
 * fromJson readers. The later ones talk to the fixture's server, where state holds the records,
 * sync shapes identity and paging, and server injects faults and logs requests. Reading has a
 * fixed order: verifyHealth, then status, then the record calls; verifiedClient returns a client
 * that is already past the first two.
 */
#include "app/sync/revision_sync_readonly.h"

#include <gtest/gtest.h>

#include "app/base/sha256.h"
#include "app/core/production_guards.h"
#include "tests/sync/sync_fixture.h"

namespace hvl::test {
namespace {

// The trailing slash matters: the constructor refuses the same address without it, and
// endpointForAuth must return exactly this text.
const std::string kSync = "https://" + std::string(edition::syncHost) + "/";

// Takes the object by value, so the const templates in the tests stay intact. A key that is absent
// gets added, which is how a metadata field is put on a photograph that has none.
Json patched(Json object, const char* key, Json value) {
  object[key] = std::move(value);
  return object;
}

// Approval goes by the parsed address rather than its spelling: an upper-case host or an explicit
// :443 still names the same origin. Another port, scheme or host, a user name, a query, a
// fragment, a path beyond the root or a missing final slash is each enough for a refusal.
TEST(RevisionSyncEndpoint, ConstructorApprovesOnlyTheSyncOrigin) {
  const std::string host(edition::syncHost);
  struct Case {
    std::string endpoint;
    bool approved;
  };
  const Case cases[] = {
      {kSync, true},
      {"https://" + host + ":443/", true},
      {"https://SYNC.HVL.TEST/", true},
      {"https://" + host, false},
      {"https://" + host + ":8443/", false},
      {"https://" + std::string(edition::authHost) + "/", false},
      {"http://" + host + "/", false},
      {"https://" + host + "/?a=1", false},
      {"https://" + host + "/#x", false},
      {"https://me@" + host + "/", false},
      {"https://" + host + "/v1/", false},
  };
  for (const auto& c : cases) {
    // Construction alone does the checking, so the client can be dropped at once. No request is
    // needed to learn whether the endpoint is accepted.
    auto make = [&] { RevisionSyncReadOnly client("token", "id", "secret", c.endpoint); };
    if (c.approved) {
      EXPECT_NO_THROW(make()) << c.endpoint;
    } else {
      expectFailure<FormatError>(
          make, "The Phase 4D.1 preview requires the designated HTTPS test synchronization host.", c.endpoint);
    }
  }
}

// Each of the three settings must be present, and the id and secret may not contain white space.
// The no-break space row shows that the check goes beyond ASCII blanks.
TEST(RevisionSyncEndpoint, ConstructorNeedsTheSessionAndAccessSettings) {
  struct Case {
    const char* label;
    std::string token, id, secret;
  };
  const Case cases[] = {
      {"no token", "", "id", "secret"},
      {"no id", "token", "", "secret"},
      {"no secret", "token", "id", ""},
      {"id with a space", "token", "access id", "secret"},
      {"secret with a tab", "token", "id", "sec\tret"},
      {"id with a no-break space", "token", "id\u00a0x", "secret"},
  };
  // These rows pass the approved endpoint, so the settings are the only thing left that can be
  // refused.
  for (const auto& c : cases)
    expectFailure<FormatError>([&] { RevisionSyncReadOnly client(c.token, c.id, c.secret, kSync); },
                               "The test login and protected connection settings are required.", c.label);
  // The host is checked before the settings.
  expectFailure<FormatError>([] { RevisionSyncReadOnly client("", "", "", "https://other.hvl.test/"); },
                             "The Phase 4D.1 preview requires the designated HTTPS test synchronization host.");
}

TEST(RevisionSyncEndpoint, SyncEndpointComesOnlyFromTheApprovedAuthAddress) {
  const std::string host(edition::authHost);
  struct Case {
    std::string address;
    bool approved;
  };
  // The saved address must be the root of the authentication host, under much the same rules as
  // the sync endpoint. A leading space is refused, not trimmed, and the sync host itself does not
  // count as an authentication address.
  const Case cases[] = {
      {"https://" + host + "/", true},
      {"https://AUTH.HVL.TEST/", true},
      {"https://" + host + ":443/", true},
      {"https://" + host + ":8443/", false},
      {"https://" + host, false},
      {"http://" + host + "/", false},
      {"https://" + std::string(edition::syncHost) + "/", false},
      {"https://me@" + host + "/", false},
      {"https://" + host + "/?next=1", false},
      {"https://" + host + "/#x", false},
      {"https://" + host + "/auth/", false},
      {" https://" + host + "/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    if (c.approved) {
      // However the approved address is spelled, the result is the one canonical endpoint. The
      // sync address does not inherit the letter case or the port of the input.
      EXPECT_EQ(RevisionSyncReadOnly::endpointForAuth(c.address), kSync) << c.address;
    } else {
      expectFailure<FormatError>([&] { RevisionSyncReadOnly::endpointForAuth(c.address); },
                                 "The saved authentication server is not the approved v0.4.6 test host.", c.address);
    }
  }
}

// The configured identity is consulted as well as the address: both calls here get addresses that
// pass in the tests above, and still fail with StateError instead of FormatError.
TEST(RevisionSyncEndpoint, AStandaloneEditionHasNoSyncEndpoint) {
  // The override outlives this statement and applies to later calls too, so the test has to take
  // it back at its end.
  HvlNasConfiguration::overrideForTesting(HvlNasConfiguration::Identity{true, "", "", ""});
  expectFailure<StateError>([] { RevisionSyncReadOnly::endpointForAuth("https://auth.hvl.test/"); },
                            "Standalone applications do not use NAS synchronization.");
  // Both host names are the normal ones here and the standalone flag is off. Only the last field
  // differs, and that is enough for the constructor to refuse.
  HvlNasConfiguration::overrideForTesting(HvlNasConfiguration::Identity{false, "auth.hvl.test", "sync.hvl.test", "x"});
  expectFailure<StateError>([] { RevisionSyncReadOnly client("t", "i", "s", kSync); },
                            "Explicit independent production NAS identity required.");
  // Clears the override. Without this, later tests in the same process would run under the altered
  // identity and their clients could not be built.
  HvlNasConfiguration::overrideForTesting(std::nullopt);
}

// The size limit is 1048576 bytes, tested from both sides: two braces around 1048574 spaces make
// exactly the limit and are accepted, while 1048575 spaces make 1048577 bytes and are refused.
// Only status 200 counts as success, so 201 fails too. The body must be a JSON object in valid
// UTF-8 without a byte order mark; lists, bare strings, cut-off text and an empty body share one
// message.
TEST(RevisionSyncDecode, AnswersAreCheckedByStatusSizeAndShape) {
  struct Case {
    int status;
    std::string body;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {401, "{}", "NAS login expired. Log out and sign in again."},
      {403, "{}", "Access to the synchronization service was denied."},
      {500, "{}", "Test synchronization service returned HTTP 500."},
      {201, "{}", "Test synchronization service returned HTTP 201."},
      {200, "{" + std::string(1048575, ' ') + "}", "The server response exceeds the preview safety limit."},
      {200, "[1,2]", "The test server returned an invalid JSON response."},
      {200, "\"text\"", "The test server returned an invalid JSON response."},
      {200, "{\"a\":\"\xff\"}", "The test server returned an invalid JSON response."},
      {200, "{\"a\":", "The test server returned an invalid JSON response."},
      {200, "", "The test server returned an invalid JSON response."},
      {200, "\xEF\xBB\xBF{}", "The test server returned an invalid JSON response."},
      {200, "{" + std::string(1048574, ' ') + "}", nullptr},
      {200, "{\"a\":[1]}", nullptr},
  };
  for (const auto& c : cases) {
    // Cuts the body to twelve characters, since two of the rows would otherwise put a megabyte of
    // spaces into a failure report.
    std::string label = std::to_string(c.status) + " " + c.body.substr(0, 12);
    if (c.message) {
      expectFailure<SyncPreviewFailure>([&] { RevisionSyncReadOnly::_decode(c.status, c.body); }, c.message, label);
    } else {
      EXPECT_TRUE(RevisionSyncReadOnly::_decode(c.status, c.body).is_object()) << label;
    }
  }
}

// Rows with two faults fix the order of the checks: with kind and actor both empty the message
// names kind, and a bad metadata value is reported before a bad size. Changing the reading order
// would change the messages.
TEST(RevisionSyncRecords, FieldsAreReadInOrderWithTheirMessages) {
  const Json change{{"seq", 1},      {"kind", "plant"},       {"id", "a"},
                    {"revision", 1}, {"operation", "create"}, {"actor", "x"}};
  // The read functions capture the local templates and helpers by reference, so they may only run
  // while this test body is active.
  struct Case {
    const char* label;
    std::function<void()> read;
    std::string message;
  };
  auto without = [](Json object, const char* key) {
    object.erase(key);
    return object;
  };
  auto with = [](Json object, const char* key, Json value) {
    object[key] = std::move(value);
    return object;
  };
  // A valid photograph without metadata. The size rows step just outside the allowed range: 0
  // bytes, and 52428801, which is 50 * 1024 * 1024 + 1.
  const Json photo{
      {"id", "p"}, {"plant_id", "a"}, {"category", "habit"}, {"sha256", std::string(64, 'a')}, {"bytes", 5}};
  const Json plant{
      {"id", "a"}, {"revision", 2}, {"plant", {{"id", "a"}, {"fields", Json::object()}, {"traits", Json::object()}}}};
  // Numbers must be JSON integers: 1.0 is refused for seq although its value is whole. An
  // upper-case digest is refused too, so checksums have one spelling and can be compared as text.
  const Case cases[] = {
      {"seq missing", [&] { SyncChange::fromJson(without(change, "seq")); }, "Invalid server numeric field: seq."},
      {"seq negative", [&] { SyncChange::fromJson(with(change, "seq", -1)); }, "Invalid server numeric field: seq."},
      {"seq real", [&] { SyncChange::fromJson(with(change, "seq", 1.0)); }, "Invalid server numeric field: seq."},
      {"kind empty, actor empty", [&] { SyncChange::fromJson(with(with(change, "kind", ""), "actor", "")); },
       "Invalid server string field: kind."},
      {"actor number", [&] { SyncChange::fromJson(with(change, "actor", 3)); }, "Invalid server string field: actor."},
      {"photo bytes 0", [&] { SyncPhotoMeta::fromJson(with(photo, "bytes", 0)); },
       "Invalid photograph checksum or size."},
      {"photo bytes too many", [&] { SyncPhotoMeta::fromJson(with(photo, "bytes", 52428801)); },
       "Invalid photograph checksum or size."},
      {"photo digest upper case", [&] { SyncPhotoMeta::fromJson(with(photo, "sha256", std::string(64, 'A'))); },
       "Invalid photograph checksum or size."},
      {"photo metadata null", [&] { SyncPhotoMeta::fromJson(with(photo, "metadata", nullptr)); },
       "Invalid NAS photograph metadata object."},
      {"photo metadata before size", [&] { SyncPhotoMeta::fromJson(with(with(photo, "metadata", 1), "bytes", 0)); },
       "Invalid NAS photograph metadata object."},
      {"plant without traits",
       [&] {
         SyncPlantRecord::fromJson(with(plant, "plant", {{"fields", Json::object()}}));
       },
       "Invalid remote plant payload."},
      {"plant fields a list",
       [&] {
         SyncPlantRecord::fromJson(with(plant, "plant", {{"fields", Json::array()}, {"traits", Json::object()}}));
       },
       "Invalid remote plant payload."},
  };
  for (const auto& c : cases) expectFailure<SyncPreviewFailure>(c.read, c.message, c.label);

  // Leaving metadata out is allowed and gives an empty optional, whereas an explicit null is an
  // error in the table above.
  EXPECT_FALSE(SyncPhotoMeta::fromJson(photo).metadata.has_value());
  // Only the JSON value true marks a record as deleted. The text "true" and the number 1 are read
  // as not deleted, without an error.
  EXPECT_FALSE(SyncPlantRecord::fromJson(with(plant, "deleted", "true")).deleted);
  EXPECT_FALSE(SyncPlantRecord::fromJson(with(plant, "deleted", 1)).deleted);
  EXPECT_TRUE(SyncPlantRecord::fromJson(with(plant, "deleted", true)).deleted);
  // The plant, photograph and event counts are absent as well, yet the error is about
  // production_data. That check therefore comes before the counts are read.
  const Json status{{"service", "s"}, {"schema", "4C1"}, {"source_sha256", "x"}, {"production_data", "yes"}};
  expectFailure<FormatError>([&] { SyncStatus::fromJson(status); }, "Explicit database environment identity required.");
}

// Adds two helpers to the server fixture: seed fills the store with plants, and header looks up
// what a recorded request carried.
class RevisionSyncTest : public SyncStandinTest {
 protected:
  // Numbering from 1001 keeps the ids equally long, so text order and numeric order agree. Each
  // plant adds one event to the feed: seed(7) yields events 1 to 7.
  void seed(int plants) {
    for (int i = 1; i <= plants; ++i) {
      std::string id = "plant-" + std::to_string(1000 + i);
      state->putPlant(peers::SyncServiceState::samplePlant(id, "Latin " + std::to_string(i), "Common"), kUser);
    }
  }
  // Returns a marker for a header that was not sent, which keeps it distinct from one sent with an
  // empty value.
  static std::string header(const peers::SeenRequest& request, const char* name) {
    auto it = request.headers.find(name);
    return it == request.headers.end() ? "<absent>" : it->second;
  }
};

TEST_F(RevisionSyncTest, ReadsEveryRecordOfTheServerOverHttps) {
  seed(7);
  // Deleting keeps the plant as a tombstone and raises its revision from 1 to 2. It is event 8, so
  // it appears at index 7 of the feed below.
  state->deletePlant("plant-1003", kUser);
  auto first = addPhoto("ph-a", "plant-1001", patternBytes(90000, 1));
  addPhoto("ph-b", "plant-1002", patternBytes(1000, 2));
  addPhoto("ph-c", "plant-1002", patternBytes(5000, 3));
  addPhoto("ph-d", "plant-1004", patternBytes(70000, 4));
  addPhoto("ph-e", "plant-1005", patternBytes(3, 5));
  state->deletePhoto("ph-b", kUser);
  // Small pages force the client to follow cursors. Fourteen events arrive as 3+3+3+3+2, and four
  // photographs as 3+1.
  sync->setPageSize(3);

  auto c = client();
  // The calls below depend on this order: status is refused before the health check has passed,
  // and record reads are refused before status has passed.
  c->verifyHealth();
  EXPECT_TRUE(c->healthVerified());
  SyncStatus status = c->status();
  EXPECT_TRUE(c->baselineVerified());
  EXPECT_EQ(status.service, "hvl-v046-sync-production");
  EXPECT_EQ(status.plants, 7);  // the tombstone counts
  EXPECT_EQ(status.deleted, 1);
  // Five photographs were added and one deleted. Unlike a deleted plant, a deleted photograph
  // drops out of the count.
  EXPECT_EQ(status.photos, 4);
  EXPECT_EQ(status.latestEventId, 14);  // 7 + 1 + 5 + 1 events

  auto changes = c->allChanges();
  ASSERT_EQ(changes.size(), 14u);
  // The sequence must run from 1 without gaps across page borders, so a page that was skipped or
  // read twice would show here.
  for (size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i].seq, int64_t(i + 1));
  EXPECT_EQ(changes[7].operation, "delete");
  EXPECT_EQ(changes[7].id, "plant-1003");
  EXPECT_EQ(changes[7].revision, 2);
  EXPECT_EQ(changes.back().kind, "photo");

  auto photos = c->allPhotos();
  ASSERT_EQ(photos.size(), 4u);
  EXPECT_EQ(photos[0].id, "ph-a");
  // The deleted ph-b is missing from the listing, which shifts the rest: index 2 is ph-d with
  // 70000 bytes and index 3 is ph-e with 3 bytes.
  EXPECT_EQ(photos[1].id, "ph-c");
  EXPECT_EQ(photos[3].id, "ph-e");
  EXPECT_EQ(photos[0].sha256, first.sha256);
  EXPECT_EQ(photos[0].metadata->at("credit"), "A. Grower");
  // Pages of three: 5 for the feed, 2 for the photographs.
  EXPECT_EQ(server->requestCount("/sync/v1/changes"), 5u);
  EXPECT_EQ(server->requestCount("/sync/v1/photos"), 2u);

  auto entry = c->plant("plant-1002");
  EXPECT_EQ(entry.revision, 1);
  EXPECT_FALSE(entry.deleted);
  EXPECT_EQ(entry.plant.at("latin"), "Latin 2");
  // Asking for a deleted plant is not an error; the record comes back with its deleted flag set.
  auto tombstone = c->plant("plant-1003");
  EXPECT_TRUE(tombstone.deleted);
  EXPECT_EQ(tombstone.revision, 2);

  // Collects the chunks in order of arrival and hashes the whole, which checks the bytes handed to
  // the callback and not just the outcome the client reports.
  std::string streamed;
  c->streamVerifiedPhotoTo(
      photos[0], [&](std::string_view chunk) { streamed.append(chunk); }, [] { return true; });
  EXPECT_EQ(sha256Hex(streamed), photos[0].sha256);
  EXPECT_EQ(c->downloadVerifiedPhoto(photos[2]), patternBytes(70000, 4));
  EXPECT_EQ(c->verifyPhoto(photos[3]), 3);
}

TEST_F(RevisionSyncTest, SampleLibraryOfTheStandinReadsBackWhole) {
  state->seedSamples("demo");
  auto reader = verifiedClient();
  SyncStatus status = reader->status();
  EXPECT_EQ(status.plants, 4);
  EXPECT_EQ(status.deleted, 1);
  EXPECT_EQ(status.photos, 2);
  auto changes = reader->allChanges();
  EXPECT_EQ(status.latestEventId, changes.back().seq);
  // Looks up each plant named in the feed. The same plant may occur in several events, and a
  // deleted one can still be read.
  for (const auto& change : changes) {
    if (change.kind == "plant") {
      EXPECT_EQ(reader->plant(change.id).id, change.id);
    }
  }
  for (const auto& photo : reader->allPhotos()) EXPECT_EQ(reader->verifyPhoto(photo), photo.bytes);
}

TEST_F(RevisionSyncTest, HealthGoesWithoutTheSessionAndReadsNeedIt) {
  auto c = client();
  expectFailure<SyncPreviewFailure>([&] { c->status(); }, "Verify the test server before sending a NAS session.");
  // The refusal is made locally: nothing reached the server, so the session token was not sent to
  // a host that had yet to identify itself.
  EXPECT_TRUE(server->requests().empty());
  c->verifyHealth();
  c->status();
  // Exactly two requests are expected, health first. The health request carries the access id and
  // secret but no Authorization header; the bearer token first appears on the status request.
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/health");
  EXPECT_EQ(header(seen[0], "Authorization"), "<absent>");
  EXPECT_EQ(header(seen[0], "Accept"), "application/json");
  EXPECT_EQ(header(seen[0], "CF-Access-Client-Id"), kAccessId);
  EXPECT_EQ(header(seen[0], "CF-Access-Client-Secret"), kAccessSecret);
  EXPECT_EQ(seen[1].path, "/sync/v1/status");
  EXPECT_EQ(header(seen[1], "Authorization"), "Bearer " + token);
}

// Both flags must be present with the right JSON type and value: production_data true and
// authenticated_data false. A missing flag counts as a failure, not as a default.
TEST_F(RevisionSyncTest, HealthMustNameTheApprovedServiceExactly) {
  struct Case {
    const char* label;
    std::function<void(peers::SyncIdentity&)> edit;
  };
  const Case cases[] = {
      {"production_data missing", [](auto& i) { i.productionData = nullptr; }},
      {"production_data a text", [](auto& i) { i.productionData = "true"; }},
      {"authenticated_data true", [](auto& i) { i.authenticatedData = true; }},
      {"authenticated_data missing", [](auto& i) { i.authenticatedData = nullptr; }},
      {"other service", [](auto& i) { i.service = "hvl-v046-auth-production"; }},
      {"status down", [](auto& i) { i.status = "down"; }},
  };
  for (const auto& c : cases) {
    // Starts from a fresh default identity, the one the client accepts, so each row differs from
    // it in a single field.
    peers::SyncIdentity identity;
    c.edit(identity);
    sync->setIdentity(identity);
    auto reader = client();
    expectFailure<SyncPreviewFailure>(
        [&] { reader->verifyHealth(); },
        "The HTTPS address does not identify the approved isolated synchronization service.", c.label);
    EXPECT_FALSE(reader->healthVerified()) << c.label;
  }
  // The auth service's own health answer is not the sync service's.
  sync->setIdentity({});
  auto answer = Json{{"status", "ok"}, {"service", "hvl-v046-auth-production"}};
  auto f = fault("/health");
  f.body = jsonText(answer);
  server->addFault(f);
  expectFailure<SyncPreviewFailure>(
      [&] { client()->verifyHealth(); },
      "The HTTPS address does not identify the approved isolated synchronization service.");
}

// Two error types are in play. A production_data that is missing or not a boolean raises
// FormatError, while a proper false, or a wrong service, schema or source digest, raises
// SyncPreviewFailure with the baseline message.
TEST_F(RevisionSyncTest, StatusMustBeTheExpectedBaseline) {
  const Json good{{"service", "hvl-v046-sync-production"},
                  {"schema", "4C1"},
                  {"source_sha256", std::string(edition::sourceSha256)},
                  {"production_data", true},
                  {"plants", 0},
                  {"deleted", 0},
                  {"photos", 0},
                  {"latest_event_id", 0}};
  const std::string baseline =
      "The server database is not the validated isolated Phase 4D baseline. No records were changed.";
  auto with = [&](const char* key, Json value) {
    Json out = good;
    // A discarded Json value serves as the signal to remove the key. Null would not do, because it
    // is a value that a field can really hold.
    if (value.is_discarded()) {
      out.erase(key);
    } else {
      out[key] = std::move(value);
    }
    return out;
  };
  struct Case {
    const char* label;
    Json answer;
    std::string message;
    // Set for the rows that expect FormatError instead of SyncPreviewFailure.
    bool format = false;
  };
  const Case cases[] = {
      {"schema 4C2", with("schema", "4C2"), baseline},
      {"other source digest", with("source_sha256", std::string(64, '0')), baseline},
      {"other service", with("service", "hvl-v046-sync-staging"), baseline},
      {"test data", with("production_data", false), baseline},
      {"production_data a text", with("production_data", "true"), "Explicit database environment identity required.",
       true},
      {"production_data missing", with("production_data", Json(Json::value_t::discarded)),
       "Explicit database environment identity required.", true},
      {"schema missing", with("schema", Json(Json::value_t::discarded)), "Invalid server string field: schema."},
      {"plants negative", with("plants", -1), "Invalid server numeric field: plants."},
      {"latest_event_id real", with("latest_event_id", 2.5), "Invalid server numeric field: latest_event_id."},
  };
  for (const auto& c : cases) {
    server->clearFaults();
    auto f = fault("/sync/v1/status");
    f.body = jsonText(c.answer);
    server->addFault(f);
    auto reader = client();
    // The fault covers only the status path, so health passes and the failure that follows belongs
    // to status.
    reader->verifyHealth();
    if (c.format) {
      expectFailure<FormatError>([&] { reader->status(); }, c.message, c.label);
    } else {
      expectFailure<SyncPreviewFailure>([&] { reader->status(); }, c.message, c.label);
    }
    EXPECT_FALSE(reader->baselineVerified()) << c.label;
    // A rejected status leaves the client unable to read records, even though its health check has
    // passed.
    expectFailure<SyncPreviewFailure>([&] { reader->allChanges(); },
                                      "Verify the isolated NAS baseline before reading synchronization data.", c.label);
  }
  // A later good answer verifies the baseline again; a failed one clears it.
  server->clearFaults();
  auto reader = verifiedClient();
  EXPECT_TRUE(reader->baselineVerified());
  // The server now reports another schema, so a client that was already verified fails its next
  // status call and has to lose its earlier approval.
  sync->setIdentity(peers::SyncIdentity{"ok", nullptr, true, false, "4C2", nullptr});
  EXPECT_THROW(reader->status(), SyncPreviewFailure);
  EXPECT_FALSE(reader->baselineVerified());
  expectFailure<SyncPreviewFailure>([&] { reader->plant("plant-1"); },
                                    "Verify the isolated NAS baseline before reading synchronization data.");
}

// Each row arranges one fault and then calls status on a client whose health check has passed. The
// table separates transport failures, refused statuses and unreadable bodies by their messages.
TEST_F(RevisionSyncTest, PlainReadRefusals) {
  const std::string unreachable =
      "Could not reach the private test sync service. Check its Cloudflare route and Access policy.";
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"redirect",
       [&] {
         auto f = fault("/sync/v1/status");
         // The target is on the approved sync host itself, so a redirect is refused even when it
         // stays on the same host.
         f.redirectTo = "https://" + std::string(edition::syncHost) + "/elsewhere";
         server->addFault(f);
       },
       "The test sync endpoint redirected unexpectedly. No session was forwarded."},
      {"not modified",
       [&] {
         auto f = fault("/sync/v1/status");
         // A 304 is no real redirect, but the client gives it the same refusal.
         f.status = 304;
         server->addFault(f);
       },
       "The test sync endpoint redirected unexpectedly. No session was forwarded."},
      {"declared oversize",
       [&] {
         auto f = fault("/sync/v1/status");
         // One byte over the limit of 1048576.
         f.oversize = 1048577;
         server->addFault(f);
       },
       "The test API response exceeded its size limit."},
      {"streamed oversize",
       [&] {
         auto f = fault("/sync/v1/status");
         f.oversize = 1048577;
         // With no length announced, the client has to notice the excess while the body is
         // arriving.
         f.oversizeDeclared = false;
         server->addFault(f);
       },
       "The test API response exceeded its size limit."},
      {"session expired", [&] { token = "0123"; }, "NAS login expired. Log out and sign in again."},
      {"server error",
       [&] {
         auto f = fault("/sync/v1/status");
         f.status = 502;
         server->addFault(f);
       },
       "Test synchronization service returned HTTP 502."},
      {"compressed body",
       [&] {
         auto f = fault("/sync/v1/status");
         f.contentEncoding = "gzip";
         server->addFault(f);
       },
       "The test server returned an invalid JSON response."},
      {"a list",
       [&] {
         auto f = fault("/sync/v1/status");
         f.body = "[]";
         server->addFault(f);
       },
       "The test server returned an invalid JSON response."},
      {"silent server",
       [&] {
         auto f = fault("/sync/v1/status");
         f.silent = true;
         server->addFault(f);
       },
       unreachable},
  };
  // A silent server ends the call only when the client stops waiting, so these clients get their
  // own limit for the arrival of headers.
  RevisionSyncTimeouts quick;
  quick.readHeaders = 300000;
  const std::string realToken = token;
  for (const auto& c : cases) {
    server->clearFaults();
    token = realToken;
    c.arrange();
    auto reader = client(quick);
    // The client was built with whatever token the row arranged. Restoring the member afterwards
    // keeps the false session from leaking into the clients made further down.
    token = realToken;
    reader->verifyHealth();
    expectFailure<SyncPreviewFailure>([&] { reader->status(); }, c.message, c.label);
  }
  // Access denied by the edge: a wrong access secret.
  server->clearFaults();
  // Built by hand because the secret has to be wrong. Even the health request is turned away,
  // since it passes the access check as well.
  RevisionSyncReadOnly denied(token, kAccessId, "wrong-secret", origin());
  expectFailure<SyncPreviewFailure>([&] { denied.verifyHealth(); },
                                    "Access to the synchronization service was denied.");
  // A body of exactly the limit is read.
  auto f = fault("/health");
  std::string answer = jsonText(Json{{"status", "ok"},
                                     {"service", "hvl-v046-sync-production"},
                                     {"production_data", true},
                                     {"authenticated_data", false}});
  // Pads with spaces just after the opening brace, where JSON allows white space. A body of n
  // bytes gains the limit minus n, so it ends at exactly the limit and still parses to the same
  // object.
  answer.insert(1, std::string(RevisionSyncReadOnly::maxResponseBytes - answer.size(), ' '));
  f.body = answer;
  server->addFault(f);
  EXPECT_NO_THROW(client()->verifyHealth());
  // Nothing answers at all.
  server->stop();
  expectFailure<SyncPreviewFailure>([&] { client(quick)->verifyHealth(); }, unreachable);
}

TEST_F(RevisionSyncTest, ChangeFeedRefusesEveryBrokenPage) {
  seed(7);
  sync->setPageSize(3);
  struct Case {
    peers::PageFault fault;
    std::string message;
  };
  const Case cases[] = {
      {peers::PageFault::repeatPrevious, "Change events were duplicated or returned out of order."},
      {peers::PageFault::outOfOrder, "Change events were duplicated or returned out of order."},
      {peers::PageFault::cursorStuck, "Incremental change cursor did not advance."},
      {peers::PageFault::emptyWithMore, "Incremental change cursor did not advance."},
      {peers::PageFault::cursorInvalid, "Invalid change cursor from NAS."},
      {peers::PageFault::endless, "Incremental change cursor did not advance."},
  };
  // One client serves all the rows. A failed feed does not withdraw the verified baseline,
  // otherwise the second row would report a missing baseline instead of its own message.
  auto reader = verifiedClient();
  for (const auto& c : cases) {
    sync->setChangesFault(c.fault);
    expectFailure<SyncPreviewFailure>([&] { reader->allChanges(); }, c.message, std::to_string(int(c.fault)));
  }
  sync->setChangesFault(peers::PageFault::none);
  struct Body {
    const char* label;
    Json page;
    std::string message;
  };
  // A complete, valid event, so the rows built from it fail only for the cursor, the sequence or
  // the repetition they set up.
  const Json event{{"seq", 1},      {"kind", "plant"},       {"id", "a"},
                   {"revision", 1}, {"operation", "create"}, {"actor", "x"}};
  // The feed starts after 0, so an event with seq 0 is already out of order. In the last row the
  // page ends at seq 1 but points to 2 with more to come; following that cursor could pass over
  // event 2 unseen, so it is refused.
  const Body bodies[] = {
      {"no has_more", Json{{"changes", Json::array()}, {"next_after", 0}}, "Invalid incremental change feed."},
      {"has_more a text", Json{{"changes", Json::array()}, {"has_more", "no"}, {"next_after", 0}},
       "Invalid incremental change feed."},
      {"changes an object", Json{{"changes", Json::object()}, {"has_more", false}, {"next_after", 0}},
       "Invalid incremental change feed."},
      {"item a number", Json{{"changes", {1}}, {"has_more", false}, {"next_after", 1}}, "Invalid change event."},
      {"item without actor",
       Json{{"changes", {Json{{"seq", 1}, {"kind", "plant"}, {"id", "a"}, {"revision", 1}, {"operation", "create"}}}},
            {"has_more", false},
            {"next_after", 1}},
       "Invalid server string field: actor."},
      {"seq 0", Json{{"changes", {patched(event, "seq", 0)}}, {"has_more", false}, {"next_after", 0}},
       "Change events were duplicated or returned out of order."},
      {"repeated seq in a page", Json{{"changes", {event, event}}, {"has_more", false}, {"next_after", 1}},
       "Change events were duplicated or returned out of order."},
      {"next_after missing", Json{{"changes", {event}}, {"has_more", false}}, "Invalid change cursor from NAS."},
      {"next_after negative", Json{{"changes", Json::array()}, {"has_more", false}, {"next_after", -1}},
       "Invalid change cursor from NAS."},
      {"next_after past the page", Json{{"changes", {event}}, {"has_more", true}, {"next_after", 2}},
       "Incremental change cursor did not advance."},
  };
  for (const auto& b : bodies) {
    // Removes the previous row's fault, so that only the current page is served for this path.
    server->clearFaults();
    auto f = fault("/sync/v1/changes");
    f.body = jsonText(b.page);
    server->addFault(f);
    expectFailure<SyncPreviewFailure>([&] { reader->allChanges(); }, b.message, b.label);
  }
  // A cursor that stays put ends the feed normally when nothing more is said to come.
  server->clearFaults();
  auto f = fault("/sync/v1/changes");
  f.body = jsonText(Json{{"changes", Json::array()}, {"has_more", false}, {"next_after", 0}});
  server->addFault(f);
  EXPECT_TRUE(reader->allChanges().empty());
}

TEST_F(RevisionSyncTest, ChangeFeedStopsAtItsPageLimit) {
  seed(100);
  // With one event per page, the number of events equals the number of requests, which puts the
  // limit at one hundred pages.
  sync->setPageSize(1);
  auto reader = verifiedClient();
  // One hundred pages, the last saying no more: the whole feed.
  EXPECT_EQ(reader->allChanges().size(), 100u);
  // One event more and the hundredth page still wants more.
  state->putPlant(peers::SyncServiceState::samplePlant("plant-extra", "Extra", "Extra"), kUser);
  expectFailure<SyncPreviewFailure>([&] { reader->allChanges(); }, "The change feed exceeded the preview page limit.");
  // 100 requests for the complete feed and 100 for the refused one. The client gives up after the
  // hundredth page and does not ask for another.
  EXPECT_EQ(server->requestCount("/sync/v1/changes"), 200u);
}

TEST_F(RevisionSyncTest, PhotoListingPagesInUtf16OrderAndRefusesBrokenPages) {
  // U+1F33F sorts before U+FF5E by UTF-16 code units, after it by UTF-8 bytes.
  const std::string herb = "ph-\xF0\x9F\x8C\xBF", tilde = "ph-\xEF\xBD\x9E";
  // Added in the reverse of the expected order, so the listing cannot pass by merely echoing
  // insertion order.
  addPhoto(tilde, "plant-1", patternBytes(10, 1));
  addPhoto(herb, "plant-1", patternBytes(10, 2));
  addPhoto("ph a&b", "plant-1", patternBytes(10, 3));
  sync->setPageSize(1);
  auto reader = verifiedClient();
  auto photos = reader->allPhotos();
  ASSERT_EQ(photos.size(), 3u);
  EXPECT_EQ(photos[0].id, "ph a&b");
  EXPECT_EQ(photos[1].id, herb);
  EXPECT_EQ(photos[2].id, tilde);
  // The cursor travels as a query component.
  auto seen = server->requests();
  // Guards the indexing below. The first two requests are the health and status calls of
  // verifiedClient, so the photograph pages start at index 2.
  ASSERT_GE(seen.size(), 4u);
  // The first page is asked for with an empty cursor. The client requests 100 items whatever page
  // size the server applies.
  EXPECT_EQ(seen[2].target, "/sync/v1/photos?after=&limit=100");
  // The space becomes %20 and the ampersand %26. Sent raw, the ampersand would end the cursor and
  // start another query parameter.
  EXPECT_EQ(seen[3].target, "/sync/v1/photos?after=ph%20a%26b&limit=100");

  struct Case {
    peers::PageFault fault;
    std::string message;
  };
  const Case cases[] = {
      {peers::PageFault::repeatPrevious, "Photo metadata IDs are duplicated or out of order."},
      {peers::PageFault::cursorStuck, "Photograph metadata cursor did not advance."},
      {peers::PageFault::emptyWithMore, "Photograph metadata cursor did not advance."},
      {peers::PageFault::cursorInvalid, "Invalid photo cursor from NAS."},
      {peers::PageFault::endless, "Photograph metadata cursor did not advance."},
  };
  for (const auto& c : cases) {
    sync->setPhotosFault(c.fault);
    expectFailure<SyncPreviewFailure>([&] { reader->allPhotos(); }, c.message, std::to_string(int(c.fault)));
  }
  sync->setPhotosFault(peers::PageFault::none);
  // A page with a single photograph has no order to break, so this fault needs all three on one
  // page.
  sync->setPageSize(100);
  sync->setPhotosFault(peers::PageFault::outOfOrder);
  expectFailure<SyncPreviewFailure>([&] { reader->allPhotos(); }, "Photo metadata IDs are duplicated or out of order.");
  sync->setPhotosFault(peers::PageFault::none);

  const Json item{
      {"id", "p1"}, {"plant_id", "a"}, {"category", "habit"}, {"sha256", std::string(64, 'a')}, {"bytes", 5}};
  struct Body {
    const char* label;
    Json page;
    std::string message;
  };
  // The photograph cursor is a string, so the number 0 is refused here although it is a valid
  // cursor for the change feed.
  const Body bodies[] = {
      {"photos missing", Json{{"has_more", false}, {"next_after", ""}}, "Invalid photograph metadata page."},
      {"item a text", Json{{"photos", {"p1"}}, {"has_more", false}, {"next_after", "p1"}},
       "Invalid photograph metadata."},
      {"metadata null",
       Json{{"photos", {patched(item, "metadata", nullptr)}}, {"has_more", false}, {"next_after", "p1"}},
       "Invalid NAS photograph metadata object."},
      {"empty id", Json{{"photos", {patched(item, "id", "")}}, {"has_more", false}, {"next_after", ""}},
       "Invalid server string field: id."},
      {"next_after a number", Json{{"photos", Json::array()}, {"has_more", false}, {"next_after", 0}},
       "Invalid photo cursor from NAS."},
  };
  for (const auto& b : bodies) {
    server->clearFaults();
    auto f = fault("/sync/v1/photos");
    f.body = jsonText(b.page);
    server->addFault(f);
    expectFailure<SyncPreviewFailure>([&] { reader->allPhotos(); }, b.message, b.label);
  }
  server->clearFaults();
  auto f = fault("/sync/v1/photos");
  // The unmodified item passes, which shows that the refusals above came from the changes made to
  // it and not from its missing metadata.
  f.body = jsonText(Json{{"photos", {item}}, {"has_more", false}, {"next_after", "p1"}});
  server->addFault(f);
  auto listed = reader->allPhotos();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].metadata.has_value());
}

TEST_F(RevisionSyncTest, PhotoListingStopsAtItsPageLimit) {
  // 101 photographs at one per page: the hundredth page still announces more, so the listing is
  // refused and not returned cut short. The ids run from ph-1000 to ph-1100, all equally long, so
  // they sort in the order they were added.
  for (int i = 0; i < 101; ++i) {
    peers::SyncServiceState::Photo photo;
    photo.id = "ph-" + std::to_string(1000 + i);
    photo.plantId = "plant-1";
    photo.category = "habit";
    state->putPhoto(photo, "x" + std::to_string(i), kUser);
  }
  sync->setPageSize(1);
  auto reader = verifiedClient();
  expectFailure<SyncPreviewFailure>([&] { reader->allPhotos(); }, "Photo metadata exceeded the preview page limit.");
  EXPECT_EQ(server->requestCount("/sync/v1/photos"), 100u);
}

TEST_F(RevisionSyncTest, PlantIdsAreCheckedAndSentEncoded) {
  state->putPlant(peers::SyncServiceState::samplePlant("a:b@c.d", "Latin", "Common"), kUser);
  auto reader = verifiedClient();
  // Drops the health and status requests made by verifiedClient, so the log shows only what the
  // plant calls send.
  server->clearRequests();
  struct Case {
    const char* label;
    std::string id;
  };
  // A bad id is the caller's error and raises FormatError before any request. Ids of dots alone
  // are refused although a dot is allowed within an id; as a path segment, one or two dots would
  // be resolved away and change the address.
  const Case refused[] = {
      {"129 characters", std::string(129, 'a')},
      {"a slash", "a/b"},
      {"empty", ""},
      {"one dot", "."},
      {"two dots", ".."},
      {"three dots", "..."},
      {"a space", "a b"},
      {"a percent", "a%2F"},
      {"non-ASCII", "pl\xC3\xA4nt"},
  };
  for (const auto& c : refused) expectFailure<FormatError>([&] { reader->plant(c.id); }, "Invalid plant ID.", c.label);
  EXPECT_TRUE(server->requests().empty());

  auto record = reader->plant("a:b@c.d");
  EXPECT_EQ(record.id, "a:b@c.d");
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The colon and the at sign are percent-encoded and the dot is left as it is. The record that
  // comes back still has the plain id.
  EXPECT_EQ(seen[0].target, "/sync/v1/plants/a%3Ab%40c.d");
  // An id of 128 characters is asked for (this one is unknown).
  expectFailure<SyncPreviewFailure>([&] { reader->plant(std::string(128, 'z')); },
                                    "Test synchronization service returned HTTP 404.");
}

// Both ids in the answer must equal the one requested: the record's own and the one inside the
// plant entry. A missing inner id counts as a mismatch, not as something to fill in.
TEST_F(RevisionSyncTest, PlantRecordMustBeTheOneAskedFor) {
  state->putPlant(peers::SyncServiceState::samplePlant("plant-1", "Latin", "Common"), kUser);
  auto reader = verifiedClient();
  const Json entry = peers::SyncServiceState::samplePlant("plant-1", "Latin", "Common");
  struct Case {
    const char* label;
    Json answer;
    std::string message;
  };
  const Case cases[] = {
      {"other record id", Json{{"id", "plant-2"}, {"revision", 1}, {"plant", entry}},
       "The remote plant identity did not match its record."},
      {"other entry id", Json{{"id", "plant-1"}, {"revision", 1}, {"plant", patched(entry, "id", "plant-2")}},
       "The remote plant identity did not match its record."},
      {"entry without id",
       Json{{"id", "plant-1"},
            {"revision", 1},
            {"plant",
             [&] {
               // Works on a copy, because the rows share entry and the others need its id.
               Json e = entry;
               e.erase("id");
               return e;
             }()}},
       "The remote plant identity did not match its record."},
      {"revision missing", Json{{"id", "plant-1"}, {"plant", entry}}, "Invalid server numeric field: revision."},
      {"entry a list", Json{{"id", "plant-1"}, {"revision", 1}, {"plant", Json::array()}},
       "Invalid remote plant payload."},
  };
  for (const auto& c : cases) {
    server->clearFaults();
    auto f = fault("/sync/v1/plants/plant-1");
    f.body = jsonText(c.answer);
    server->addFault(f);
    expectFailure<SyncPreviewFailure>([&] { reader->plant("plant-1"); }, c.message, c.label);
  }
  server->clearFaults();
  // With the faults gone, an unknown plant surfaces as the server's 404 and not as an empty
  // record.
  expectFailure<SyncPreviewFailure>([&] { reader->plant("plant-9"); },
                                    "Test synchronization service returned HTTP 404.");
}

}  // namespace
}  // namespace hvl::test
