#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/publication/archived_publication.h"
#include "app/publication/change_feed.h"
#include "app/publication/receipt_validation.h"
#include "app/sync/publication_snapshot.h"
#include "tests/publication/dispatch_fixture.h"

namespace hvl {
namespace {

using test::ArchivedOutbox;
using test::DispatchStandin;
using test::expectRefusal;
using test::PublicationFixture;

// One feed change in the shape the parser reads. The operation defaults to an update, so a first
// revision that should count as a creation has to say "create".
Json event(int64_t seq, const std::string& kind, const std::string& id, int64_t revision,
           const std::string& operation = "update") {
  return Json{{"seq", seq},           {"kind", kind},           {"id", id},
              {"revision", revision}, {"operation", operation}, {"actor", "grower"}};
}

// The watermark and the next cursor are passed in rather than derived from the changes, so that a
// case can make a page contradict its own events.
Json page(const Json& changes, int64_t watermark, int64_t nextAfter, bool more = false) {
  return Json{{"changes", changes}, {"watermark", watermark}, {"next_after", nextAfter}, {"has_more", more}};
}

// Reduces a parse to one string, so accepted and refused feeds fit the same table. Only
// FormatError becomes an outcome; another exception type leaves the function and fails the test.
std::string parseOutcome(int64_t cursor, const std::vector<Json>& pages, int64_t watermark) {
  try {
    // The approved fingerprint is taken from the same pages, so the identity check passes and the
    // outcome comes from the feed's content.
    auto events = ChangeFeed::parse(ChangeFeed::fingerprint(pages), cursor, pages, watermark);
    return "events " + std::to_string(events.size());
  } catch (const FormatError& e) {
    return e.message();
  }
}

TEST(ChangeFeed, RunsWithoutGapFromTheCursorToTheWatermark) {
  // Events 8, 9 and 10 follow directly on cursor 7, the starting point of most cases below.
  const Json a = event(8, "plant", "aster", 2), b = event(9, "photo", "aster-flower", 1, "create"),
             c = event(10, "plant", "yarrow", 1, "create");
  // 8 to 108 inclusive is 101 events, one more than a page may carry.
  Json many = Json::array();
  for (int64_t s = 8; s <= 108; ++s) many.push_back(event(s, "plant", "p" + std::to_string(s), 1, "create"));
  // Events first..last in pages of `size` of a feed reaching `watermark` (last
  // when not given), each page before the watermark announcing more.
  const auto paged = [](int64_t first, int64_t last, int64_t size, int64_t watermark = -1) {
    // For example, paged(8, 110, 100) yields one page with 8 to 107 that announces more and a
    // second with 108 to 110 that does not.
    if (watermark < 0) watermark = last;
    std::vector<Json> pages;
    for (int64_t from = first; from <= last; from += size) {
      Json changes = Json::array();
      const int64_t to = std::min(last, from + size - 1);
      // The ids repeat after 300 events while the revision is the sequence number itself. Events 1
      // and 301 both concern "p1", at revisions 1 and 301, so a repeated record still advances.
      for (int64_t s = from; s <= to; ++s)
        changes.push_back(event(s, "plant", "p" + std::to_string(s % 300), s, "update"));
      // A page's cursor is its last event. With an explicit watermark of 207, the page ending at
      // 157 announces more and the one ending at 207 does not.
      pages.push_back(page(changes, watermark, to, to < watermark));
    }
    return pages;
  };
  struct Case {
    std::string label;
    int64_t cursor;
    std::vector<Json> pages;
    int64_t watermark;
    std::string outcome;
  };
  // The cursor is the last event already known, so cursor 7 with watermark 10 calls for exactly 8,
  // 9 and 10. A page before the last must be full: 103 events pass as 100 and 3, while 300 events
  // in pages of 99 are refused. Three pages for three events already fail the bounds, whereas two
  // pages for 100 events get past them and fail on the pagination. A lone event is wrapped with
  // Json::array because braces around one Json value may copy it instead of making a list.
  const std::vector<Case> cases = {
      {"one page", 7, {page({a, b, c}, 10, 10)}, 10, "events 3"},
      {"a full page and a part", 7, paged(8, 110, 100), 110, "events 103"},
      {"more than a hundred pages", 0, paged(1, 12000, 100), 12000, "events 12000"},
      {"a short page before the last",
       7,
       {paged(8, 57, 50, 207)[0], paged(58, 157, 100, 207)[0], paged(158, 207, 50)[0]},
       207,
       "Incomplete change-feed pagination"},
      {"short pages throughout", 7, paged(8, 307, 99), 307, "Incomplete change-feed pagination"},
      {"more pages than the window takes",
       7,
       {page(Json::array(), 10, 7, true), page(Json::array(), 10, 7, true), page({a, b, c}, 10, 10)},
       10,
       "Invalid reconciliation feed bounds"},
      {"nothing new", 10, {page(Json::array(), 10, 10)}, 10, "events 0"},
      {"empty page below the watermark", 7, {page(Json::array(), 10, 10)}, 10, "Change-feed page cursor differs"},
      {"a gap", 7, {page({a, c}, 10, 10)}, 10, "Missing, duplicate or unsupported change event"},
      {"a repeat", 7, {page({a, a, b}, 10, 9)}, 10, "Missing, duplicate or unsupported change event"},
      {"a layout event",
       7,
       {page(Json::array({event(8, "layout", "aster", 1)}), 8, 8)},
       8,
       "Missing, duplicate or unsupported change event"},
      {"revision 0",
       7,
       {page(Json::array({event(8, "plant", "aster", 0)}), 8, 8)},
       8,
       "Missing, duplicate or unsupported change event"},
      {"past the watermark", 7, {page({a, b, c}, 9, 10)}, 9, "Missing, duplicate or unsupported change event"},
      {"101 events on one page", 7, {page(many, 108, 108)}, 108, "Incomplete change-feed pagination"},
      {"more announced on the last page", 7, {page({a, b, c}, 10, 10, true)}, 10, "Incomplete change-feed pagination"},
      {"an empty middle page",
       7,
       {page(Json::array(), 107, 7, true), paged(8, 107, 100)[0]},
       107,
       "Incomplete change-feed pagination"},
      {"page of another watermark", 7, {page({a, b, c}, 11, 10)}, 10, "Change-feed page identity differs"},
      {"page cursor behind", 7, {page({a, b, c}, 10, 9)}, 10, "Change-feed page cursor differs"},
      {"ends below the watermark", 7, {page({a, b}, 10, 9)}, 10, "Change feed does not reach approved watermark"},
      {"record id with a slash",
       7,
       {page(Json::array({event(8, "plant", "a/b", 1)}), 8, 8)},
       8,
       "Invalid archived server record ID"},
      {"watermark below the cursor", 7, {page(Json::array(), 6, 7)}, 6, "Invalid reconciliation feed bounds"},
      {"no page", 7, {}, 7, "Invalid reconciliation feed bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOutcome(c.cursor, c.pages, c.watermark), c.outcome) << c.label;

  // The same page is accepted in the first case above, so this refusal can only come from the
  // fingerprint passed as the approved one.
  const std::vector<Json> pages{page({a, b, c}, 10, 10)};
  expectRefusal<FormatError>([&] { ChangeFeed::parse(std::string(64, '0'), 7, pages, 10); },
                             "Approved change-feed identity differs");
}

// A publication dispatched to the stand-in, checked against its change feed.
class ReceiptValidationTest : public ::testing::Test {
 public:
  // The members are public because the table in RecordRules changes them through a
  // ReceiptValidationTest reference. A TEST_F body belongs to a derived class, which could not
  // reach protected members through a reference to its base.
  ArchivedOutbox fx;
  DispatchStandin nas;
  // The feed offered for validation, a single page after SetUp. The tests edit it in place, and
  // its page fields have to stay in step with the watermark member below.
  std::vector<Json> pages;
  Json reconciled;
  int64_t watermark = 0;

  void SetUp() override {
    auto dispatcher = nas.dispatcher(fx.outbox);
    test::dispatchAll(dispatcher);
    Json changes = Json::array();
    for (const auto& e : nas.state->eventsAfter(PublicationFixture::kCursor, 100))
      changes.push_back(event(e.seq, e.kind, e.id, e.revision, e.operation));
    // The server's last sequence number serves as page watermark, page cursor and approved
    // watermark alike. The five events are 8 to 12, which is why the tests append from 13 on.
    watermark = nas.state->latestSeq();
    pages = {page(changes, watermark, watermark)};
    // The library as the server now holds it: the result that was published.
    reconciled = fx.result;
  }

  // Both fingerprints are computed afresh from the current members. After a test has edited the
  // pages or the library, the identity checks therefore still agree, and a refusal concerns the
  // records themselves.
  std::string validate() const {
    return ReceiptValidation::validateFileBackedApplicationReceipts(
        fx.outbox, ChangeFeed::fingerprint(pages), PublicationSnapshot::fileBackedSnapshotFingerprint(reconciled),
        pages, reconciled, watermark);
  }
  // Another device's change after the publication.
  void append(const Json& change) {
    // The change must carry the sequence number after the current watermark, or the feed gets a
    // gap. The member, the page's watermark and its cursor move together, because the parser
    // refuses a page where they disagree.
    pages[0]["changes"].push_back(change);
    watermark = change["seq"];
    pages[0]["watermark"] = watermark;
    pages[0]["next_after"] = watermark;
  }
  // Returns a reference into the reconciled library, so assigning through it edits the snapshot.
  // It must not be kept across a change to the array, which may move the records.
  Json& plantRecord(const std::string& id) {
    for (auto& record : reconciled["plants"])
      if (record["id"] == id) return record;
    // An unknown id throws instead of leaving the snapshot unchanged, so a mistyped case cannot
    // pass as a different refusal.
    throw std::runtime_error("no plant " + id);
  }
  Json& photoRecord(const std::string& id) {
    for (auto& record : reconciled["photos"])
      if (record["id"] == id) return record;
    throw std::runtime_error("no photo " + id);
  }
};

TEST_F(ReceiptValidationTest, EveryReceiptIsFoundInTheFeedAndTheRecordGivesOneDigest) {
  // RecordRules addresses the changes by position, up to index 3, and relies on this feed.
  ASSERT_EQ(pages[0]["changes"].size(), 5u);
  const std::string before = PublicationFixture::listing(fx.outbox.folder());
  const std::string digest = validate();
  EXPECT_TRUE(isDigest(digest));
  EXPECT_EQ(validate(), digest);
  EXPECT_EQ(PublicationFixture::listing(fx.outbox.folder()), before);

  // Another device's new photograph and entry change are explained by their
  // events; the record names the feed, so the digest moves.
  Json zinnia = plantRecord("zinnia");
  zinnia["revision"] = 3;
  zinnia["plant"]["common"] = "Red zinnia";
  plantRecord("zinnia") = zinnia;
  // The event's revision matches the 3 set in the record above. The same event without that edit
  // is refused in RecordRules as a revision that was not reconciled.
  append(event(13, "plant", "zinnia", 3));
  // The photograph enters the library and the feed together, as revision 1 and a creation, the
  // form in which a photograph event is accepted.
  Json photo = PublicationFixture::newPhoto("zinnia-leaf", "zinnia", "leaf", "leaf bytes");
  reconciled["photos"].push_back(photo);
  append(event(14, "photo", "zinnia-leaf", 1, "create"));
  const std::string moved = validate();
  EXPECT_TRUE(isDigest(moved));
  // Both digests are well formed, so only their difference shows that the longer feed and the
  // changed library are part of the record.
  EXPECT_NE(moved, digest);
}

// Each fault of the feed or of the reconciled snapshot, with the sentence it
// is refused with; the outbox stays as it was.
TEST_F(ReceiptValidationTest, RecordRules) {
  struct Case {
    std::string label;
    // Runs on the fixture after it has been reset and may edit the pages, the library and the
    // watermark.
    std::function<void(ReceiptValidationTest&)> change;
    std::string refusal;
  };
  // Each case breaks one rule and keeps the rest consistent where it can. The first raises "aster"
  // to revision 3 in the library and in the feed, so nothing contradicts except the acknowledged
  // revision. "change without event" and "foreign revision not reconciled" are opposites: one
  // alters the library with no event, the other adds an event with no altered record.
  const std::vector<Case> cases = {
      {"published plant changed again",
       [](auto& t) {
         t.plantRecord("aster")["revision"] = 3;
         t.append(event(13, "plant", "aster", 3));
       },
       "Published record changed after acknowledgment"},
      {"receipt missing from the feed", [](auto& t) { t.pages[0]["changes"][0]["id"] = "zinnia"; },
       "Publication receipt not represented in change feed"},
      {"event revision repeated", [](auto& t) { t.append(event(13, "plant", "aster", 2)); },
       "Record change revisions did not advance"},
      {"plant event of another operation", [](auto& t) { t.pages[0]["changes"][0]["operation"] = "create"; },
       "Plant receipt operation differs"},
      {"published plant at an older revision", [](auto& t) { t.plantRecord("aster")["revision"] = 1; },
       "Published plant revision missing from library"},
      {"published plant content", [](auto& t) { t.plantRecord("aster")["plant"]["common"] = "Aster"; },
       "Published plant content differs: common"},
      {"published plant traits", [](auto& t) { t.plantRecord("yarrow")["plant"]["traits"]["height"] = "1 m"; },
       "Published plant content differs: traits"},
      {"published photograph of other bytes",
       [](auto& t) {
         // "other" is five bytes long, so digest and size describe the same content and the record
         // differs from the published one without contradicting itself.
         t.photoRecord("yarrow-whole")["sha256"] = sha256Hex("other");
         t.photoRecord("yarrow-whole")["bytes"] = 5;
       },
       "Published photograph missing or changed"},
      {"published photograph credit", [](auto& t) { t.photoRecord("aster-flower")["metadata"]["credit"] = "B. Other"; },
       "Published photograph attribution differs"},
      {"photograph event not a creation", [](auto& t) { t.pages[0]["changes"][3]["operation"] = "update"; },
       "Photograph event is not a creation"},
      {"baseline record removed",
       [](auto& t) {
         // Erases by index while the loop reads size() again each time, so going on after the
         // removal stays within the array.
         auto& plants = t.reconciled["plants"];
         for (size_t i = 0; i < plants.size(); ++i)
           if (plants[i]["id"] == "zinnia") plants.erase(i);
       },
       "Physical record removal requires explicit review"},
      {"change without event", [](auto& t) { t.plantRecord("zinnia")["plant"]["common"] = "Red zinnia"; },
       "Unexplained snapshot change"},
      {"foreign revision not reconciled", [](auto& t) { t.append(event(13, "plant", "zinnia", 3)); },
       "Unrelated plant revision not reconciled"},
      {"baseline photograph changed on the server",
       [](auto& t) {
         t.photoRecord("aster-leaf")["sha256"] = sha256Hex("new leaf");
         t.photoRecord("aster-leaf")["bytes"] = 8;
         t.append(event(13, "photo", "aster-leaf", 4));
       },
       "Unsupported committed photograph event"},
      {"feed record missing from the library", [](auto& t) { t.append(event(13, "photo", "ghost", 1, "create")); },
       "Change-feed record missing from reconciled library"},
      {"feed with a gap",
       [](auto& t) {
         // Without index 2 the events run 8, 9, 11, 12. The page still claims to reach the
         // watermark, which leaves the missing 10 as its only fault.
         t.pages[0]["changes"].erase(2);
         t.pages[0]["next_after"] = t.watermark;
       },
       "Missing, duplicate or unsupported change event"},
  };
  const std::string before = PublicationFixture::listing(fx.outbox.folder());
  // The dispatch happens once for the whole table, so the three members a case may change are
  // saved here and put back before each one. Without that, the edits would pile up and a later
  // case could meet an earlier refusal.
  const Json pristine = reconciled;
  const std::vector<Json> pristinePages = pages;
  const int64_t pristineWatermark = watermark;
  for (const auto& c : cases) {
    reconciled = pristine;
    pages = pristinePages;
    watermark = pristineWatermark;
    c.change(*this);
    expectRefusal<FormatError>([&] { validate(); }, c.refusal, c.label);
  }
  EXPECT_EQ(PublicationFixture::listing(fx.outbox.folder()), before);
}

TEST_F(ReceiptValidationTest, OnlyTheApprovedInputsOfAFinishedPublicationAreValidated) {
  const std::string feed = ChangeFeed::fingerprint(pages);
  // The feed fingerprint is the right one here, which leaves the snapshot's as the only approved
  // value that differs.
  expectRefusal<FormatError>(
      [&] {
        ReceiptValidation::validateFileBackedApplicationReceipts(fx.outbox, feed, std::string(64, '0'), pages,
                                                                 reconciled, watermark);
      },
      "Approved reconciled snapshot differs");
  Json receipts = ArchivedPublication::archivedReceipts(fx.outbox);
  receipts.erase(receipts.size() - 1);
  expectRefusal<FormatError>(
      [&] {
        // Called directly because this function takes the receipts as an argument. The file-backed
        // entry point has no such parameter, so one receipt could not be left out through it.
        ReceiptValidation::_validateReconciledRecords(feed, fx.baseline, PublicationFixture::kCursor,
                                                      fx.outbox.pendingBatch(), pages, reconciled, receipts, watermark);
      },
      "Incomplete publication receipts");

  // An outbox whose plan is still being sent has nothing to validate.
  ArchivedOutbox unsent("unsent");
  // This outbox was never given to a dispatcher. The feed and the snapshot are the valid ones of
  // the other publication, so the unfinished state is what gets refused.
  expectRefusal<FormatError>(
      [&] {
        ReceiptValidation::validateFileBackedApplicationReceipts(
            unsent.outbox, feed, PublicationSnapshot::fileBackedSnapshotFingerprint(reconciled), pages, reconciled,
            watermark);
      },
      "Incomplete file-backed publication");
}

TEST(ReceiptCitation, DistinctTrimmedTextsInOrder) {
  // The citation equals the credit once its spaces are trimmed, so the name appears once, followed
  // by the source.
  EXPECT_EQ(ReceiptValidation::_citation(
                Json{{"citation", "  A. Grower "}, {"credit", "A. Grower"}, {"source", "own garden"}}),
            "A. Grower | own garden");
  // A value that is not text is skipped, not converted, and so are a blank text and a null in the
  // next check.
  EXPECT_EQ(ReceiptValidation::_citation(Json{{"credit", 42}, {"source", "own garden"}}), "own garden");
  EXPECT_EQ(ReceiptValidation::_citation(Json{{"citation", " "}, {"credit", nullptr}}), "");
}

}  // namespace
}  // namespace hvl
