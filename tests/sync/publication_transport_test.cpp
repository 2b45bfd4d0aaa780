#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/base/sha256.h"
#include "app/sync/publication_request.h"
#include "app/sync/publication_transport.h"
#include "tests/peers/sample_images.h"
#include "tests/sync/sync_write_fixture.h"

namespace hvl::test {
namespace {

// What a test keeps of an answer. The status stays 0 until response headers arrive.
struct Sent {
  int status = 0;
  std::string contentType;
  std::string body;
  // Parses the body anew on each call, so it is meant for answers that carry JSON; tests of a
  // refusal look at the status alone.
  Json json() const { return parseJson(body); }
};

// Publication requests go out as the publication road sends them: prepared
// against the transport's origin and session headers, then one exchange.
class PublicationTransportTest : public SyncWriteStandinTest {
 protected:
  Sent send(const PublicationRequest& request) {
    auto t = transport();
    // A request that breaks a rule is thrown out here, before anything is sent.
    GuardedRequest prepared = PublicationTransport::prepare(t.origin(), request, t.sessionHeaders());
    Sent sent;
    ExchangeHandler<void> handler;
    handler.response = [&](const GuardedResponse& r, const ExchangeCheck&) {
      sent.status = r.status;
      // An answer without a content type leaves an empty string.
      sent.contentType = r.header("content-type").value_or("");
    };
    // The body may come in several pieces, so they are appended. The handlers write into the local
    // variable by reference, which works because the exchange is over before send() returns.
    handler.chunk = [&](std::string_view chunk, const ExchangeCheck&) { sent.body.append(chunk); };
    // Allows 30 seconds. When the answer is lost this throws, so a caller never gets a half-filled
    // result.
    t._exchange(prepared, 30 * kMicrosPerSecond, handler);
    return sent;
  }

  // The expected revision is the one being replaced, with 0 for an entry that does not exist yet.
  // Deleting is the same PUT with the plant marked as deleted.
  static PublicationRequest plantPut(const std::string& id, int64_t expected, const std::string& requestId,
                                     bool deleted = false) {
    Json plant = peers::SyncServiceState::samplePlant(id, "Acer rubrum", "Red maple");
    plant["deleted"] = deleted;
    Json body{{"expected_revision", expected}, {"plant", plant}, {"device", "Hortavel"}, {"request_id", requestId}};
    return PublicationRequest("PUT", "/sync/v1/plants/" + id, {{"Content-Type", "application/json"}}, jsonText(body));
  }

  // Digest and length are announced before any bytes are sent, which lets the service hold the
  // chunks and the commit to them.
  static PublicationRequest uploadStart(const std::string& photoId, const std::string& plantId,
                                        const std::string& bytes, const std::string& requestId) {
    Json body{{"photo_id", photoId},           {"plant_id", plantId},   {"category", "leaf"},
              {"sha256", sha256Hex(bytes)},    {"bytes", bytes.size()}, {"citation", "A. Grower | own photograph"},
              {"file_name", photoId + ".png"}, {"device", "Hortavel"},  {"request_id", requestId}};
    return PublicationRequest("POST", "/sync/v1/photo-uploads", {{"Content-Type", "application/json"}}, jsonText(body));
  }

  // The offset says where this piece starts in the whole photograph, and must equal the number of
  // bytes already received.
  static PublicationRequest chunk(const std::string& uploadId, size_t offset, const std::string& bytes) {
    return PublicationRequest(
        "PATCH", "/sync/v1/photo-uploads/" + uploadId,
        {{"Content-Type", "application/octet-stream"}, {"X-Upload-Offset", std::to_string(offset)}}, bytes);
  }

  // The same number gives the same id, so repeating it makes a resend and a new number makes a new
  // operation.
  static std::string rid(int n) { return sha256Hex("request " + std::to_string(n)); }
};

// seq counts changes across the whole service, while revision counts those of one entry; here both
// run 1, 2 because there is only one entry.
TEST_F(PublicationTransportTest, PlantUpsertAndTombstoneGetReceiptsTheFeedAgreesWith) {
  Sent created = send(plantPut("acer-rubrum", 0, rid(1)));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.contentType, "application/json");
  Json first = created.json();
  EXPECT_EQ(first, (Json{{"ok", true}, {"id", "acer-rubrum"}, {"seq", 1}, {"revision", 1}, {"operation", "create"}}));

