#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/fs.h"
#include "app/publication/photo_mutation_dispatcher.h"
#include "app/publication/photo_mutation_queue.h"
#include "tests/publication/dispatch_fixture.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_clock.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// Gives a repeatable request id of 32 lower-case hex digits, the shape enqueue accepts. The ids
// are hash prefixes, so their sort order doesn't follow n; tests that check ordering have to sort
// the expected ids themselves.
std::string rid(int n) { return sha256Hex("mutation " + std::to_string(n)).substr(0, 32); }

// Fills a buffer with content that depends on position and seed, so that a lost, repeated or
// misplaced piece would normally change the digest. With seed 1 the first bytes are 7, 38 and 69.
std::string patternedBytes(size_t size, int seed) {
  std::string bytes(size, '\0');
  // The mask keeps the low eight bits. Since 31 is odd, the values run through all 256 bytes
  // before the pattern repeats, and seeds that are equal modulo 256 give the same content.
  for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 31 + size_t(seed) * 7) & 0xff);
  return bytes;
}

// A queue in the mutation folder of a library in a temporary folder.
struct QueueScene {
  // Member order matters here: library is derived from dir, and queue is built from the database
  // and the clock's address. Destruction runs in reverse, so the queue goes first, while both
  // still exist.
  TempDir dir;
  fs::path library = dir / "library";
  TestClock clock{TestClock::kJanuary2026};
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<PhotoMutationQueue> queue;

  QueueScene() {
    fs::create_directories(library);
    // The database is opened before the queue is built because the queue works on this connection
    // by reference. Opening it also creates the mutation folder beside the library.
    db = PhotoMutationQueue::openDatabase(library);
    queue = std::make_unique<PhotoMutationQueue>(*db, PhotoMutationQueue::folderFor(library), &clock);
  }
  fs::path folder() const { return queue->folder(); }

  // A copy in the mutation folder and the values that describe it.
  PhotoMutationMedia replacement(const std::string& requestId, const std::string& bytes) const {
    // Digest and size are computed from the same bytes that go into the copy, so the result passes
    // enqueue unless a test changes a field. The copy is written immediately, and a second call
    // with the same request id and extension would fail because a copy is never overwritten.
    PhotoMutationMedia media;
    media.mediaPath = queue->writeReplacementCopy(requestId, ".png", bytes).string();
    media.fileName = requestId + ".png";
    media.digest = sha256Hex(bytes);
    media.bytes = int64_t(bytes.size());
    // The padding is deliberate: the stored payload is expected to hold "A. Grower" without the
    // spaces.
    media.citation = "  A. Grower  ";
    media.credit = "A. Grower";
    media.device = "Kitchen laptop";
    return media;
  }
  // Queues a replacement that expects revision 3 of a photograph of plant "aster". Receipts in
  // these tests therefore use revision 4, the next one.
  void enqueueReplacement(int n, const std::string& photo, const std::string& bytes,
                          const std::string& actor = "grower") {
    queue->enqueue(actor, 3, "replace", photo, "aster", rid(n), replacement(rid(n), bytes));
  }
  int64_t rows() const { return db->execAndGet("SELECT count(*) FROM hvl_photo_mutation_queue").getInt64(); }
  // Writes a column behind the queue's back, to reach states and damaged values that its own
  // methods would not produce. The column name is joined into the SQL because parameters can stand
  // only for values, so it must be a literal column name from the test.
  void setColumn(const std::string& requestId, const std::string& column, const std::string& value) const {
    SQLite::Statement update(*db, "UPDATE hvl_photo_mutation_queue SET " + column + "=? WHERE request_id=?");
    update.bind(1, value);
    update.bind(2, requestId);
    update.exec();
  }
  // Builds the server's answer for a mutation of plant "aster". The key order matters: one test
  // compares the stored receipt_json as exact text in this order. Replacement receipts need sha256
  // and bytes added by the caller.
  Json receipt(const std::string& photo, int64_t revision, int64_t seq, const std::string& operation = "delete") const {
    return Json{{"ok", true},           {"id", photo}, {"plant_id", "aster"}, {"operation", operation},
                {"revision", revision}, {"seq", seq}};
  }
};

TEST(PhotoMutationQueueTest, CreatesTheDatabaseBesideTheLibraryAndRefusesOtherKinds) {
  QueueScene scene;
  // The suffix is appended to the library's path as text, so the folder is a sibling of the
  // library and not inside it.
  EXPECT_EQ(scene.folder().string(), scene.library.string() + "_phase6_mutations");
  EXPECT_TRUE(fs::is_regular_file(scene.folder() / "mutation_queue.sqlite"));
  // In SQLite, 2 is FULL: a commit waits until its data has been synced to disk, which matters for
  // a queue that has to survive a crash or power loss.
  EXPECT_EQ(scene.db->execAndGet("PRAGMA synchronous").getInt(), 2);

  TempDir other;
  fs::create_directories(other / "lib");
  // A plain file occupies the folder's name, so opening must report it instead of creating or
  // replacing anything there.
  writeFile(other / "lib_phase6_mutations", "not a folder");
  EXPECT_EQ(failureOf([&] { PhotoMutationQueue::openDatabase(other / "lib"); }),
            "Bad state: Invalid mutation recovery directory.");
  fs::remove(other / "lib_phase6_mutations");
  // Now the folder is genuine but the database's name is taken by a directory, which is a separate
  // refusal with its own message.
  fs::create_directories(other / "lib_phase6_mutations" / "mutation_queue.sqlite");
  EXPECT_EQ(failureOf([&] { PhotoMutationQueue::openDatabase(other / "lib"); }),
            "Bad state: Invalid mutation recovery database.");
}

