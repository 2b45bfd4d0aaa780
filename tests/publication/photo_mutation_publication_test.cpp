/*
 * These tests follow locally replaced and deleted photographs from review to the server and back.
 * A review compares the library with the accepted snapshot, an approval fixes its fingerprint, and
 * publishing puts rows in a queue database in the mutation folder and sends them. A row goes from
 * pending to acknowledged on the server's receipt, and to reconciled once an applied feed and
 * snapshot prove the change. Most tests build a fresh MutationSite, edit it, approve, publish,
 * then compare exact messages, row states and server contents. The table tests change one
 * condition per case, so the order of edit, approval and later change matters.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/nas_library.h"
#include "app/publication/photo_mutation_queue.h"
#include "tests/publication/mutation_publication_fixture.h"
#include "tests/support/failures.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// Compared in full, so the count is checked too. A repeated publication that sends nothing returns
// the same text, because rows acknowledged earlier are counted.
const std::string kAcknowledged2 =
    "2 photograph mutation(s) acknowledged by TEST NAS. Persistent receipts retained. Library reconciliation is still "
    "required.";

// "operation:photo_id" of each review item, in review order.
std::vector<std::string> itemsOf(const Json& review) {
  // A null review has nothing to iterate and gives an empty list, which is what the cases that
  // expect a failure compare against.
  std::vector<std::string> out;
  for (const Json& item : review)
    out.push_back(item["operation"].get<std::string>() + ":" + item["photo_id"].get<std::string>());
  return out;
}

// Returns a copy, so a caller can change the record and push it back as a second one without
// altering the snapshot's own entry. An id that is not in the snapshot gives a null value.
Json acceptedRecord(MutationSite& site, const std::string& id) {
  for (const Json& photo : site.nas().acceptedSnapshot["photos"])
    if (photo["id"] == id) return photo;
  return nullptr;
}

// A queue on the site's mutation folder, as another run left it.
struct QueueHandle {
  explicit QueueHandle(MutationSite& site)
      : db(PhotoMutationQueue::openDatabase(site.library())), queue(*db, site.folder()) {}
  // Declared before the queue because members are built in declaration order and destroyed in
  // reverse: the queue takes a reference to this database and must not outlive it.
  std::unique_ptr<SQLite::Database> db;
  PhotoMutationQueue queue;
};

// Queues a replacement by hand, in a state that agrees with itself: digest and size are computed
// from the bytes given. Any mismatch a test then sees is against the approval, not inside the row.
void enqueueReplacement(MutationSite& site, const std::string& photoId, int64_t revision, const std::string& bytes) {
  QueueHandle handle(site);
  // The id comes first because it names the copy on disk, the file name in the media and the row;
  // all three must agree.
  const std::string requestId = newToken();
  PhotoMutationMedia media;
  media.mediaPath = handle.queue.writeReplacementCopy(requestId, ".png", bytes).string();
  media.fileName = requestId + ".png";
  media.digest = sha256Hex(bytes);
  media.bytes = int64_t(bytes.size());
  media.citation = "A. Grower";
  media.device = "Kitchen laptop";
  handle.queue.enqueue(MutationSite::kUser, revision, "replace", photoId, "aster", requestId, media);
}

// Each case edits one fresh library and expects either a list of items or a refusal. A photograph
// whose entry or category differs from the accepted record makes the whole review fail instead of
// being listed.
TEST(PhotoMutationReviewTest, ListsChangedAndMissingPhotographsAndRefusesMovedOnes) {
  struct Case {
    std::string label;
    std::function<void(MutationSite&)> edit;
    std::vector<std::string> items;
    // The text failureOf gives when nothing was thrown, so cases that should succeed can leave it
    // out.
    std::string failure = "(passed)";
  };
  const std::string moved = "Bad state: Existing photograph ownership or category changed.";
  const std::vector<Case> cases = {
      {"unchanged", [](MutationSite&) {}, {}},
      {"changed file", [](MutationSite& s) { s.replaceLocally("p-leaf", MutationSite::image(7)); }, {"replace:p-leaf"}},
      {"missing photograph", [](MutationSite& s) { s.deleteLocally("p-flower"); }, {"delete:p-flower"}},
      {"both, sorted by id",
       [](MutationSite& s) {
         // Edited in the order whole, flower, leaf, while the expected list runs flower, leaf,
         // whole. The review's order therefore does not depend on the order of the edits.
         s.replaceLocally("p-whole", MutationSite::image(8));
         s.deleteLocally("p-flower");
         s.replaceLocally("p-leaf", MutationSite::image(7));
       },
       {"delete:p-flower", "replace:p-leaf", "replace:p-whole"}},
      // Its rows stay until the server's deletion is applied.
      {"entry deleted locally",
       [](MutationSite& s) { s.execLibrary("UPDATE plants SET deleted=1 WHERE id='salvia'"); },
       {"delete:p-whole"}},
      {"moved to another category",
       [](MutationSite& s) { s.execLibrary("UPDATE photos SET category='whole' WHERE id='p-leaf'"); },
       {},
       moved},
      {"moved to another entry",
       [](MutationSite& s) { s.execLibrary("UPDATE photos SET plant_id='salvia' WHERE id='p-flower'"); },
       {},
       moved},
  };
  for (const Case& c : cases) {
    MutationSite site;
    c.edit(site);
    // Stays null when review() throws, so the item check below still holds for the refused cases
    // with their empty lists.
    Json review;
    EXPECT_EQ(failureOf([&] { review = site.review(); }), c.failure) << c.label;
    EXPECT_EQ(itemsOf(review), c.items) << c.label;
  }
}

TEST(PhotoMutationReviewTest, ItemsCarryTheAcceptedAndTheLocalFile) {
  MutationSite site;
  const std::string bytes = MutationSite::image(7, 40);
  site.replaceLocally("p-leaf", bytes);
  site.deleteLocally("p-flower");
  const Json review = site.review();
  const Json leaf = acceptedRecord(site, "p-leaf");
  const Json flower = acceptedRecord(site, "p-flower");
  // Comparing the serialised text also catches an extra or absent field. A deletion carries only
  // the accepted digest and size, since there is no local file to describe.
  EXPECT_EQ(jsonText(review[0]), jsonText(Json{{"operation", "delete"},
                                               {"photo_id", "p-flower"},
                                               {"plant_id", "aster"},
                                               {"category", "flower"},
                                               {"previous_sha256", flower["sha256"]},
                                               {"previous_bytes", flower["bytes"]}}));
  // A replacement keeps the accepted digest and size as the previous ones and adds those of the
  // local bytes, so both sides of the change are covered by the approval.
  EXPECT_EQ(jsonText(review[1]), jsonText(Json{{"operation", "replace"},
                                               {"photo_id", "p-leaf"},
                                               {"plant_id", "aster"},
                                               {"category", "leaf"},
                                               {"previous_sha256", leaf["sha256"]},
                                               {"previous_bytes", leaf["bytes"]},
                                               {"sha256", sha256Hex(bytes)},
                                               {"bytes", int64_t(bytes.size())},
                                               {"file_name", site.photo("p-leaf").file_name()}}));
}

TEST(PhotoMutationReviewTest, FingerprintFollowsCursorInspectionAndItems) {
  MutationSite site;
  site.deleteLocally("p-flower");
  // Inspects the store anew on each call, so edits made between calls show up in the result.
  const auto fingerprint = [&] {
    return site.nas().photoMutationReviewFingerprint(LibrarySyncRecord::inspectDisposableSyncLibrary(site.store()));
  };
  const LibraryInspection inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(site.store());
  const std::string first = fingerprint();
  EXPECT_EQ(first, fingerprint());
  // Rebuilds the fingerprint from its three inputs, which fixes the key names and the hashing of
  // the JSON text as well as the values. A changed key would make approvals given earlier stop
  // matching.
  EXPECT_EQ(first, sha256Hex(jsonText(Json{{"cursor", site.nas().cursor},
                                           {"inspection", inspection.inspectionFingerprint()},
                                           {"mutations", site.review()}})));

  // Moved by one and put back, so that the equality check after it shows the fingerprint depends
  // on the present values alone, and later differences come from later edits.
  site.nas().cursor += 1;
  EXPECT_NE(fingerprint(), first) << "cursor";
  site.nas().cursor -= 1;
  EXPECT_EQ(fingerprint(), first);

  // A changed plant name touches no photograph, so the mutation list stays as it was and the
  // difference has to come through the inspection.
  Plant aster = *site.store().byId("aster");
  aster.common = "Italian aster";
  site.store().save(aster, "update");
  const std::string edited = fingerprint();
  EXPECT_NE(edited, first) << "inspection";

  site.replaceLocally("p-leaf", MutationSite::image(9));
  // Compared with the value after the plant edit, since the first one already differs for that
  // reason.
  EXPECT_NE(fingerprint(), edited) << "items";
}

// Runs the whole cycle: publishing leaves both rows acknowledged and the local review unchanged,
// and only the following prepare and apply turn the rows to reconciled and empty the review.
TEST(PhotoMutationPublicationTest, PublishesAReplacementAndADeletionThatTheNextApplyReconciles) {
  MutationSite site;
  const int64_t cursor = site.nas().cursor;
  const std::string bytes = MutationSite::image(7, 300);
  site.replaceLocally("p-leaf", bytes);
  site.deleteLocally("p-flower");
  // Taken after both edits, because it holds the fingerprints of the inspection and the review. An
  // edit made later would no longer match what was approved.
  const MutationSite::Approval approval = site.approveCurrent();

  EXPECT_EQ(site.publish(approval), kAcknowledged2);
  EXPECT_FALSE(site.nas().busy);
  EXPECT_EQ(site.progress.front(), "Obtaining verified photograph revision evidence...");
  // One progress line per mutation, here the deletion and the replacement.
  EXPECT_EQ(std::count(site.progress.begin(), site.progress.end(), "Publishing approved photograph mutation..."), 2);

  // The server took both, each against the revision the feed proved.
  EXPECT_FALSE(site.server().photo("p-flower"));
  // Fatal on failure, since the next lines dereference the record.
  ASSERT_TRUE(site.server().photo("p-leaf"));
  EXPECT_EQ(site.server().photo("p-leaf")->sha256, sha256Hex(bytes));
  // The feed proved revision 1, so an accepted replacement leaves the photograph at 2.
  EXPECT_EQ(site.server().photo("p-leaf")->revision, 2);
  EXPECT_EQ(site.server().asset(sha256Hex(bytes)), bytes);

  // The receipts are kept; the library and the accepted cursor are not touched.
  const Json rows = site.rows();
  ASSERT_EQ(rows.size(), 2u);
  // Index 0 is the deletion of p-flower and index 1 the replacement of p-leaf, the same order as
  // in the review.
  EXPECT_EQ(rows[0]["state"], "acknowledged");
  EXPECT_EQ(rows[0]["expected_revision"], 1);
  EXPECT_EQ(rows[1]["state"], "acknowledged");
  const std::string requestId = rows[1]["request_id"];
  const Json payload = parseJson(rows[1]["payload_json"].get<std::string>());
  EXPECT_EQ(payload["file_name"], requestId + ".png");
  EXPECT_EQ(payload["citation"], "A. Grower");
  EXPECT_EQ(payload["device"], site.store().deviceId());
  // The copy in the mutation folder outlives the acknowledgement, under the request id and the
  // image's extension.
  EXPECT_EQ(platform::readFile(site.folder() / (requestId + ".png")), bytes);
  EXPECT_EQ(site.nas().cursor, cursor);
  // Both items are still listed because the review compares with the accepted snapshot, and an
  // acknowledgement does not change that.
  EXPECT_EQ(itemsOf(site.review()), (std::vector<std::string>{"delete:p-flower", "replace:p-leaf"}));

  // Stages the server's current state; apply then puts it in place and finalizes the acknowledged
  // rows against it.
  site.prepare();
  const std::string report = site.apply();
  EXPECT_TRUE(text::endsWith(report, "\n2 photograph mutation receipt(s) reconciled.")) << report;
  EXPECT_EQ(site.stateOf("p-flower"), "reconciled");
  EXPECT_EQ(site.stateOf("p-leaf"), "reconciled");
  EXPECT_TRUE(site.review().empty());
  EXPECT_EQ(failureOf([&] { site.publish(); }), "Bad state: No approved photograph mutations.");
}

// An entry deleted locally keeps its photograph rows; the photographs are
// published as deletions, and the apply that brings those in removes them.
TEST(PhotoMutationPublicationTest, PhotographsOfADeletedEntryArePublishedAsDeletions) {
  MutationSite site;
  Plant salvia = *site.store().byId("salvia");
  site.store().erase(salvia);
  // The premise of the test: erasing the entry left its photograph row behind. If the row went
  // too, the final check for an empty list would prove nothing.
  ASSERT_EQ(site.store().photos("salvia").size(), 1u);
  EXPECT_EQ(site.publish(),
            "1 photograph mutation(s) acknowledged by TEST NAS. Persistent receipts retained. Library "
            "reconciliation is still required.");
  EXPECT_FALSE(site.server().photo("p-whole"));

  site.prepare();
  const std::string report = site.apply();
  EXPECT_TRUE(text::endsWith(report, "\n1 photograph mutation receipt(s) reconciled.")) << report;
  EXPECT_EQ(site.stateOf("p-whole"), "reconciled");
  EXPECT_TRUE(site.store().photos("salvia").empty());
  EXPECT_TRUE(site.review().empty());
}

// A refused publication must leave rows that a second call can finish under the same approval.
// Rows already queued for that approval let it go on after the server has moved, where a first
// attempt would be refused.
TEST(PhotoMutationPublicationTest, AFailedPublicationResumesWithTheSameApprovalAfterTheServerMovedOn) {
  MutationSite site;
  site.replaceLocally("p-leaf", MutationSite::image(7, 100));
  site.deleteLocally("p-flower");
  const MutationSite::Approval approval = site.approveCurrent();
  // Makes the test server answer the mutation route with HTTP 500, so the failure comes after the
  // rows have been queued.
  peers::WriteFault refused;
  refused.route = peers::WriteRoute::mutations;
  refused.refuse = 500;
  site.standin.syncWrite->addFault(refused);
  EXPECT_EQ(failureOf([&] { site.publish(approval); }), "Bad state: Photograph mutation rejected (HTTP 500).");
  EXPECT_FALSE(site.nas().busy);
  EXPECT_EQ(site.stateOf("p-flower"), "pending");
  EXPECT_EQ(site.stateOf("p-leaf"), "pending");
  // Kept to compare the request ids after the retry.
  const Json queued = site.rows();

  // Another device's change moves the server on; the queued rows still
  // match the approval, so the publication finishes them.
  site.server().putPlant(peers::SyncServiceState::samplePlant("zinnia", "Zinnia elegans", "Zinnia"), "other-device");
  EXPECT_EQ(site.publish(approval), kAcknowledged2);
  const Json sent = site.rows();
  // The same ids show that the retry sent the queued rows again instead of queueing new ones, so
  // one approved change keeps one identity across attempts.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]["request_id"], queued[i]["request_id"]);

  // Acknowledged rows are counted again without being sent.
  const int applied = site.standin.syncWrite->appliedCount();
  EXPECT_EQ(site.publish(approval), kAcknowledged2);
  // The message again counts two mutations while the server applied nothing more.
  EXPECT_EQ(site.standin.syncWrite->appliedCount(), applied);
}

TEST(PhotoMutationPublicationTest, QueuesTheSourceAsCitationAndTheLowerCaseExtension) {
  MutationSite site;
  const Photo leaf = site.photo("p-leaf");
  // Resolved from the record before the rename, because the file name in the row is about to
  // change.
  const fs::path file = site.store().photoFile(leaf);
  const std::string upper = fs::path(leaf.file_name()).stem().string() + ".JPG";
  fs::rename(file, file.parent_path() / upper);
  // The row follows the file on disk, so the record still leads to it. With an empty credit the
  // citation comes from the source with its outer blanks removed, "Field notes", while the
  // payload's own source field keeps them.
  site.execLibrary("UPDATE photos SET file_name='" + upper + "',credit='',source='  Field notes  ' WHERE id='p-leaf'");
  site.replaceLocally("p-leaf", MutationSite::image(7));

  EXPECT_EQ(site.publish(),
            "1 photograph mutation(s) acknowledged by TEST NAS. Persistent receipts retained. Library "
            "reconciliation is still required.");
  const Json row = site.rows()[0];
  const Json payload = parseJson(row["payload_json"].get<std::string>());
  // The stored name ends in .JPG; the queued copy takes the extension in lower case.
  EXPECT_EQ(payload["file_name"], row["request_id"].get<std::string>() + ".jpg");
  EXPECT_EQ(payload["citation"], "Field notes");
  EXPECT_EQ(payload["source"], "  Field notes  ");
  EXPECT_TRUE(platform::kindOf(site.folder() / payload["file_name"].get<std::string>()) == platform::EntryKind::file);
}

// These conditions are checked before anything is written: after the refusal the mutation folder
// does not exist and the server has applied nothing. All of them share one message.
TEST(PhotoMutationPublicationTest, RefusesAtOnceWhenThePublicationIsUnavailable) {
  struct Case {
    std::string label;
    std::function<void(MutationSite&)> set;
    std::string actor = MutationSite::kUser;
  };
  const std::vector<Case> cases = {
      {"nothing accepted yet", [](MutationSite& s) { s.nas().cursor = 0; }},
      {"a staged candidate", [](MutationSite& s) { s.prepare(); }},
      {"another operation running", [](MutationSite& s) { s.nas().busy = true; }},
      {"blocked", [](MutationSite& s) { s.nas().blocked = true; }},
      {"session no longer current", [](MutationSite& s) { s.authorized = false; }},
      {"blank user name", [](MutationSite&) {}, "   "},
  };
  for (const Case& c : cases) {
    MutationSite site;
    c.set(site);
    // Gives every case something to publish, so the refusal comes from the condition under test
    // and not from an empty review.
    site.deleteLocally("p-flower");
    const MutationSite::Approval approval = site.approveCurrent();
    // One case sets the flag beforehand. Comparing with the earlier value shows that a refused
    // call neither leaves the flag set nor clears it for the operation that holds it.
    const bool busy = site.nas().busy;
    const int applied = site.standin.syncWrite->appliedCount();
    const std::string failure = failureOf([&] {
      RevisionSyncReadOnly client = site.client();
      // Called directly so that the actor can vary per case; the last argument is asked whether
      // the session is still current.
      site.nas().publishApprovedPhotoMutations(c.actor, approval.inspection, approval.review, {}, client,
                                               [&] { return site.authorized; });
    });
    EXPECT_EQ(failure, "Bad state: Authenticated TEST NAS mutation publication unavailable.") << c.label;
    EXPECT_TRUE(platform::isAbsent(site.folder())) << c.label;
    EXPECT_EQ(site.nas().busy, busy) << c.label;
    EXPECT_EQ(site.standin.syncWrite->appliedCount(), applied) << c.label;
  }
}

// Each case trips one check and expects its exact message. Whatever the cause, the publication
// must give back the busy flag and must not leave the library blocked.
TEST(PhotoMutationPublicationTest, EachCheckStopsThePublicationWithItsMessage) {
  struct Case {
    std::string label;
    // Local edits before the approval, then changes after it.
    std::function<void(MutationSite&)> edit;
    std::function<void(MutationSite&, MutationSite::Approval&)> after;
    std::string failure;
  };
  const auto replaceLeaf = [](MutationSite& s) { s.replaceLocally("p-leaf", MutationSite::image(7)); };
  const auto deleteFlower = [](MutationSite& s) { s.deleteLocally("p-flower"); };
  const auto nothing = [](MutationSite&, MutationSite::Approval&) {};
  const std::vector<Case> cases = {
      {"approval of another review", deleteFlower,
       [](MutationSite&, MutationSite::Approval& a) { a.review = sha256Hex("other"); },
       "Bad state: Approved photograph mutation review differs."},
      {"nothing to publish", [](MutationSite&) {}, nothing, "Bad state: No approved photograph mutations."},
      {"mutation folder is a file", deleteFlower,
       [](MutationSite& s, MutationSite::Approval&) { platform::createExclusive(s.folder(), "x"); },
       "Bad state: Invalid mutation recovery directory."},
      {"queue database is a folder", deleteFlower,
       [](MutationSite& s, MutationSite::Approval&) { fs::create_directories(s.folder() / "mutation_queue.sqlite"); },
       "Bad state: Invalid mutation recovery database."},
      {"outstanding row outside the review", deleteFlower,
       [](MutationSite& s, MutationSite::Approval&) {
         // The approval covers only p-flower, so a waiting row for p-whole is something nobody
         // approved in this review.
         QueueHandle(s).queue.enqueue(MutationSite::kUser, 1, "delete", "p-whole", "salvia", newToken());
       },
       "Bad state: Outstanding photograph mutations require review."},
      {"outstanding row in conflict", deleteFlower,
       [](MutationSite& s, MutationSite::Approval&) {
         QueueHandle handle(s);
         handle.queue.enqueue(MutationSite::kUser, 1, "delete", "p-flower", "aster", newToken());
         // The row otherwise fits the approved deletion, with the same photograph, entry and
         // revision 1; its state alone stops the publication.
         handle.db->exec("UPDATE hvl_photo_mutation_queue SET state='conflict'");
       },
       "Bad state: Outstanding photograph mutations require review."},
      {"server moved on", deleteFlower,
       [](MutationSite& s, MutationSite::Approval&) {
         // The same kind of server change that the resumed publication tolerates. Here nothing has
         // been queued yet, so the change stops it.
         s.server().putPlant(peers::SyncServiceState::samplePlant("zinnia", "Zinnia elegans", "Zinnia"), "other");
       },
       "Bad state: TEST NAS changed. Review the current server snapshot."},
      {"library edited while staging", deleteFlower,
       [](MutationSite& s, MutationSite::Approval&) {
         // Edits the library from inside the authorization check. Progress being non-empty means
         // the publication has begun, and the name test keeps the edit from being repeated on each
         // call. It returns true, so the failure comes from the edit and not from the session.
         s.authorizedAlso = [&s] {
           if (!s.progress.empty() && s.store().byId("aster")->common != "Edited") {
             Plant aster = *s.store().byId("aster");
             aster.common = "Edited";
             s.store().save(aster, "update");
           }
           return true;
         };
       },
       "Bad state: Approved local changes or authorization expired."},
      {"accepted photograph the feed never proved",
       [](MutationSite& s) {
         // The library has no p-ghost, so the review takes it for a local deletion, but the feed
         // holds no revision to publish it against.
         Json ghost = acceptedRecord(s, "p-whole");
         ghost["id"] = "p-ghost";
         s.nas().acceptedSnapshot["photos"].push_back(ghost);
       },
       nothing, "Bad state: Verified server photograph revision unavailable: p-ghost"},
      {"accepted record of another entry",
       [](MutationSite& s) {
         // The snapshot now holds p-whole twice, once under salvia and once under aster, so the
         // accepted owner no longer agrees with the deletion.
         Json other = acceptedRecord(s, "p-whole");
         other["plant_id"] = "aster";
         s.nas().acceptedSnapshot["photos"].push_back(other);
         s.deleteLocally("p-whole");
       },
       nothing, "Bad state: Photograph baseline ownership differs."},
      {"queued deletion of another revision", deleteFlower,
       [](MutationSite& s, MutationSite::Approval&) {
         // The feed proves revision 1 for p-flower; a waiting row that expects 5 cannot stand for
         // the approved deletion.
         QueueHandle(s).queue.enqueue(MutationSite::kUser, 5, "delete", "p-flower", "aster", newToken());
       },
       "Bad state: Persistent mutation differs from approval."},
      {"queued replacement of other bytes", replaceLeaf,
       [](MutationSite& s, MutationSite::Approval&) { enqueueReplacement(s, "p-leaf", 1, MutationSite::image(11)); },
       "Bad state: Pending replacement differs from approval."},
      {"server record differs from the accepted one", replaceLeaf,
       [](MutationSite& s, MutationSite::Approval&) {
         // Review items carry no metadata, so the approval still matches and only the comparison
         // with the server's own record finds the changed credit.
         for (Json& photo : s.nas().acceptedSnapshot["photos"])
           if (photo["id"] == "p-leaf") photo["metadata"]["credit"] = "Someone else";
       },
       "Bad state: Remote photograph differs from accepted baseline."},
      {"image of another kind",
       [](MutationSite& s) {
         const Photo leaf = s.photo("p-leaf");
         const fs::path file = s.store().photoFile(leaf);
         // File and row are renamed together, so the replacement is found and it is the .gif
         // extension that gets refused.
         fs::rename(file, file.parent_path() / "leaf.gif");
         s.execLibrary("UPDATE photos SET file_name='leaf.gif' WHERE id='p-leaf'");
         s.replaceLocally("p-leaf", MutationSite::image(7));
       },
       nothing, "Bad state: Unsupported replacement image."},
      {"no credit and no source",
       [](MutationSite& s) {
         // A credit of blanks counts as none, and the source is empty, so nothing is left to use
         // as the citation.
         s.execLibrary("UPDATE photos SET credit='  ',source='' WHERE id='p-leaf'");
         s.replaceLocally("p-leaf", MutationSite::image(7));
       },
       nothing, "Bad state: Photograph attribution is required."},
      {"credit over the queue's limit",
       [](MutationSite& s) {
         s.execLibrary("UPDATE photos SET credit='" + std::string(601, 'c') + "' WHERE id='p-leaf'");
         s.replaceLocally("p-leaf", MutationSite::image(7));
       },
       nothing, "FormatException: Invalid replacement metadata."},
      {"session ends between two mutations",
       [](MutationSite& s) {
         s.deleteLocally("p-flower");
         s.replaceLocally("p-leaf", MutationSite::image(7));
       },
       [](MutationSite& s, MutationSite::Approval&) {
         // Turns false once a row is acknowledged: the first mutation goes through, and the check
         // before the second one stops the run.
         s.authorizedAlso = [&s] {
           for (const Json& row : s.rows())
             if (row["state"] == "acknowledged") return false;
           return true;
         };
       },
       "Bad state: Mutation authorization expired."},
  };
  for (const Case& c : cases) {
    MutationSite site;
    c.edit(site);
    // Taken between the two steps: edit belongs to what is approved, while after changes the
    // approved state or the approval itself.
    MutationSite::Approval approval = site.approveCurrent();
    c.after(site, approval);
    EXPECT_EQ(failureOf([&] { site.publish(approval); }), c.failure) << c.label;
    EXPECT_FALSE(site.nas().busy) << c.label;
    EXPECT_FALSE(site.nas().blocked) << c.label;
  }
}

// The queue's rows proved or not by an applied manifest, called as the
// apply calls it once the snapshot is in place.
TEST(PhotoMutationFinalizationTest, ReconcilesOnlyWhatTheAppliedFeedAndLibraryProve) {
  struct Case {
    std::string label;
    std::string operation;  // of the queued row
    // The feed position the server's receipt names; a change in the feed has to match it to prove
    // the row.
    int64_t receiptSeq;
    std::function<void(Json& changes, Json& photos, int64_t cursor)> feed;
    std::string state;
    int64_t count;
  };
  // Builds a feed entry that agrees with the queued row's receipt: same user by default, and
  // revision 2, one above the expected 1. Cases depart from it in one respect.
  const auto own = [](const std::string& photo, int64_t seq, const std::string& operation,
                      const std::string& actor = MutationSite::kUser) {
    return Json{{"seq", seq},    {"kind", "photo"},        {"id", photo},
                {"revision", 2}, {"operation", operation}, {"actor", actor}};
  };
  const std::vector<Case> cases = {
      {"deletion proved", "delete", 3, [&](Json& c, Json&, int64_t) { c.push_back(own("p-gone", 3, "delete")); },
       "reconciled", 1},
      {"receipt after the applied cursor", "delete", 99,
       [&](Json& c, Json&, int64_t) { c.push_back(own("p-gone", 99, "delete")); }, "acknowledged", 0},
      {"change of another actor", "delete", 3,
       [&](Json& c, Json&, int64_t) { c.push_back(own("p-gone", 3, "delete", "other-device")); }, "acknowledged", 0},
      {"two matching changes", "delete", 3,
       [&](Json& c, Json&, int64_t) {
         // Two entries that both fit the receipt leave it unclear which one proves it, so the row
         // stays acknowledged.
         c.push_back(own("p-gone", 3, "delete"));
         c.push_back(own("p-gone", 3, "delete"));
       },
       "acknowledged", 0},
      {"no change in the feed", "delete", 3, [](Json&, Json&, int64_t) {}, "acknowledged", 0},
      {"deleted photograph still in the snapshot", "delete", 3,
       [&](Json& c, Json& p, int64_t) {
         // The feed reports the deletion but the snapshot contradicts it, and both must agree.
         c.push_back(own("p-gone", 3, "delete"));
         p.push_back(Json{{"id", "p-gone"}, {"plant_id", "aster"}, {"category", "leaf"}});
       },
       "acknowledged", 0},
      // A later change decides the photograph; the row's own change is
      // enough to stop it blocking the photo.
      {"superseded within the cursor", "delete", 3,
       [&](Json& c, Json& p, int64_t cursor) {
         c.push_back(own("p-gone", 3, "delete"));
         // Placed exactly at the cursor, so it still counts as applied. Revision 3 follows the
         // row's 2 and explains why the photograph is back in the snapshot, which on its own would
         // prevent reconciling as in the case before.
         Json later = own("p-gone", cursor, "create", "other-device");
         later["revision"] = 3;
         c.push_back(later);
         p.push_back(Json{{"id", "p-gone"}, {"plant_id", "aster"}, {"category", "leaf"}});
       },
       "reconciled", 1},
      {"later change beyond the cursor", "delete", 3,
       [&](Json& c, Json&, int64_t cursor) {
         c.push_back(own("p-gone", 3, "delete"));
         // One past the cursor, so it is not part of what was applied. The photograph is absent
         // from the snapshot and the row's own deletion proves it.
         c.push_back(own("p-gone", cursor + 1, "create", "other-device"));
       },
       "reconciled", 1},
      {"replacement proved", "replace", 3, [&](Json& c, Json&, int64_t) { c.push_back(own("p-leaf", 3, "update")); },
       "reconciled", 1},
      {"replacement under another category in the snapshot", "replace", 3,
       [&](Json& c, Json& p, int64_t) {
         c.push_back(own("p-leaf", 3, "update"));
         for (Json& photo : p)
           if (photo["id"] == "p-leaf") photo["category"] = "flower";
       },
       "acknowledged", 0},
      {"replacement whose snapshot digest differs", "replace", 3,
       [&](Json& c, Json& p, int64_t) {
         c.push_back(own("p-leaf", 3, "update"));
         for (Json& photo : p)
           if (photo["id"] == "p-leaf") photo["sha256"] = sha256Hex("other");
       },
       "acknowledged", 0},
  };
  for (const Case& c : cases) {
    MutationSite site;
    const int64_t cursor = site.nas().cursor;
    const std::string leafBytes = platform::readFile(site.store().photoFile(site.photo("p-leaf")));
    const std::string photoId = c.operation == "delete" ? "p-gone" : "p-leaf";
    {
      // Lives in its own block so that the database is closed before finalization opens the queue.
      QueueHandle handle(site);
      const std::string requestId = newToken();
      Json receipt{{"ok", true},    {"id", photoId},      {"plant_id", "aster"}, {"operation", c.operation},
                   {"revision", 2}, {"seq", c.receiptSeq}};
      if (c.operation == "delete") {
        handle.queue.enqueue(MutationSite::kUser, 1, "delete", photoId, "aster", requestId);
      } else {
        PhotoMutationMedia media;
        media.mediaPath = handle.queue.writeReplacementCopy(requestId, ".png", leafBytes).string();
        media.fileName = requestId + ".png";
        media.digest = sha256Hex(leafBytes);
        media.bytes = int64_t(leafBytes.size());
        media.citation = "A. Grower";
        media.device = "Kitchen laptop";
        handle.queue.enqueue(MutationSite::kUser, 1, "replace", photoId, "aster", requestId, media);
        // Only a replacement's receipt reports a digest and a size.
        receipt["sha256"] = *media.digest;
        receipt["bytes"] = *media.bytes;
      }
      // Puts the row in the state finalization starts from; each case then either moves it to
      // reconciled or leaves it there.
      handle.queue.acknowledge(requestId, MutationSite::kUser, receipt);
    }
    // A copy, so the cases can alter the photographs without touching the site's accepted
    // snapshot.
    Json snapshot = site.nas().acceptedSnapshot;
    for (Json& photo : snapshot["photos"])
      if (photo["id"] == "p-leaf") {
        // Makes the snapshot agree with the queued replacement before the case's feed runs. The
        // replacement cases thus start out provable, and a case that wants a mismatch overwrites
        // this afterwards.
        photo["sha256"] = sha256Hex(leafBytes);
        photo["bytes"] = int64_t(leafBytes.size());
      }
    Json changes = Json::array();
    c.feed(changes, snapshot["photos"], cursor);
    const Json manifest{{"latest_event_id", cursor}, {"changes", changes}};
    EXPECT_EQ(site.nas()._finalizeAppliedPhotoMutations(cursor, manifest, snapshot), c.count) << c.label;
    EXPECT_EQ(site.stateOf(photoId), c.state) << c.label;
  }
}

// Finalization is a step after the apply, and trouble in it must not undo the apply. With no queue
// it reports zero and creates no folder; with an unusable queue the apply still succeeds and adds
// a note to its report.
TEST(PhotoMutationFinalizationTest, TheApplyStandsWhenFinalizationCannotRun) {
  MutationSite site(false);
  site.prepare();
  const std::string first = site.apply();
  EXPECT_TRUE(text::endsWith(first, "\n0 photograph mutation receipt(s) reconciled.")) << first;
  EXPECT_TRUE(platform::isAbsent(site.folder()));

  const int64_t cursor = site.nas().cursor;
  EXPECT_EQ(failureOf([&] {
              // The manifest ends one event past the cursor that was passed in, so it does not
              // describe the applied library and is refused.
              site.nas()._finalizeAppliedPhotoMutations(cursor, Json{{"latest_event_id", cursor + 1}},
                                                        site.nas().acceptedSnapshot);
            }),
            "Bad state: Mutation finalization cursor differs from applied library.");

  // A folder where the database file belongs, so the queue cannot be opened. Publishing refuses
  // this outright, while the apply carries on.
  fs::create_directories(site.folder() / "mutation_queue.sqlite");
  // Gives the second apply a change to bring in, so that the cursor can move.
  site.server().putPlant(peers::SyncServiceState::samplePlant("zinnia", "Zinnia elegans", "Zinnia"), "other");
  site.prepare();
  const std::string report = site.apply();
  EXPECT_TRUE(text::endsWith(report,
                             "\n0 photograph mutation receipt(s) reconciled.\nPhotograph receipt finalization remains "
                             "pending. Persistent recovery records retained."))
      << report;
  EXPECT_FALSE(site.nas().blocked);
  // The cursor advanced although the receipts could not be finalized, so the new snapshot was
  // accepted.
  EXPECT_GT(site.nas().cursor, cursor);
}

}  // namespace
}  // namespace hvl::test