  // Expects revision 1, which the creation above produced. The service reports the deletion as
  // "update".
  Json tombstone = send(plantPut("acer-rubrum", 1, rid(2), true)).json();
  EXPECT_EQ(tombstone["revision"], 2);
  EXPECT_EQ(tombstone["operation"], "update");

  auto client = verifiedClient();
  SyncStatus status = client->status();
  // The deleted entry is still counted among the plants, and once more under deleted.
  EXPECT_EQ(status.plants, 1);
  EXPECT_EQ(status.deleted, 1);
  EXPECT_EQ(status.latestEventId, 2);
  auto feed = client->allChanges();
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[1].operation, "update");
  EXPECT_EQ(feed[1].revision, 2);
  EXPECT_EQ(feed[1].seq, tombstone["seq"].get<int64_t>());
  SyncPlantRecord record = client->plant("acer-rubrum");
  EXPECT_TRUE(record.deleted);
  EXPECT_EQ(record.revision, 2);
}

TEST_F(PublicationTransportTest, AResentRequestIdGetsTheSameReceiptAndAppliesOnce) {
  Json first = send(plantPut("ilex-opaca", 0, rid(1))).json();
  Sent again = send(plantPut("ilex-opaca", 0, rid(1)));
  EXPECT_EQ(again.json(), first);
  // Two sends, but one event and one revision: the second was answered without being applied.
  EXPECT_EQ(state->latestSeq(), 1);
  EXPECT_EQ(state->entry("ilex-opaca")->revision, 1);

  // The same id with other content is not a resend.
  EXPECT_EQ(send(plantPut("ilex-opaca", 1, rid(1))).status, 409);
  // A stale expected revision is a conflict and changes nothing.
  EXPECT_EQ(send(plantPut("ilex-opaca", 0, rid(3))).status, 409);
  EXPECT_EQ(state->latestSeq(), 1);
}

// For the sender a lost answer looks like a failure even though the write took effect. Resending
// with the same id is what tells the two apart.
TEST_F(PublicationTransportTest, AReceiptLostAfterApplyingIsRecoveredByResending) {
  peers::WriteFault drop;
  drop.route = peers::WriteRoute::plants;
  drop.dropResponse = true;
  syncWrite->addFault(drop);
  EXPECT_THROW(send(plantPut("cornus-florida", 0, rid(7))), Failure);
  EXPECT_EQ(state->entry("cornus-florida")->revision, 1);

  // The fault was used up by one request, so this one gets through. It reports "create" at
  // revision 1, the receipt of the first attempt.
  Json receipt = send(plantPut("cornus-florida", 0, rid(7))).json();
  EXPECT_EQ(receipt["revision"], 1);
  EXPECT_EQ(receipt["operation"], "create");
  EXPECT_EQ(state->latestSeq(), 1);
}

TEST_F(PublicationTransportTest, RefusalsLeaveTheServiceUnchanged) {
  for (int status : {409, 412, 500}) {
    peers::WriteFault refuse;
    refuse.route = peers::WriteRoute::plants;
    refuse.refuse = status;
    syncWrite->addFault(refuse);
    // The status doubles as the number for the request id, which gives each turn an id of its own.
    EXPECT_EQ(send(plantPut("quercus-alba", 0, rid(status))).status, status);
  }
  // No entry, no event and no applied write: a refusal must not leave a part of the change behind.
  EXPECT_FALSE(state->entry("quercus-alba"));
  EXPECT_EQ(state->latestSeq(), 0);
  EXPECT_EQ(syncWrite->appliedCount(), 0);
}