TEST(PhotoMutationQueueTest, TheApplyOpensOnlyAQueueThatExists) {
  TempDir dir;
  // Neither a missing folder nor a folder without a database is an error for openExisting: both
  // give an empty result.
  fs::create_directories(dir / "lib");
  EXPECT_FALSE(PhotoMutationQueue::openExisting(dir / "lib"));
  fs::create_directories(dir / "lib_phase6_mutations");
  EXPECT_FALSE(PhotoMutationQueue::openExisting(dir / "lib"));
  // Looking for a queue must leave no trace. If openExisting created a database file as
  // openDatabase does, the folder would no longer be empty.
  EXPECT_TRUE(platform::listNames(dir / "lib_phase6_mutations").empty());
  // The link's target was never created. A check that follows links would see nothing there and
  // report "no queue", so this shows that the entry itself is examined.
  fs::create_symlink(dir / "elsewhere", dir / "lib_phase6_mutations" / "mutation_queue.sqlite");
  EXPECT_EQ(failureOf([&] { PhotoMutationQueue::openExisting(dir / "lib"); }),
            "Bad state: Invalid mutation recovery database.");
  fs::remove_all(dir / "lib_phase6_mutations");
  // The target is an existing directory, so the refusal comes from the entry being a link and not
  // from what it leads to.
  fs::create_directory_symlink(dir / "lib", dir / "lib_phase6_mutations");
  EXPECT_EQ(failureOf([&] { PhotoMutationQueue::openExisting(dir / "lib"); }),
            "Bad state: Invalid mutation recovery directory.");

  QueueScene scene;
  // Rows are added in the order 2, 1, 3, for two actors and at one clock time. The listing below
  // must cover both actors and be sorted by request id, not by insertion.
  scene.queue->enqueue("grower", 3, "delete", "p-b", "aster", rid(2));
  scene.queue->enqueue("other", 3, "delete", "p-a", "aster", rid(1));
  scene.queue->enqueue("grower", 3, "delete", "p-c", "aster", rid(3));
  // Only the first two ids are acknowledged, each by the actor that queued it; rid(3) stays
  // pending and must be absent from the result.
  for (auto [n, photo] : {std::pair{1, "p-a"}, std::pair{2, "p-b"}})
    scene.queue->acknowledge(rid(n), n == 1 ? "other" : "grower", scene.receipt(photo, 4, 9));
  // Opens a second connection to the same file while the scene's own is still open, so the rows
  // are read back from the database and not from the first queue object.
  auto db = PhotoMutationQueue::openExisting(scene.library);
  ASSERT_TRUE(db);
  PhotoMutationQueue reopened(*db, PhotoMutationQueue::folderFor(scene.library));
  std::vector<std::string> ids;
  for (const auto& row : reopened.acknowledged()) ids.push_back(row["request_id"]);
  std::vector<std::string> expected = {rid(1), rid(2)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

TEST(PhotoMutationQueueTest, EnqueueChecksIdentityAndReplacementMetadata) {
  // Each case changes one or more of the otherwise valid arguments of enqueue through references.
  // What it leaves alone stays valid, so the expected outcome can be traced to the change.
  struct Case {
    std::string label;
    std::function<void(std::string& actor, int64_t& revision, std::string& operation, std::string& photo,
                       std::string& requestId, PhotoMutationMedia& media)>
        change;
    std::string outcome;
  };
  const std::string bad = "FormatException: Invalid photograph mutation.";
  const std::string metadata = "FormatException: Invalid replacement metadata.";
  const std::vector<Case> cases = {
      {"upper-case request id", [](auto&, auto&, auto&, auto&, auto& r, auto&) { r = "ABCDEF" + r.substr(6); }, bad},
      {"photo id with a space", [](auto&, auto&, auto&, auto& p, auto&, auto&) { p = "aster leaf"; }, bad},
      {"blank actor", [](auto& a, auto&, auto&, auto&, auto&, auto&) { a = "  "; }, bad},
      {"revision 0", [](auto&, auto& v, auto&, auto&, auto&, auto&) { v = 0; }, bad},
      {"unknown operation", [](auto&, auto&, auto& o, auto&, auto&, auto&) { o = "update"; }, bad},
      {"no media path", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.mediaPath.reset(); }, metadata},
      {"gif name", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.fileName = "leaf.gif"; }, metadata},
      {"name with a space", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.fileName = "new leaf.png"; }, metadata},
      {"name of 200,000 characters",
       [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.fileName = std::string(200000, 'a') + ".png"; }, metadata},
      {"upper-case extension", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.fileName = "leaf.JPG"; }, "(passed)"},
      {"upper-case digest", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.digest = std::string(64, 'A'); },
       metadata},
      {"no bytes", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.bytes = 0; }, metadata},
      // At the limit the metadata passes and the copy's size decides.
      {"50 MiB", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.bytes = 52428800; },
       "Bad state: Replacement media changed."},
      {"50 MiB and a byte", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.bytes = 52428801; }, metadata},
      {"citation of 600",
       [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.citation = " " + std::string(600, 'c') + " "; }, "(passed)"},
      {"citation of 601", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.citation = std::string(601, 'c'); },
       metadata},
      {"blank citation", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.citation = "   "; }, metadata},
      {"credit with a tab", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.credit = "A.\tGrower"; }, metadata},
      {"credit of 601", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.credit = std::string(601, 'c'); }, metadata},
      {"source of 601", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.source = std::string(601, 's'); }, metadata},
      // Lengths count UTF-16 code units: 600 "é" are 600 units and 1,200 bytes.
      {"credit of 600 units",
       [](auto&, auto&, auto&, auto&, auto&, auto& m) {
         // Clears the scene's 9-character credit first. Appending to it would give 609 units and
         // go over the limit of 600 that this case is meant to meet exactly.
         m.credit = "";
         for (int i = 0; i < 600; ++i) *m.credit += "\xc3\xa9";
       },
       "(passed)"},
      {"device of 120", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.device = std::string(120, 'd'); },
       "(passed)"},
      {"device of 121", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.device = std::string(121, 'd'); }, metadata},
      {"device with DEL", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.device = "laptop\x7f"; }, metadata},
      {"blank device", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.device = " "; }, metadata},
      {"deletion with media", [](auto&, auto&, auto& o, auto&, auto&, auto&) { o = "delete"; },
       "FormatException: Deletion cannot contain replacement media."},
      {"wrong digest", [](auto&, auto&, auto&, auto&, auto&, auto& m) { m.digest = std::string(64, 'a'); },
       "Bad state: Replacement media changed."},
  };
  for (const auto& c : cases) {
    QueueScene scene;
    std::string actor = "grower", operation = "replace", photo = "aster-leaf", requestId = rid(1);
    int64_t revision = 3;
    // The copy is written under rid(1) before the change is applied, so a case that alters the
    // request id or the metadata does not alter the file. Its real size is 1000 bytes, which is
    // why a claimed 50 MiB passes the metadata check but fails against the copy.
    PhotoMutationMedia media = scene.replacement(rid(1), patternedBytes(1000, 1));
    c.change(actor, revision, operation, photo, requestId, media);
    EXPECT_EQ(failureOf([&] { scene.queue->enqueue(actor, revision, operation, photo, "aster", requestId, media); }),
              c.outcome)
        << c.label;
    // A refusal must also leave the table empty; an exception thrown after the insert would show
    // up here as one row.
    EXPECT_EQ(scene.rows(), c.outcome == "(passed)" ? 1 : 0) << c.label;
  }
}

