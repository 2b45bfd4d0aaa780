/*
 * Checks that local library changes become one pending publication, and that a refused attempt
 * leaves no batch behind. The tests share a scene: they change the library or the baseline,
 * prepare the outbox and ledger folders, queue, and then read the stored target snapshot and the
 * ledger. A fault handler hooked to the point after extraction lets some cases change the library
 * while the queue is working. Further tests cover the reuse of an earlier inspection, a ledger row
 * refused halfway, and deleted entries.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/publication/archived_publication.h"
#include "app/sync/library_sync_record.h"
#include "tests/publication/streaming_queue_fixture.h"
#include "tests/support/library_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// Runs one step and gives back its refusal sentence. The fixed text for success cannot be mistaken
// for a refusal, so passing cases fit the same comparison. Exceptions outside the Failure family
// are not caught and fail the test.
std::string refusal(const std::function<void()>& step) {
  try {
    step();
  } catch (const Failure& failure) {
    return failure.message();
  }
  return "(passed)";
}

// Makes the checks independent of the order in the snapshot. Two records with one id would
// collapse into one, so a size taken from the result counts distinct ids.
Json byId(const Json& list) {
  Json out = Json::object();
  for (const Json& record : list) out[record["id"].get<std::string>()] = record;
  return out;
}

class StreamingQueue : public ::testing::Test {
 protected:
  // The members build on one another in this order: the folders use the library's workspace, and
  // the scene uses its storage.
  LibraryFixture lib;
  PublicationFixture fx{lib.workspace(), false};
  QueueScene scene{lib.storage()};
};

TEST_F(StreamingQueue, QueuesTheLibraryAsOnePendingBatchWithItsNewPhotographsStaged) {
  // Edited, unchanged and new entries; a new JPEG and a 12-byte WebP; an
  // unpublished tombstone with a photo row of its own.
  scene.sql("UPDATE plants SET common='Blue aster' WHERE id='aster'");
  // The server has no revision for this entry, so it must go out as revision 1.
  scene.addPlant("yarrow", false);
  scene.addPhoto("yarrow-whole", "yarrow", "whole", "yarrow-whole.jpg", QueueScene::jpeg(2, 70000), "A. Grower",
                 "own garden");
  // The length is given because the text contains zero bytes, at which a plain literal would end:
  // 4 for RIFF, 4 for the size and 4 for WEBP make 12.
  scene.addPhoto("aster-flower", "aster", "flower", "aster-flower.webp", std::string("RIFF\x04\0\0\0WEBP", 12), "Me",
                 "");
  scene.addPlant("gone", true);
  // A GIF without credit would be refused twice over if it were to be published. That the queue
  // succeeds shows that photographs of an unpublished, deleted entry are left out before such
  // checks.
  scene.addPhoto("gone-leaf", "gone", "leaf", "gone-leaf.gif", "GIF89a-not-sent", "", "");
  scene.prepareFolders(fx);

  const QueuedPublication queued = scene.queue();
  // The two new photographs count; "aster-leaf" is already on the server and the one of "gone"
  // stays behind.
  EXPECT_EQ(queued.photographCount, 2);

  const Json target = scene.pendingTarget();
  const Json plants = byId(target["plants"]);
  const Json photos = byId(target["photos"]);
  EXPECT_EQ(plants.size(), 3u);
  // An edited entry gets the accepted revision plus one, 4 + 1 = 5, while the untouched "zinnia"
  // below keeps its 2.
  EXPECT_EQ(plants["aster"]["revision"], 5);
  EXPECT_EQ(plants["aster"]["plant"]["common"], "Blue aster");
  EXPECT_EQ(plants["zinnia"]["revision"], 2);
  EXPECT_EQ(plants["yarrow"]["revision"], 1);
  EXPECT_FALSE(plants.contains("gone"));
  EXPECT_FALSE(photos.contains("gone-leaf"));
  // A photograph the server already has must be carried over with the same canonical text as in
  // the baseline.
  EXPECT_EQ(canonicalText(photos["aster-leaf"], CanonicalForm::storage),
            canonicalText(scene.baseline["photos"][0], CanonicalForm::storage));
  EXPECT_EQ(photos["yarrow-whole"], scene.photoDocument("yarrow-whole"));
  EXPECT_EQ(photos["aster-flower"]["bytes"], 12);

  // Both copies are in the ledger, the batch is pending on the outbox and its
  // archived publication asks for its first request.
  for (const char* id : {"yarrow-whole", "aster-flower"}) {
    // The ledger stores the bytes under their digest and keeps the name of the library file, so
    // both ends of the copy can be compared.
    const LedgerMedia staged = scene.ledger->get(id);
    EXPECT_EQ(staged.digest, photos[id]["sha256"]);
    EXPECT_EQ(readFile(scene.ledger->mediaFolder() / staged.digest),
              readFile(scene.library / "photos" / staged.filename));
  }
  EXPECT_TRUE(scene.outbox->hasPending());
  EXPECT_EQ(scene.outbox->pendingBatch().batchSha256().size(), 64u);
  // There is a first request to send and the operations are not complete, so queueing has prepared
  // the dispatch without performing it.
  EXPECT_TRUE(ArchivedPublication::nextArchivedRequest(*scene.outbox).has_value());
  EXPECT_FALSE(ArchivedPublication::archivedOperationsComplete(*scene.outbox));
}

TEST_F(StreamingQueue, ApprovedPhotographsPassWithLocalReviewRecordsKept) {
  // A legacy photograph under local review stays as its review record says.
  scene.addPhoto("aster-old", "aster", "whole", "aster-old.png", QueueScene::png(5, 900), "", "");
  // Starts from the ordinary document, so digest and size match the file, and then changes just
  // the fields that a review concerns.
  Json review = scene.photoDocument("aster-old");
  review["metadata_available"] = false;
  review["attribution_review_required"] = true;
  review["metadata"] = Json{{"credit", ""}, {"source", ""}, {"updated_at", 1700000000000000}};
  // The same record goes into the baseline and into the local review table, before prepareFolders
  // fixes the baseline in the outbox.
  scene.baseline["photos"].push_back(review);
  scene.sql("CREATE TABLE x21b15_local_photo_review(photo_id TEXT PRIMARY KEY,record_json TEXT NOT NULL)");
  scene.sql("INSERT INTO x21b15_local_photo_review VALUES('aster-old','" + jsonText(review) + "')");
  scene.addPhoto("aster-fruit", "aster", "fruit", "aster-fruit.png", QueueScene::png(6, 800), "A. Gray", "");
  scene.addPhoto("aster-bark", "aster", "bark_stem", "aster-bark.jpg", QueueScene::jpeg(7, 800), "A. Gray", "");
  scene.prepareFolders(fx);

  // Review is allowed and both new photographs are named. The refusal table shows the two
  // neighbours: a new photograph that is not named, and ids given without allowing review.
  EXPECT_EQ(scene.queue(true, {"aster-fruit", "aster-bark"}).photographCount, 2);
  // The flag comes from the review record; a document derived from row and file alone would say
  // false.
  EXPECT_EQ(byId(scene.pendingTarget()["photos"])["aster-old"]["attribution_review_required"], true);
}

// Every refusal leaves the library, the outbox and the ledger as they were.
struct Refusal {
  // Also used as the test's name, so it must be unique and valid for gtest.
  const char* name;
  std::function<void(QueueScene&)> change;  // before the folders are made
  std::string message;
  bool allowReview = false;
  std::vector<std::string> approved;
  std::function<void(QueueScene&)> during;  // between the reads and their re-check
  // Lets the table leave out trailing values: most cases need a change and a message, a few add
  // approval, and two work through the last argument alone.
  Refusal(const char* name, std::function<void(QueueScene&)> change, std::string message, bool allowReview = false,
          std::vector<std::string> approved = {}, std::function<void(QueueScene&)> during = nullptr)
      : name(name),
        change(std::move(change)),
        message(std::move(message)),
        allowReview(allowReview),
        approved(std::move(approved)),
        during(std::move(during)) {}
};
// gtest finds this function by the type's namespace and prints a failing parameter by its name
// instead of its raw bytes.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

// The cases that add a photograph share its id and file name, so they differ in just the property
// under test.
void newPhoto(QueueScene& s, const std::string& category, const std::string& bytes, const std::string& credit,
              const std::string& source) {
  s.addPhoto("aster-new", "aster", category, "aster-new.bin", bytes, credit, source);
}

// The lambdas capture the image bytes by value, because the returned table outlives this
// function's local variable.
std::vector<Refusal> refusals() {
  const std::string png = QueueScene::png(9, 500);
  // The cases that alter the baseline run before the outbox is initialised. The outbox and the
  // approved fingerprint therefore agree with the altered baseline, and the refusal has to come
  // from the comparison with the revisions recorded in the library: "zinnia" claims 3 where 2 was
  // acknowledged. The moved cursor works the other way round, with 8 in the library against 7 in
  // the outbox.
  return {
      {"BlankAttribution", [=](QueueScene& s) { newPhoto(s, "leaf", png, "", "   "); },
       "New photograph requires attribution review"},
      {"UnsupportedCategory", [=](QueueScene& s) { newPhoto(s, "propagation", png, "Me", ""); },
       "Unsupported archived photograph category"},
      {"GifImage", [](QueueScene& s) { newPhoto(s, "leaf", "GIF89a\x01\0\x01\0", "Me", ""); },
       "Unsupported remote image format"},
      {"UnapprovedNewPhotograph",
       [=](QueueScene& s) { newPhoto(s, "leaf", png, "Me", ""); },
       "Plant-only publication cannot add photographs",
       true,
       {"other"}},
      {"ApprovedIdsWithoutIsolation",
       [=](QueueScene& s) { newPhoto(s, "leaf", png, "Me", ""); },
       "Isolated test photograph publication required",
       false,
       {"aster-new"}},
      {"ServerPhotographRemoved", [](QueueScene& s) { s.sql("DELETE FROM photos WHERE id='aster-leaf'"); },
       "Committed photograph removal unsupported"},
      {"ServerPhotographReplaced",
       [](QueueScene& s) { writeFile(s.library / "photos" / "aster-leaf.png", QueueScene::png(77, 3000)); },
       "Committed photo replacement or deletion unsupported"},
      {"EntryOfServerPhotographDeleted", [](QueueScene& s) { s.sql("UPDATE plants SET deleted=1 WHERE id='aster'"); },
       "Committed photo replacement or removal unsupported"},
      {"ServerPhotographRecredited", [](QueueScene& s) { s.sql("UPDATE photos SET credit='B' WHERE id='aster-leaf'"); },
       "Committed photo replacement or deletion unsupported"},
      {"UnsafeFileName",
       [](QueueScene& s) {
         s.sql("INSERT INTO photos(id,plant_id,category,file_name,updated_at) VALUES('x','aster','leaf','../x.png',1)");
       },
       "Invalid application photograph reference"},
      {"LinkedPhotograph",
       [=](QueueScene& s) {
         // The target is a valid image inside the library and the row has a credit, so the link is
         // the only reason left to refuse.
         writeFile(s.library / "elsewhere.png", png);
         fs::create_symlink(s.library / "elsewhere.png", s.library / "photos" / "linked.png");
         s.sql(
             "INSERT INTO photos(id,plant_id,category,file_name,updated_at,credit) "
             "VALUES('linked','aster','leaf','linked.png',1,'Me')");
       },
       "Required file missing or linked"},
      {"OversizedPhotograph",
       [](QueueScene& s) {
         // Sparse: the size check comes before any read.
         writeFile(s.library / "photos" / "huge.png", "");
         // 50 MiB is 52,428,800 bytes, so this file is one byte over the limit.
         fs::resize_file(s.library / "photos" / "huge.png", 52428801);
         s.sql(
             "INSERT INTO photos(id,plant_id,category,file_name,updated_at,credit) "
             "VALUES('huge','aster','leaf','huge.png',1,'Me')");
       },
       "Photograph exceeds 50 MiB protocol limit"},
      {"SyncCursorMoved", [](QueueScene& s) { s.sql("UPDATE x13_sync_state SET cursor=8"); },
       "Application and outbox baseline differs"},
      {"BaselineRevisionAhead", [](QueueScene& s) { s.baseline["plants"][1]["revision"] = 3; },
       "Publication baseline revision not acknowledged"},
      {"BaselineRecordDiffers", [](QueueScene& s) { s.baseline["plants"][1]["plant"]["common"] = "Other"; },
       "Publication baseline revision not acknowledged"},
      {"AcknowledgedEntryMissingFromBaseline", [](QueueScene& s) { s.baseline["plants"].erase(1); },
       "Acknowledged plant missing from baseline"},
      {"LocalReviewWithoutIsolation",
       [](QueueScene& s) {
         // The table is present while the call does not allow review, and that combination alone
         // is refused, whatever the stored record says.
         s.sql("CREATE TABLE x21b15_local_photo_review(photo_id TEXT PRIMARY KEY,record_json TEXT NOT NULL)");
         s.sql("INSERT INTO x21b15_local_photo_review VALUES('aster-leaf','{}')");
       },
       "Publication blocked: local-only photographs require attribution review"},
      {"RecordEditedDuringExtraction",
       nullptr,
       "Application records changed during extraction",
       false,
       {},
       [](QueueScene& s) { s.sql("UPDATE plants SET common='Edited' WHERE id='zinnia'"); }},
      {"PhotographRewrittenDuringExtraction",
       nullptr,
       "Application media changed during extraction",
       false,
       {},
       [](QueueScene& s) { writeFile(s.library / "photos" / "aster-leaf.png", QueueScene::png(78, 3000)); }},
  };
}

class StreamingQueueRefusal : public StreamingQueue, public ::testing::WithParamInterface<Refusal> {};

TEST_P(StreamingQueueRefusal, RefusesWithEverythingAsItWas) {
  const Refusal& c = GetParam();
  // Two cases have no preparatory change because they act during the extraction instead.
  if (c.change) c.change(scene);
  scene.prepareFolders(fx);
  // Listed after the change and the preparation, so the comparison covers the queue's own effects
  // and not the test's setup.
  const std::string library = PublicationFixture::listing(scene.library);
  const std::string outbox = PublicationFixture::listing(scene.outbox->folder());
  const std::string ledger = PublicationFixture::listing(scene.ledger->folder());

  // The library the test expects to find at the end. It is replaced inside the hook, since the
  // edit made there belongs to the test and must not count against the queue.
  std::string duringLibrary = library;
  platform::FaultHandler previous;
  if (c.during)
    previous = platform::setFaultHandler([&](std::string_view point) {
      // The handler is called for other points too, and the edit must happen only after the reads
      // and before they are checked again.
      if (point != "queue.extracted") return;
      c.during(scene);
      duringLibrary = PublicationFixture::listing(scene.library);
    });
  const std::string message = refusal([&] { scene.queue(c.allowReview, c.approved); });
  // The handler refers to variables of this test, so the earlier one is put back before they go
  // out of scope.
  if (c.during) platform::setFaultHandler(previous);

  EXPECT_EQ(message, c.message);
  EXPECT_EQ(PublicationFixture::listing(scene.library), duringLibrary);
  EXPECT_EQ(PublicationFixture::listing(scene.outbox->folder()), outbox);
  EXPECT_EQ(PublicationFixture::listing(scene.ledger->folder()), ledger);
  // Checked beside the listing because a batch without effect on the library would still be one
  // that could be sent.
  EXPECT_FALSE(scene.outbox->hasPending());
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamingQueueRefusal, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamingQueue, RefusesABaselineThatIsNotTheApprovedOne) {
  scene.prepareFolders(fx);
  EXPECT_EQ(refusal([&] {
              PublicationEnqueue::queueDisposableStreamingPublication(
                  scene.store, std::string(64, 'a'), scene.baseline, QueueScene::kCursor, *scene.ledger, *scene.outbox);
            }),
            "Approved streaming baseline differs");
  // The fingerprint is right this time, and a negative cursor is refused with the same sentence.
  EXPECT_EQ(refusal([&] {
              PublicationEnqueue::queueDisposableStreamingPublication(scene.store, scene.fingerprint(), scene.baseline,
                                                                      -1, *scene.ledger, *scene.outbox);
            }),
            "Approved streaming baseline differs");
  EXPECT_FALSE(scene.outbox->hasPending());
}

// Bytes rewritten in place at the same length, the modification time put
// back (a database keeps its header, so SQLite's change counter stays).
void rewriteKeepingTimes(const fs::path& file, const std::function<void(std::string&)>& edit) {
  // Taken before the file is read, so that the access time is also the one from before the edit.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string bytes = readFile(file);
  const size_t size = bytes.size();
  edit(bytes);
  // The edit may replace bytes but not add or remove them, as a new length would give the change
  // away and the case would prove nothing.
  ASSERT_EQ(bytes.size(), size);
  {
    // Opened for reading and writing, so the file is neither truncated nor replaced. The block
    // closes the stream before the times are restored; a write flushed afterwards would set the
    // modification time again.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  // Access and modification time go back to their old values. The file's change time cannot be set
  // this way and still moves.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Within a run the queue takes the files' digests and the rows' state from
// what the run's inspection found while nothing moved: it reads no library
// file again, yet a change made around the store while it extracts is still
// refused.
TEST_F(StreamingQueue, InARunTheQueueTrustsOnlyWhatCannotHaveMoved) {
  // An empty hook stands for the undisturbed run, and the checks after the queue branch on that.
  struct Case {
    const char* name;
    std::function<void(QueueScene&)> during;  // at the end of the extraction
    const char* message;
  };
  // The three disturbances grow harder to notice: an ordinary edit through SQLite, then database
  // bytes changed behind SQLite's back, then one photograph with the same size and modification
  // time.
  const Case cases[] = {
      {"Unchanged", nullptr, "(passed)"},
      {"RowEditedByAnotherConnection",
       [](QueueScene& s) { s.sql("UPDATE plants SET common='Edited' WHERE id='zinnia'"); },
       "Application records changed during extraction"},
      {"DatabaseBytesRewrittenWithTheCounterKept",
       [](QueueScene& s) {
         rewriteKeepingTimes(s.library / "plants.sqlite", [](std::string& bytes) {
           const size_t at = bytes.find("Genus zinnia");
           ASSERT_NE(at, std::string::npos);
           // "Genus zinnia" has twelve characters, so offset 11 is its last one and the name turns
           // into "Genus zinnib" at the same length.
           bytes[at + 11] = 'b';
         });
       },
       "Application records changed during extraction"},
      {"PhotographRewrittenWithItsSizeAndTimeKept",
       [](QueueScene& s) {
         // One flipped bit in the middle leaves the signature and the size alone, so nothing short
         // of the content's digest differs.
         rewriteKeepingTimes(s.library / "photos" / "yarrow-whole.jpg",
                             [](std::string& bytes) { bytes[bytes.size() / 2] ^= 1; });
       },
       "Application media changed during extraction"},
  };
  // Each case builds its own library, because a case rewrites files and the first one leaves a
  // pending batch behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryFixture library;
    PublicationFixture folders{library.workspace(), false};
    QueueScene queue{library.storage()};
    queue.addPlant("yarrow", false);
    queue.addPhoto("yarrow-whole", "yarrow", "whole", "yarrow-whole.jpg", QueueScene::jpeg(2, 70000), "A. Grower", "");
    queue.prepareFolders(folders);
    // File times move in clock ticks: the run trusts only a settled database.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    // The cache is in force while the scope lives. The inspection right after it fills the cache
    // that the queue is then expected to draw on.
    InspectionCache run;
    InspectionCache::Scope scope(run);
    LibrarySyncRecord::inspectDisposableSyncLibrary(queue.store);
    const int64_t hashed = run.hashedBytes;
    // Without this check, a run that hashed nothing would make the later comparison of the two
    // counts meaningless.
    ASSERT_GT(hashed, 0);
    // The edit lands after the queue has taken its digests and states from the cache, where
    // relying on the cached result alone would miss it.
    platform::FaultHandler previous = platform::setFaultHandler([&](std::string_view point) {
      if (point == "queue.extracted" && c.during) c.during(queue);
    });
    const std::string message = refusal([&] { queue.queue(); });
    platform::setFaultHandler(previous);
    EXPECT_EQ(message, c.message);
    // A batch is pending exactly when nothing was disturbed.
    EXPECT_EQ(queue.outbox->hasPending(), !c.during);
    if (!c.during) {
      // The count has not moved since the inspection, so the queue added no further hashing of its
      // own to the run.
      EXPECT_EQ(run.hashedBytes, hashed);
      const Json photo = queue.photoDocument("yarrow-whole");
      EXPECT_EQ(byId(queue.pendingTarget()["photos"])["yarrow-whole"], photo);
      SQLite::Database db((queue.outbox->folder() / "client.sqlite").string(), SQLite::OPEN_READONLY);
      // The photograph's 70,004 bytes form a single chunk. It therefore starts at 0, spans the
      // whole size and has the same digest as the photograph, and no second row follows.
      SQLite::Statement chunks(db, "SELECT digest,offset,bytes,chunk_sha256 FROM x18_chunks");
      ASSERT_TRUE(chunks.executeStep());
      EXPECT_EQ(chunks.getColumn(0).getString(), photo["sha256"]);
      EXPECT_EQ(chunks.getColumn(1).getInt64(), 0);
      EXPECT_EQ(chunks.getColumn(2).getInt64(), photo["bytes"]);
      EXPECT_EQ(chunks.getColumn(3).getString(), photo["sha256"]);
      EXPECT_FALSE(chunks.executeStep());
    }
  }
}

// A photograph's ledger row is written while the next one is copied, yet the
// queue answers as if each staging ended before the next began: a row the
// ledger refuses is the refusal, even when a later photograph would be
// refused too, the rows before it stay, and no row comes after it.
TEST_F(StreamingQueue, ALedgerRowRefusedIsTheRefusalAndTheLastRowWritten) {
  struct Case {
    const char* name;
    // An empty credit, with the empty source below, makes the later photograph refusable for its
    // attribution.
    const char* laterCredit;  // of the photograph after the refused one
  };
  const Case cases[] = {{"LaterPhotographValid", "Me"}, {"LaterPhotographRefusedToo", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryFixture library;
    PublicationFixture folders{library.workspace(), false};
    QueueScene queue{library.storage()};
    // The ids put the refused photograph in the middle, with one before it that must be staged and
    // one after it that must not.
    queue.addPhoto("aster-a", "aster", "leaf", "aster-a.png", QueueScene::png(21, 900), "Me", "");
    queue.addPhoto("aster-b", "aster", "leaf", "aster-b.png", QueueScene::png(22, 900), "Me", "");
    queue.addPhoto("aster-c", "aster", "leaf", "aster-c.png", QueueScene::png(23, 900), c.laterCredit, "");
    queue.prepareFolders(folders);
    // The ledger already holds "aster-b" for other bytes.
    const std::string other = QueueScene::png(24, 900);
    // This file has no row in the library, so it serves only to fill the ledger and is not itself
    // a photograph to publish.
    writeFile(queue.library / "photos" / "other.png", other);
    // Same identity, other digest: the ledger keeps what it holds and refuses the queue's row for
    // "aster-b".
    queue.ledger->stage(sha256Hex(other), "other.png", "aster-b", queue.library);

    // The same sentence is expected in both cases, so the missing attribution of "aster-c" must
    // not overtake the ledger's refusal.
    EXPECT_EQ(refusal([&] { queue.queue(); }), "Pending photograph identity cannot be replaced");
    EXPECT_EQ(queue.ledger->get("aster-a").digest, sha256Hex(readFile(queue.library / "photos" / "aster-a.png")));
    // The name still points to the earlier file, so the refused row was not partly overwritten.
    EXPECT_EQ(queue.ledger->get("aster-b").filename, "other.png");
    EXPECT_EQ(refusal([&] { queue.ledger->get("aster-c"); }), "Unknown media identity");
    EXPECT_FALSE(queue.outbox->hasPending());
  }
}

// A tombstone of a published entry goes out with the next revision; a local
// photo of a deleted entry the server never had is left out and never staged.
TEST_F(StreamingQueue, DeletedEntriesGoOutAsTombstonesWithoutTheirLocalPhotographs) {
  // The photograph is valid and has a credit; it is left out because its entry is deleted, not
  // because of its content.
  scene.addPhoto("zinnia-late", "zinnia", "leaf", "zinnia-late.png", QueueScene::png(12, 600), "Me", "");
  scene.sql("UPDATE plants SET deleted=1 WHERE id='zinnia'");
  scene.prepareFolders(fx);

  EXPECT_EQ(scene.queue().photographCount, 0);
  const Json target = scene.pendingTarget();
  const Json plants = byId(target["plants"]);
  EXPECT_EQ(plants["zinnia"]["deleted"], true);
  // The deletion counts as a change like any other, so the accepted revision 2 becomes 3.
  EXPECT_EQ(plants["zinnia"]["revision"], 3);
  EXPECT_EQ(byId(target["photos"]).size(), 1u);
  EXPECT_TRUE(byId(target["photos"]).contains("aster-leaf"));
  // The ledger is inspected on disk as well, because a count of zero alone would not show a copy
  // made and then left unused.
  EXPECT_TRUE(fs::is_empty(scene.ledger->mediaFolder()));
}

}  // namespace
}  // namespace hvl::test