TEST_F(PublicationTransportTest, APhotographUploadsInMebibyteChunksAndCommitsAtRevisionOne) {
  send(plantPut("acer-rubrum", 0, rid(1)));
  // A real image over two chunks long.
  std::string png = peers::samplePng(800, 1000, 3);
  // More than 2097152 bytes means at least three chunks, the last of which may be short.
  ASSERT_GT(png.size(), 2u * 1048576);
  Sent started = send(uploadStart("acer-leaf-1", "acer-rubrum", png, rid(2)));
  ASSERT_EQ(started.status, 201);
  Json open = started.json();
  std::string uploadId = open["upload_id"];
  EXPECT_EQ(uploadId.size(), 32u);
  EXPECT_EQ(open["state"], "open");
  EXPECT_EQ(open["offset"], 0);
  EXPECT_EQ(open["chunk_max"], 1048576);
  EXPECT_EQ(open["bytes"], png.size());
  // The interrupted start sent again names the same upload.
  EXPECT_EQ(send(uploadStart("acer-leaf-1", "acer-rubrum", png, rid(2))).json()["upload_id"], uploadId);

  size_t offset = 0;
  // For example, 2500000 bytes would go out as 1048576, 1048576 and 402848, with the service
  // reporting the running total after each.
  while (offset < png.size()) {
    size_t n = std::min<size_t>(1048576, png.size() - offset);
    Sent sent = send(chunk(uploadId, offset, png.substr(offset, n)));
    // Stops at the first refusal, since later chunks would no longer start at the received offset.
    ASSERT_EQ(sent.status, 200) << sent.body;
    offset += n;
    EXPECT_EQ(sent.json()["offset"], offset);
  }
  Json inspected = send(PublicationRequest("GET", "/sync/v1/photo-uploads/" + uploadId)).json();
  EXPECT_EQ(inspected["offset"], png.size());
  // Having all the bytes does not finish the upload; it stays open until the commit.
  EXPECT_EQ(inspected["state"], "open");

  Json receipt = send(PublicationRequest("POST", "/sync/v1/photo-uploads/" + uploadId + "/commit")).json();
  EXPECT_EQ(receipt["ok"], true);
  EXPECT_EQ(receipt["id"], "acer-leaf-1");
  EXPECT_EQ(receipt["plant_id"], "acer-rubrum");
  EXPECT_EQ(receipt["sha256"], sha256Hex(png));
  EXPECT_EQ(receipt["bytes"], png.size());
  EXPECT_EQ(receipt["revision"], 1);
  // The plant took event 1, so the photograph is event 2 although its own revision is 1.
  EXPECT_EQ(receipt["seq"], 2);
  // A commit sent again, and an inspection after it, give the same receipt.
  EXPECT_EQ(send(PublicationRequest("POST", "/sync/v1/photo-uploads/" + uploadId + "/commit")).json(), receipt);
  Json complete = send(PublicationRequest("GET", "/sync/v1/photo-uploads/" + uploadId)).json();
  EXPECT_EQ(complete["state"], "complete");
  EXPECT_EQ(complete["result"], receipt);

  auto client = verifiedClient();
  EXPECT_EQ(client->status().photos, 1);
  auto photos = client->allPhotos();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].category, "leaf");
  // Closes the circle: the reading client gets back the same bytes that went up in pieces.
  EXPECT_EQ(client->downloadVerifiedPhoto(photos[0]), png);
  auto feed = client->allChanges();
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[1].kind, "photo");
  EXPECT_EQ(feed[1].operation, "create");
}

// The refused chunks must not move the received offset; the full chunk sent later at offset 0 is
// accepted, which proves it.
TEST_F(PublicationTransportTest, TheUploadRefusesWhatDoesNotContinueIt) {
  send(plantPut("acer-rubrum", 0, rid(1)));
  std::string png = peers::samplePng(40, 30, 5);
  std::string uploadId = send(uploadStart("acer-leaf-2", "acer-rubrum", png, rid(2))).json()["upload_id"];
  std::string commit = "/sync/v1/photo-uploads/" + uploadId + "/commit";

  EXPECT_EQ(send(PublicationRequest("POST", commit)).status, 409);     // nothing received yet
  EXPECT_EQ(send(chunk(uploadId, 5, png.substr(0, 10))).status, 409);  // not at the received offset
  EXPECT_EQ(send(chunk(uploadId, 0, png + "x")).status, 413);          // past the announced length
  EXPECT_EQ(send(chunk("0123456789abcdef0123456789abcdef", 0, png)).status, 404);
  // A photograph the entry does not have yet, for an entry the server lacks.
  EXPECT_EQ(send(uploadStart("orphan-1", "no-such-entry", png, rid(3))).status, 409);

  // Bytes that are not the announced ones do not commit.
  std::string other = png;
  // Flips a single bit, so the length still matches the announcement and the digest alone is
  // wrong. The chunk is therefore accepted and the commit refused.
  other[other.size() / 2] ^= 0x20;
  ASSERT_EQ(send(chunk(uploadId, 0, other)).status, 200);
  EXPECT_EQ(send(PublicationRequest("POST", commit)).status, 422);
  EXPECT_FALSE(state->photo("acer-leaf-2"));
  // The one event is the plant's.
  EXPECT_EQ(state->latestSeq(), 1);
}