// Compares payload_json as exact text, so key order, trimmed values and explicit nulls are part of
// the contract. Adding or reordering a key breaks this test, and could make a repeat of an already
// stored request look like a different one.
TEST(PhotoMutationQueueTest, StoresThePayloadInItsOrderAsPending) {
  QueueScene scene;
  scene.enqueueReplacement(1, "aster-leaf", "png bytes");
  scene.queue->enqueue("grower", 2, "delete", "aster-flower", "aster", rid(2));
  Json row = scene.queue->record(rid(1), "grower");
  EXPECT_EQ(row["state"], "pending");
  EXPECT_EQ(row["created_at"], TestClock::kJanuary2026);
  // "bytes" is 9, the length of "png bytes". The citation has lost its padding, and source is
  // written as null because the scene never sets it.
  EXPECT_EQ(row["payload_json"], "{\"request_id\":\"" + rid(1) +
                                     "\",\"photo_id\":\"aster-leaf\",\"plant_id\":\"aster\",\"operation\":\"replace\","
                                     "\"expected_revision\":3,\"file_name\":\"" +
                                     rid(1) + ".png\",\"sha256\":\"" + sha256Hex("png bytes") +
                                     "\",\"bytes\":9,\"citation\":\"A. Grower\",\"credit\":\"A. Grower\",\"source\":"
                                     "null,\"device\":\"Kitchen laptop\"}");
  Json deletion = scene.queue->record(rid(2), "grower");
  // A deletion leaves out the media keys altogether instead of writing them as null.
  EXPECT_EQ(deletion["payload_json"], "{\"request_id\":\"" + rid(2) +
                                          "\",\"photo_id\":\"aster-flower\",\"plant_id\":\"aster\",\"operation\":"
                                          "\"delete\",\"expected_revision\":2}");
  EXPECT_TRUE(deletion["media_path"].is_null());
  // An existing row of another actor and an id with no row give different messages, so a caller
  // can tell the two apart.
  EXPECT_EQ(stateMessage([&] { scene.queue->record(rid(2), "other"); }), "Mutation belongs to another account.");
  EXPECT_EQ(stateMessage([&] { scene.queue->record(rid(3), "grower"); }), "Unknown photograph mutation.");
}

TEST(PhotoMutationQueueTest, ARepeatIsANoOpAndAnotherIdentityIsRefused) {
  QueueScene scene;
  scene.queue->enqueue("grower", 3, "delete", "aster-leaf", "aster", rid(1));
  // The arguments are the same in every field, so the call succeeds without adding a row. This
  // lets a caller enqueue again when it doesn't know whether the first attempt was stored.
  scene.queue->enqueue("grower", 3, "delete", "aster-leaf", "aster", rid(1));
  EXPECT_EQ(scene.rows(), 1);
  const std::string conflict = "Bad state: Mutation request identity conflict.";
  // Reusing the request id with another actor, or with expected revision 4 instead of 3, is a
  // conflict and not an update of the stored row.
  EXPECT_EQ(failureOf([&] { scene.queue->enqueue("other", 3, "delete", "aster-leaf", "aster", rid(1)); }), conflict);
  EXPECT_EQ(failureOf([&] { scene.queue->enqueue("grower", 4, "delete", "aster-leaf", "aster", rid(1)); }), conflict);

  scene.enqueueReplacement(2, "aster-flower", "flower");
  // Writes a second copy with the same content, so digest and size agree with the stored row. With
  // the file name aligned as well, the media path is the one remaining difference, and it is
  // enough for a conflict.
  PhotoMutationMedia media = scene.replacement(rid(3), "flower");
  media.fileName = rid(2) + ".png";  // same payload text, another copy
  EXPECT_EQ(failureOf([&] { scene.queue->enqueue("grower", 3, "replace", "aster-flower", "aster", rid(2), media); }),
            conflict);
  EXPECT_EQ(scene.rows(), 2);
}

TEST(PhotoMutationQueueTest, OnePhotographHasAtMostOneUnresolvedMutation) {
  // These three states count as unresolved and block a new mutation of the same photograph. The
  // state is written directly, so the loop doesn't depend on how a row would get there.
  for (const std::string state : {"pending", "acknowledged", "conflict"}) {
    QueueScene scene;
    scene.queue->enqueue("grower", 3, "delete", "aster-leaf", "aster", rid(1));
    scene.setColumn(rid(1), "state", state);
    EXPECT_EQ(failureOf([&] { scene.queue->enqueue("grower", 3, "delete", "aster-leaf", "aster", rid(2)); }),
              "Bad state: Photograph already has an unresolved mutation.")
        << state;
    // The database enforces it as well.
    EXPECT_THROW(scene.db->exec("INSERT INTO hvl_photo_mutation_queue(request_id,actor,photo_id,plant_id,operation,"
                                "expected_revision,payload_json,state,created_at,updated_at) VALUES('" +
                                rid(3) + "','grower','aster-leaf','aster','delete',3,'{}','pending',1,1)"),
                 SQLite::Exception)
        << state;
  }
  // The other half of the rule: once the first mutation is reconciled, the photograph is free
  // again and a new request may be queued, now expecting revision 4.
  QueueScene scene;
  scene.queue->enqueue("grower", 3, "delete", "aster-leaf", "aster", rid(1));
  scene.queue->acknowledge(rid(1), "grower", scene.receipt("aster-leaf", 4, 9));
  // The numbers after the actor are the library's cursor, then the change's seq. They are followed
  // by the operation, the revision, the photograph, whether it is still present, and the plant.
  scene.queue->reconcile(rid(1), "grower", 9, 9, "delete", 4, "aster-leaf", false, "aster");
  scene.queue->enqueue("grower", 4, "delete", "aster-leaf", "aster", rid(2));
  EXPECT_EQ(scene.queue->record(rid(2), "grower")["state"], "pending");
}

TEST(PhotoMutationQueueTest, OutstandingListsTheActorsUnresolvedRowsInCreationOrder) {
  QueueScene scene;
  scene.queue->enqueue("grower", 1, "delete", "p-c", "aster", rid(3));  // same time as rid(1)
  scene.queue->enqueue("grower", 1, "delete", "p-a", "aster", rid(1));
  // Moves time on so that rid(4) sorts after the two earlier rows by creation time. Its photo id
  // "p-0" would come first if rows were ordered by photograph.
  scene.clock.advance(1);
  scene.queue->enqueue("grower", 1, "delete", "p-0", "aster", rid(4));
  scene.queue->enqueue("other", 1, "delete", "p-o", "aster", rid(5));
  scene.queue->enqueue("grower", 1, "delete", "p-r", "aster", rid(6));
  // A reconciled row is finished and must not be listed, nor may the row queued by "other".
  scene.setColumn(rid(6), "state", "reconciled");
  std::vector<std::string> ids;
  for (const auto& row : scene.queue->outstanding("grower")) ids.push_back(row["request_id"]);
  // The first two rows share a creation time, so the request id breaks the tie. Which of the two
  // hashes is smaller can't be seen from n, hence the sort.
  std::vector<std::string> first = {rid(1), rid(3)};
  std::sort(first.begin(), first.end());
  EXPECT_EQ(ids, (std::vector<std::string>{first[0], first[1], rid(4)}));
}

TEST(PhotoMutationQueueTest, AStoredUploadIdIsNeverReplaced) {
  QueueScene scene;
  scene.enqueueReplacement(1, "aster-leaf", "leaf");
  scene.queue->enqueue("grower", 3, "delete", "aster-flower", "aster", rid(2));
  const std::string upload = rid(10);
  scene.queue->rememberUpload(rid(1), "grower", upload);
  // Storing the same upload id again is accepted, so a retry after an interruption is harmless.
  scene.queue->rememberUpload(rid(1), "grower", upload);
  const std::string refusal = "Replacement upload identity conflict.";
  // One message covers four situations: a different upload id, another actor, a deletion, which
  // has no upload, and an unknown request.
  EXPECT_EQ(stateMessage([&] { scene.queue->rememberUpload(rid(1), "grower", rid(11)); }), refusal);
  EXPECT_EQ(stateMessage([&] { scene.queue->rememberUpload(rid(1), "other", upload); }), refusal);
  EXPECT_EQ(stateMessage([&] { scene.queue->rememberUpload(rid(2), "grower", upload); }), refusal);
  EXPECT_EQ(stateMessage([&] { scene.queue->rememberUpload(rid(9), "grower", upload); }), refusal);
  // After the refusals the first upload id must still be stored, since a resumed upload is found
  // through it.
  EXPECT_EQ(scene.queue->record(rid(1), "grower")["upload_id"], upload);
}

TEST(PhotoMutationQueueTest, VerificationRefusesACopyThatChangedOrLeftTheFolder) {
  struct Case {
    std::string label;
    std::function<void(QueueScene&, const fs::path& copy)> change;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](QueueScene&, const fs::path&) {}, "(passed)"},
      {"changed", [](QueueScene&, const fs::path& copy) { writeFile(copy, "LEAF"); }, "Replacement media changed."},
      {"truncated", [](QueueScene&, const fs::path& copy) { writeFile(copy, "le"); }, "Replacement media changed."},
      {"replaced by a link",
       [](QueueScene& s, const fs::path& copy) {
         // The link leads to identical content. Digest and size would match, so the refusal has to
         // come from the copy being a link.
         writeFile(s.dir / "elsewhere.png", "leaf");
         fs::remove(copy);
         fs::create_symlink(s.dir / "elsewhere.png", copy);
       },
       "Replacement media missing or linked."},
      {"removed", [](QueueScene&, const fs::path& copy) { fs::remove(copy); }, "Replacement media missing or linked."},
      // The stored path pointing outside the folder at an identical file.
      {"outside the folder",
       [](QueueScene& s, const fs::path&) {
         // The bytes match here too; only the location is wrong. A check of content alone would
         // accept this file.
         writeFile(s.dir / "same.png", "leaf");
         s.setColumn(rid(1), "media_path", (s.dir / "same.png").string());
       },
       "Replacement media missing or linked."},
      {"through the parent",
       [](QueueScene& s, const fs::path& copy) {
         // The path leaves the folder through ".." and comes straight back to the same copy. It
         // passes, so containment is judged on the resolved location and not on the text of the
         // path.
         s.setColumn(rid(1), "media_path", (s.folder() / ".." / s.folder().filename() / copy.filename()).string());
       },
       "(passed)"},
      {"not pending", [](QueueScene& s, const fs::path&) { s.setColumn(rid(1), "state", "acknowledged"); },
       "Mutation is not a pending replacement."},
  };
  // The stored copy holds "leaf". Changing it to "LEAF" keeps the length at 4, so only the digest
  // reveals it, while "le" also differs in size.
  for (const auto& c : cases) {
    QueueScene scene;
    scene.enqueueReplacement(1, "aster-leaf", "leaf");
    c.change(scene, scene.folder() / (rid(1) + ".png"));
    EXPECT_EQ(stateMessage([&] { scene.queue->verifyReplacementMedia(rid(1), "grower"); }), c.outcome) << c.label;
  }
  // A pending deletion is refused with the same message as a replacement that is no longer
  // pending: verification needs both conditions.
  QueueScene scene;
  scene.queue->enqueue("grower", 3, "delete", "aster-leaf", "aster", rid(1));
  EXPECT_EQ(stateMessage([&] { scene.queue->verifyReplacementMedia(rid(1), "grower"); }),
            "Mutation is not a pending replacement.");
}