TEST_F(PublicationTransportTest, AChunkWhoseAnswerWasLostShowsInTheInspection) {
  send(plantPut("acer-rubrum", 0, rid(1)));
  std::string png = peers::samplePng(700, 600, 9);
  // The image must be longer than a chunk, so that the first piece is a full one and leaves the
  // upload unfinished.
  ASSERT_GT(png.size(), 1048576u);
  std::string uploadId = send(uploadStart("acer-leaf-3", "acer-rubrum", png, rid(2))).json()["upload_id"];
  peers::WriteFault drop;
  drop.route = peers::WriteRoute::uploadChunk;
  drop.dropResponse = true;
  syncWrite->addFault(drop);
  EXPECT_THROW(send(chunk(uploadId, 0, png.substr(0, 1048576))), Failure);
  Json inspected = send(PublicationRequest("GET", "/sync/v1/photo-uploads/" + uploadId)).json();
  // The chunk was stored although its answer never came, so a sender has to ask for the offset and
  // go on from there, not send the same piece again.
  EXPECT_EQ(inspected["offset"], 1048576);
  EXPECT_EQ(inspected["photo_id"], "acer-leaf-3");
  EXPECT_EQ(inspected["chunk_max"], 1048576);
}

TEST_F(PublicationTransportTest, TheStartBodyTellsTheTwoUploadProtocolsApart) {
  send(plantPut("acer-rubrum", 0, rid(1)));
  peers::SyncServiceState::Photo photo;
  photo.id = "acer-leaf-1";
  photo.plantId = "acer-rubrum";
  photo.category = "leaf";
  // Puts the photograph straight into the state, so that it exists before either protocol is
  // tried.
  state->putPhoto(photo, peers::samplePng(30, 20, 1), kUser);
  std::string png = peers::samplePng(300, 400, 2);
  // Long enough for both pieces cut below to have their full length.
  ASSERT_GT(png.size(), 262145u);

  // A publication upload never replaces a photograph the server has.
  EXPECT_EQ(send(uploadStart("acer-leaf-1", "acer-rubrum", png, rid(2))).status, 409);

  // This body names an operation and an expected revision, which the one from uploadStart() lacks,
  // and the answer shows another chunk limit: 262144 instead of 1048576.
  Json body{{"operation", "replace"},  {"photo_id", "acer-leaf-1"}, {"plant_id", "acer-rubrum"}, {"request_id", rid(3)},
            {"expected_revision", 1},  {"file_name", "leaf.png"},   {"sha256", sha256Hex(png)},  {"bytes", png.size()},
            {"citation", "A. Grower"}, {"device", "Kitchen laptop"}};
  Sent started = send(
      PublicationRequest("POST", "/sync/v1/photo-uploads", {{"Content-Type", "application/json"}}, jsonText(body)));
  ASSERT_EQ(started.status, 201);
  EXPECT_EQ(started.json()["chunk_max"], 262144);
  std::string uploadId = started.json()["upload_id"];
  // One byte over the limit is refused, and the next line sends exactly the limit from offset 0
  // again.
  EXPECT_EQ(send(chunk(uploadId, 0, png.substr(0, 262145))).status, 413);
  EXPECT_EQ(send(chunk(uploadId, 0, png.substr(0, 262144))).json()["offset"], 262144);
}

TEST_F(PublicationTransportTest, TheSampleGalleryIsConsistentOnBothSides) {
  peers::SyncWriteService::seedGallery(*state, kUser);
  auto client = verifiedClient();
  SyncStatus status = client->status();
  auto feed = client->allChanges();
  auto photos = client->allPhotos();
  EXPECT_EQ(status.latestEventId, feed.back().seq);
  // Holds only if event numbers start at 1 and have no gaps.
  EXPECT_EQ(int64_t(feed.size()), status.latestEventId);
  EXPECT_EQ(int64_t(photos.size()), status.photos);
  std::set<std::string> categories;
  for (const auto& photo : photos) categories.insert(photo.category);
  // The set ignores the order of the photographs and repeated categories.
  EXPECT_EQ(categories, (std::set<std::string>{"bark_stem", "flower", "fruit", "leaf", "whole"}));
  // The first eight bytes of a PNG file are its fixed signature.
  EXPECT_EQ(client->downloadVerifiedPhoto(photos.front()).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Every sample layout passes the transport's inventory check.
  auto layouts = transport().fetchPhotoPresentation();
  // Two layouts for each of the five categories, so ten.
  EXPECT_EQ(layouts.size(), categories.size() * 2);
  // Reading status, feed, photographs and layouts must not create events.
  EXPECT_EQ(state->latestSeq(), status.latestEventId);
}

}  // namespace
}  // namespace hvl::test