TEST(PhotoMutationQueueTest, AcknowledgementMustEchoTheRow) {
  // Each case starts from a receipt that matches the row and spoils one field. Revision 3 is
  // refused because it is the revision the mutation started from; an accepted change has to move
  // past it, here to 4.
  struct Case {
    std::string label;
    std::function<void(Json&)> change;
    std::string outcome;
  };
  const std::string differs = "FormatException: Mutation acknowledgement differs.";
  const std::vector<Case> cases = {
      {"not ok", [](Json& r) { r["ok"] = false; }, differs},
      {"other photo", [](Json& r) { r["id"] = "aster-flower"; }, differs},
      {"other plant", [](Json& r) { r["plant_id"] = "zinnia"; }, differs},
      {"other operation", [](Json& r) { r["operation"] = "delete"; }, differs},
      {"same revision", [](Json& r) { r["revision"] = 3; }, differs},
      {"seq 0", [](Json& r) { r["seq"] = 0; }, differs},
      {"seq as text", [](Json& r) { r["seq"] = "9"; }, differs},
      {"other digest", [](Json& r) { r["sha256"] = std::string(64, 'a'); },
       "FormatException: Replacement acknowledgement differs."},
      {"other size", [](Json& r) { r["bytes"] = 5; }, "FormatException: Replacement acknowledgement differs."},
      {"matching", [](Json&) {}, "(passed)"},
  };
  for (const auto& c : cases) {
    QueueScene scene;
    scene.enqueueReplacement(1, "aster-leaf", "leaf");
    // The receipt names the operation "replace", as the row does. The reconcile tests below use
    // "update" for the same change, so the two vocabularies must not be mixed up.
    Json receipt = scene.receipt("aster-leaf", 4, 9, "replace");
    receipt["sha256"] = sha256Hex("leaf");
    receipt["bytes"] = 4;
    // An unknown key must not cause a refusal, so the server can add fields to its receipts
    // without breaking the queue.
    receipt["extra"] = "ignored";
    c.change(receipt);
    EXPECT_EQ(failureOf([&] { scene.queue->acknowledge(rid(1), "grower", receipt); }), c.outcome) << c.label;
    // A refused receipt leaves the row pending, so the mutation can still be sent again.
    EXPECT_EQ(scene.queue->record(rid(1), "grower")["state"], c.outcome == "(passed)" ? "acknowledged" : "pending")
        << c.label;
  }
}

TEST(PhotoMutationQueueTest, ARepeatedAcknowledgementMustBeIdentical) {
  QueueScene scene;
  scene.queue->enqueue("grower", 3, "delete", "aster-leaf", "aster", rid(1));
  // Separates the acknowledgement from the creation time, so updated_at can be shown to come from
  // the acknowledgement.
  scene.clock.advance(5);
  scene.queue->acknowledge(rid(1), "grower", scene.receipt("aster-leaf", 4, 9));
  Json row = scene.queue->record(rid(1), "grower");
  EXPECT_EQ(
      row["receipt_json"],
      "{\"ok\":true,\"id\":\"aster-leaf\",\"plant_id\":\"aster\",\"operation\":\"delete\",\"revision\":4,\"seq\":9}");
  EXPECT_EQ(row["updated_at"], TestClock::kJanuary2026 + 5);
  // Time moves again before the repeat. If the repeat wrote the row, updated_at would become 10
  // seconds or ticks past the start instead of 5, and the comparison of whole rows would fail.
  scene.clock.advance(5);
  scene.queue->acknowledge(rid(1), "grower", scene.receipt("aster-leaf", 4, 9));
  EXPECT_EQ(scene.queue->record(rid(1), "grower"), row);
  // Only seq differs, 10 instead of 9. The stored receipt is later matched against library
  // evidence, so a second answer must not replace it.
  EXPECT_EQ(failureOf([&] { scene.queue->acknowledge(rid(1), "grower", scene.receipt("aster-leaf", 4, 10)); }),
            "Bad state: Repeated acknowledgement differs.");

  scene.queue->enqueue("grower", 3, "delete", "aster-flower", "aster", rid(2));
  // A row in conflict can't be acknowledged even with a receipt that matches it.
  scene.setColumn(rid(2), "state", "conflict");
  EXPECT_EQ(failureOf([&] { scene.queue->acknowledge(rid(2), "grower", scene.receipt("aster-flower", 4, 9)); }),
            "Bad state: Mutation requires conflict review.");
}

TEST(PhotoMutationQueueTest, ReconcileNeedsTheAppliedLibraryToProveTheMutation) {
  struct Case {
    std::string label;
    std::function<void(PhotoMutationQueue&)> call;
    std::string outcome;
  };
  const std::string evidence = "Applied reconciliation evidence differs.";
  const std::string leaf = sha256Hex("leaf");
  // The evidence is compared with the acknowledged receipt: seq, revision, photograph and plant
  // must be equal, while the cursor needs only to have reached seq, so 9 and 12 pass for seq 9 and
  // 8 fails. A replacement appears in the library as "update". The operation is checked before
  // presence and media: the deletion case fails on evidence, the absent case on media.
  const std::vector<Case> cases = {
      {"proved",
       [&](auto& q) { q.reconcile(rid(1), "grower", 9, 9, "update", 4, "aster-leaf", true, "aster", leaf, 4); },
       "(passed)"},
      {"cursor above seq",
       [&](auto& q) { q.reconcile(rid(1), "grower", 12, 9, "update", 4, "aster-leaf", true, "aster", leaf, 4); },
       "(passed)"},
      {"cursor below seq",
       [&](auto& q) { q.reconcile(rid(1), "grower", 8, 9, "update", 4, "aster-leaf", true, "aster", leaf, 4); },
       evidence},
      {"other seq",
       [&](auto& q) { q.reconcile(rid(1), "grower", 10, 10, "update", 4, "aster-leaf", true, "aster", leaf, 4); },
       evidence},
      {"other revision",
       [&](auto& q) { q.reconcile(rid(1), "grower", 9, 9, "update", 5, "aster-leaf", true, "aster", leaf, 4); },
       evidence},
      {"other photo",
       [&](auto& q) { q.reconcile(rid(1), "grower", 9, 9, "update", 4, "aster-flower", true, "aster", leaf, 4); },
       evidence},
      {"other plant",
       [&](auto& q) { q.reconcile(rid(1), "grower", 9, 9, "update", 4, "aster-leaf", true, "zinnia", leaf, 4); },
       evidence},
      {"a deletion for a replacement",
       [&](auto& q) { q.reconcile(rid(1), "grower", 9, 9, "delete", 4, "aster-leaf", false, "aster"); }, evidence},
      {"absent", [&](auto& q) { q.reconcile(rid(1), "grower", 9, 9, "update", 4, "aster-leaf", false, "aster"); },
       "Applied replacement media differs."},
      {"other media",
       [&](auto& q) { q.reconcile(rid(1), "grower", 9, 9, "update", 4, "aster-leaf", true, "aster", leaf, 5); },
       "Applied replacement media differs."},
      {"another account",
       [&](auto& q) { q.reconcile(rid(1), "other", 9, 9, "update", 4, "aster-leaf", true, "aster", leaf, 4); },
       "Mutation belongs to another account."},
      // A later change of the photograph superseded this one.
      {"superseded",
       [&](auto& q) { q.reconcileSuperseded(rid(1), "grower", 12, 9, "update", 4, "aster-leaf", "aster"); },
       "(passed)"},
      {"superseded with other evidence",
       [&](auto& q) { q.reconcileSuperseded(rid(1), "grower", 12, 10, "update", 4, "aster-leaf", "aster"); }, evidence},
  };
  // The row is acknowledged before each call, because evidence can be compared only with a stored
  // receipt. A refusal must leave it acknowledged, so a later apply can try again.
  for (const auto& c : cases) {
    QueueScene scene;
    scene.enqueueReplacement(1, "aster-leaf", "leaf");
    Json receipt = scene.receipt("aster-leaf", 4, 9, "replace");
    receipt["sha256"] = sha256Hex("leaf");
    receipt["bytes"] = 4;
    scene.queue->acknowledge(rid(1), "grower", receipt);
    EXPECT_EQ(stateMessage([&] { c.call(*scene.queue); }), c.outcome) << c.label;
    EXPECT_EQ(scene.queue->record(rid(1), "grower")["state"], c.outcome == "(passed)" ? "reconciled" : "acknowledged")
        << c.label;
    if (c.outcome == "(passed)") {
      Json row = scene.queue->record(rid(1), "grower");
      // Advancing the clock makes an unwanted rewrite visible in updated_at, for the normal and
      // for the superseded path.
      scene.clock.advance(7);
      c.call(*scene.queue);  // again: the same evidence, nothing changes
      EXPECT_EQ(scene.queue->record(rid(1), "grower"), row) << c.label;
    }
  }
}

TEST(PhotoMutationQueueTest, ADeletionReconcilesOnlyOnceAcknowledgedAndGone) {
  QueueScene scene;
  scene.queue->enqueue("grower", 3, "delete", "aster-leaf", "aster", rid(1));
  // The evidence is right, but the row is still pending: without a server receipt there is nothing
  // to prove it against.
  EXPECT_EQ(
      stateMessage([&] { scene.queue->reconcile(rid(1), "grower", 9, 9, "delete", 4, "aster-leaf", false, "aster"); }),
      "Mutation has no accepted server acknowledgement.");
  scene.queue->acknowledge(rid(1), "grower", scene.receipt("aster-leaf", 4, 9));
  // Seq, revision and operation match, yet the photograph is reported as still present. For a
  // deletion that contradicts the evidence, so the row stays acknowledged.
  EXPECT_EQ(
      stateMessage([&] { scene.queue->reconcile(rid(1), "grower", 9, 9, "delete", 4, "aster-leaf", true, "aster"); }),
      "Deleted photograph remains present.");
  EXPECT_EQ(scene.queue->record(rid(1), "grower")["state"], "acknowledged");
  scene.queue->reconcile(rid(1), "grower", 9, 9, "delete", 4, "aster-leaf", false, "aster");
  EXPECT_EQ(scene.queue->record(rid(1), "grower")["state"], "reconciled");
  EXPECT_TRUE(scene.queue->outstanding("grower").empty());
}

TEST(PhotoMutationQueueTest, ACopyIsWrittenOnceAndOnlyAsAnImage) {
  QueueScene scene;
  // The file name is the request id plus the extension, which ties one copy to one request.
  auto copy = scene.queue->writeReplacementCopy(rid(1), ".jpg", "bytes");
  EXPECT_EQ(copy, scene.folder() / (rid(1) + ".jpg"));
  EXPECT_EQ(readFile(copy), "bytes");
  EXPECT_THROW(scene.queue->writeReplacementCopy(rid(1), ".jpg", "other"), FileSystemError);
  // The failed second write must not have truncated or changed the first copy, because a queued
  // row may already hold its digest.
  EXPECT_EQ(readFile(copy), "bytes");
  EXPECT_EQ(stateMessage([&] { scene.queue->writeReplacementCopy(rid(2), ".gif", "bytes"); }),
            "Unsupported replacement image.");
}

// The queue against the NAS stand-in over real HTTPS: aster-leaf is at
// revision 3 there.
class PhotoMutationDispatchTest : public ::testing::Test {
 protected:
  DispatchStandin nas;
  QueueScene scene;
  // Read by the default authorization callback at each check, so a test can withdraw permission by
  // clearing it.
  bool allowed = true;

  PhotoMutationDispatcher dispatcher(std::function<bool()> authorized = {}) { return dispatcherOn(scene, authorized); }
  PhotoMutationDispatcher dispatcherOn(QueueScene& on, std::function<bool()> authorized = {}) {
    if (!authorized) authorized = [this] { return allowed; };
    // The transport gets a callback of its own that returns true, independent of the dispatcher's
    // authorization. The expiry tests therefore observe the dispatcher's own check.
    return PhotoMutationDispatcher(
        kDispatchUser, *on.queue, authorized,
        HttpsTransport::https(DispatchStandin::origin(), nas.sessionHeaders(), [] { return true; }));
  }
  // Queues under kDispatchUser because a row can be read only by the actor that owns it, and the
  // dispatcher acts for that user.
  void enqueueLeaf(int n, const std::string& bytes) {
    scene.queue->enqueue(kDispatchUser, 3, "replace", "aster-leaf", "aster", rid(n), scene.replacement(rid(n), bytes));
  }
};

TEST_F(PhotoMutationDispatchTest, ADeletionIsSentOnceAndAcknowledged) {
  scene.queue->enqueue(kDispatchUser, 3, "delete", "aster-leaf", "aster", rid(1));
  auto d = dispatcher();
  auto receipt = d.dispatch(rid(1));
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["revision"], 4);
  // A deletion takes a single request; there is no upload session.
  EXPECT_EQ(nas.writes(), std::vector<std::string>{"POST /sync/v1/photo-mutations"});
  Json row = scene.queue->record(rid(1), kDispatchUser);
  EXPECT_EQ(row["state"], "acknowledged");
  EXPECT_EQ(parseJson(row["receipt_json"].get<std::string>())["seq"], (*receipt)["seq"]);
  auto gone = nas.state->photo("aster-leaf");
  EXPECT_TRUE(!gone || gone->deleted);

  // Clears the log so that the check below sees only the second dispatch. That one returns no
  // receipt and sends nothing, because the row is already acknowledged.
  nas.server->clearRequests();
  EXPECT_FALSE(d.dispatch(rid(1)));
  EXPECT_TRUE(nas.writes().empty());
}

TEST_F(PhotoMutationDispatchTest, AReplacementGoesInChunksOfAQuarterMebibyte) {
  // 262144 is 256 * 1024, exactly one full chunk; one byte more must give a second chunk of size
  // 1. The pair catches an off-by-one error on either side, such as an empty trailing chunk.
  for (size_t size : {size_t(262144), size_t(262145)}) {
    QueueScene fresh;
    nas.server->clearRequests();
    // The low byte of the size is 0 or 1, so n is 1 and then 2. Each round thus has its own
    // request id and its own content.
    const int n = int(size & 0xff) + 1;
    const std::string bytes = patternedBytes(size, n);
    fresh.queue->enqueue(kDispatchUser, nas.state->photo("aster-leaf")->revision, "replace", "aster-leaf", "aster",
                         rid(n), fresh.replacement(rid(n), bytes));
    auto receipt = dispatcherOn(fresh).dispatch(rid(n));
    ASSERT_TRUE(receipt) << size;
    EXPECT_EQ((*receipt)["sha256"], sha256Hex(bytes));
    std::vector<std::string> chunks;
    for (const auto& r : nas.server->requests())
      if (r.method == "PATCH") chunks.push_back(std::to_string(r.body.size()));
    const std::vector<std::string> expected =
        size == 262144 ? std::vector<std::string>{"262144"} : std::vector<std::string>{"262144", "1"};
    EXPECT_EQ(chunks, expected);
    // The asset is looked up by digest and compared byte for byte, which shows that the chunks
    // were put together in order.
    EXPECT_EQ(nas.state->asset(sha256Hex(bytes)), bytes);
    Json row = fresh.queue->record(rid(n), kDispatchUser);
    EXPECT_EQ(row["state"], "acknowledged");
    // The upload id stays in the row after the acknowledgement.
    EXPECT_FALSE(row["upload_id"].is_null());
  }
}

TEST_F(PhotoMutationDispatchTest, AnInterruptedUploadResumesFromTheServersOffset) {
  const std::string bytes = patternedBytes(600000, 3);
  enqueueLeaf(1, bytes);
  // Authorization ends before the second chunk: the first reached the server.
  int checks = 0;
  // The first three checks pass and the fourth fails. The cut therefore depends on how often
  // dispatch asks: adding or removing a check there moves it, and this count has to follow.
  auto d = dispatcher([&] { return ++checks < 4; });
  EXPECT_EQ(stateMessage([&] { d.dispatch(rid(1)); }), "Photograph mutation authorization expired.");
  Json row = scene.queue->record(rid(1), kDispatchUser);
  EXPECT_EQ(row["state"], "pending");
  // The upload id was saved before the interruption, and this is what lets the next dispatch
  // continue the session instead of opening another.
  const std::string upload = row["upload_id"].get<std::string>();
  ASSERT_EQ(upload.size(), 32u);

  nas.server->clearRequests();
  // A new dispatcher takes over, so the resume can rely only on the queue's row and the server's
  // answer.
  auto receipt = dispatcher().dispatch(rid(1));
  ASSERT_TRUE(receipt);
  const std::string path = "/sync/v1/photo-uploads/" + upload;
  // The log includes the GET that asks for the session's offset. No request opens a second
  // session: the order is inspect, the two remaining chunks, commit.
  auto sent = nas.writes();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent,
            (std::vector<std::string>{"GET " + path, "PATCH " + path, "PATCH " + path, "POST " + path + "/commit"}));
  std::vector<std::string> offsets;
  for (const auto& r : nas.server->requests())
    if (r.method == "PATCH") offsets.push_back(r.headers.find("X-Upload-Offset")->second);
  // The first chunk ended at 262144, so sending continues there. The next starts at 524288 and
  // carries the last 75712 of the 600000 bytes.
  EXPECT_EQ(offsets, (std::vector<std::string>{"262144", "524288"}));
  EXPECT_EQ(nas.state->asset(sha256Hex(bytes)), bytes);
  EXPECT_EQ(scene.queue->record(rid(1), kDispatchUser)["state"], "acknowledged");
}

TEST_F(PhotoMutationDispatchTest, AResumeTrustsOnlyASessionReceiptOfItsOwnUpload) {
  enqueueLeaf(1, patternedBytes(300000, 4));
  int checks = 0;
  // Uses the same cut after three checks, which leaves a pending row with a stored upload id to
  // resume.
  auto cut = dispatcher([&] { return ++checks < 4; });
  EXPECT_THROW(cut.dispatch(rid(1)), StateError);
  const std::string upload = scene.queue->record(rid(1), kDispatchUser)["upload_id"];
  // The file has 300000 bytes, so 300001 is one past its end and -1 lies before its start. The
  // third answer names another upload.
  for (const Json& patch : {Json{{"offset", 300001}}, Json{{"offset", -1}}, Json{{"upload_id", rid(7)}}}) {
    nas.fault(peers::WriteRoute::uploadInspect, [&](peers::WriteFault& f) { f.patch = patch; });
    nas.server->clearRequests();
    EXPECT_EQ(failureOf([&] { dispatcher().dispatch(rid(1)); }),
              "FormatException: Invalid replacement session receipt.")
        << patch.dump();
    // Only the inspection was sent. A chunk sent after a bad answer could land at the wrong
    // position or in another session.
    EXPECT_EQ(nas.writes(), std::vector<std::string>{"GET /sync/v1/photo-uploads/" + upload}) << patch.dump();
  }
  Json row = scene.queue->record(rid(1), kDispatchUser);
  EXPECT_EQ(row["state"], "pending");
  // A bad answer doesn't discard the upload id, and the last dispatch then finishes normally.
  EXPECT_EQ(row["upload_id"], upload);
  EXPECT_TRUE(dispatcher().dispatch(rid(1)));
}

TEST_F(PhotoMutationDispatchTest, RefusesWithoutSending) {
  struct Case {
    std::string label;
    std::function<void(QueueScene&)> change;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"conflict", [](QueueScene& s) { s.setColumn(rid(1), "state", "conflict"); },
       "Bad state: Photograph mutation requires conflict review."},
      {"payload not an object", [](QueueScene& s) { s.setColumn(rid(1), "payload_json", "[1]"); },
       "FormatException: Invalid queued mutation payload."},
      {"payload of another photo",
       [](QueueScene& s) {
         // Parses the stored payload and changes only the photo id, so the text stays a
         // well-formed payload that disagrees with the row's own photo_id column.
         Json p = parseJson(s.queue->record(rid(1), kDispatchUser)["payload_json"].get<std::string>());
         p["photo_id"] = "aster-flower";
         s.setColumn(rid(1), "payload_json", jsonText(p));
       },
       "FormatException: Queued mutation identity differs."},
      {"copy changed", [](QueueScene& s) { writeFile(s.folder() / (rid(1) + ".png"), "other bytes"); },
       "Bad state: Replacement media changed."},
      {"copy moved outside",
       [](QueueScene& s) {
         // Moving keeps the bytes intact and the path is updated to match, so the location outside
         // the folder is the only thing wrong.
         fs::rename(s.folder() / (rid(1) + ".png"), s.dir / "moved.png");
         s.setColumn(rid(1), "media_path", (s.dir / "moved.png").string());
       },
       "Bad state: Replacement media missing or linked."},
  };
  for (const auto& c : cases) {
    QueueScene fresh;
    fresh.queue->enqueue(kDispatchUser, 3, "replace", "aster-leaf", "aster", rid(1),
                         fresh.replacement(rid(1), "leaf bytes"));
    c.change(fresh);
    nas.server->clearRequests();
    EXPECT_EQ(failureOf([&] { dispatcherOn(fresh).dispatch(rid(1)); }), c.outcome) << c.label;
    EXPECT_TRUE(nas.writes().empty()) << c.label;
    // Refusals leave the row as it was: still pending, except in the case that set it to conflict
    // itself.
    EXPECT_EQ(fresh.queue->record(rid(1), kDispatchUser)["state"] == "pending", c.label != "conflict") << c.label;
  }
  // A blank actor is refused by the constructor, before there is a dispatcher to call.
  EXPECT_EQ(failureOf([&] {
              PhotoMutationDispatcher(
                  " ", *scene.queue, [] { return true; }, nas.transport());
            }),
            "FormatException: Authenticated mutation actor required.");
  scene.queue->enqueue(kDispatchUser, 3, "delete", "aster-leaf", "aster", rid(2));
  allowed = false;
  EXPECT_EQ(failureOf([&] { dispatcher().dispatch(rid(2)); }), "Bad state: Photograph mutation authorization expired.");
  allowed = true;
  // Permission is restored first, so that the missing row, and not the authorization, causes this
  // refusal.
  EXPECT_EQ(failureOf([&] { dispatcher().dispatch(rid(9)); }), "Bad state: Unknown photograph mutation.");
  // The log was last cleared in the final round of the loop, so this also covers the expired and
  // the unknown dispatch.
  EXPECT_TRUE(nas.writes().empty());
}

TEST_F(PhotoMutationDispatchTest, OneMutationIsSentOnceAtATimeAndAFailureReleasesIt) {
  scene.queue->enqueue(kDispatchUser, 3, "delete", "aster-leaf", "aster", rid(1));
  // The server answers 500 to the first send. The row must stay pending and its in-progress mark
  // must be released, or the later dispatch would be refused as already dispatching.
  nas.fault(peers::WriteRoute::mutations, [](peers::WriteFault& f) { f.refuse = 500; });
  EXPECT_THROW(dispatcher().dispatch(rid(1)), Failure);
  EXPECT_EQ(scene.queue->record(rid(1), kDispatchUser)["state"], "pending");

  // While the send is under way a second dispatch of it is refused.
  std::string second;
  int calls = 0;
  // The callback has to call the dispatcher it is handed to, so the variable must exist before the
  // dispatcher is built; an optional filled by emplace allows that.
  std::optional<PhotoMutationDispatcher> d;
  d.emplace(dispatcher([&] {
    // The second check happens inside the running dispatch, so the nested call meets a send under
    // way. Testing for exactly 2 keeps it to one attempt: should the nested call ask for
    // authorization too, the count is already 3 and it doesn't recurse.
    if (++calls == 2) second = failureOf([&] { d->dispatch(rid(1)); });
    return true;
  }));
  // The refused nested call must not disturb the outer one, which goes on to finish and
  // acknowledge the row.
  EXPECT_TRUE(d->dispatch(rid(1)));
  EXPECT_EQ(second, "Bad state: Photograph mutation already dispatching.");
  EXPECT_EQ(scene.queue->record(rid(1), kDispatchUser)["state"], "acknowledged");
  auto gone = nas.state->photo("aster-leaf");
  EXPECT_TRUE(!gone || gone->deleted);
}

TEST(PhotoMutationSessionOffsetTest, TakesOnlyAnEchoedOffsetWithinTheFile) {
  const std::string upload = rid(1);
  // The file size is 100 in these cases. Offset 0 means nothing has arrived yet and 100 that
  // everything has, so both ends are valid while 101 and -1 are not. A fraction, a missing offset
  // or another upload id is refused as well.
  struct Case {
    Json receipt;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{{"upload_id", upload}, {"offset", 0}}, "0"},
      {{{"upload_id", upload}, {"offset", 100}}, "100"},
      {{{"upload_id", upload}, {"offset", 101}}, "FormatException: Invalid replacement session receipt."},
      {{{"upload_id", upload}, {"offset", -1}}, "FormatException: Invalid replacement session receipt."},
      {{{"upload_id", upload}, {"offset", 5.5}}, "FormatException: Invalid replacement session receipt."},
      {{{"upload_id", rid(2)}, {"offset", 0}}, "FormatException: Invalid replacement session receipt."},
      {{{"upload_id", upload}}, "FormatException: Invalid replacement session receipt."},
  };
  for (const auto& c : cases) {
    std::string outcome;
    try {
      // The offset is turned into text so that a result and a failure can be compared through the
      // same field of the table.
      outcome = std::to_string(PhotoMutationDispatcher::_sessionOffset(c.receipt, upload, 100));
    } catch (...) {
      // The exception must be described inside the handler, because current_exception refers to
      // the one being handled.
      outcome = describeFailure(std::current_exception());
    }
    EXPECT_EQ(outcome, c.outcome) << c.receipt.dump();
  }
}

}  // namespace
}  // namespace hvl::test
