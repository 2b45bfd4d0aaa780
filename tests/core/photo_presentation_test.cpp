/*
 * Checks how the photographs of one plant and category are given a display order and one primary,
 * from pure list functions up to the database. The layout tests pass rows, photographs and a time
 * straight in and compare whole result lists, so place, flag and update time are judged together.
 * The transfer tests work across several groups at once, completing or refusing rows. The store
 * tests use a fixture that saves a plant first, then call the store and read the table back to see
 * what was written.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/photo_presentation.h"
#include "app/core/storage.h"
#include "tests/support/failures.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

using test::failureOf;
using test::stateMessage;

Photo photo(const std::string& id, int64_t at, const std::string& category = "leaf", const std::string& plant = "p") {
  return Photo(id, plant, category, id + ".jpg", at);
}

std::vector<std::string> idsOf(const Presentations& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.photo_id);
  return ids;
}

// Sorting by age turns c 30, a 10, b 20 into a, b, c at places 0, 1 and 2. With no stored rows the
// oldest becomes primary, and each new row carries the passed time 99, not the photograph's own.
TEST(PhotoPresentationLayout, UnplacedPhotographsFollowTheirAge) {
  const Presentations result =
      PhotoPresentationLayout::reconcile({}, {photo("c", 30), photo("a", 10), photo("b", 20)}, 99);
  EXPECT_EQ(result, (Presentations{{"a", 0, true, 99}, {"b", 1, false, 99}, {"c", 2, false, 99}}));
}

// By age the order would be C, B, A; the stored rows win, and C is appended at 2 although it is
// the oldest. A and B keep their times 5 and 6 because neither place nor flag changed.
TEST(PhotoPresentationLayout, StoredPlacementsComeFirstAndAreKeptWhenUnchanged) {
  const Photos photos = {photo("A", 50), photo("B", 40), photo("C", 10)};
  const Presentations rows = {{"A", 0, true, 5}, {"B", 1, false, 6}};
  EXPECT_EQ(PhotoPresentationLayout::reconcile(rows, photos, 99),
            (Presentations{{"A", 0, true, 5}, {"B", 1, false, 6}, {"C", 2, false, 99}}));
}

// The time shows which rows were rewritten: B keeps 6 in the first call because its place and flag
// stand, while A moves from 0 to 1 and gets 99. In the last call the row for Z counts for nothing,
// so B leads by age, 40 against 50, and becomes primary.
TEST(PhotoPresentationLayout, TiesAndDuplicatePrimariesResolveToOneOrder) {
  const Photos photos = {photo("A", 50), photo("B", 40)};
  // Two rows at order 0: B is older, so it comes first; A moves to 1. The
  // primary is the first in order whose row is flagged: A keeps the flag.
  EXPECT_EQ(PhotoPresentationLayout::reconcile({{"A", 0, true, 5}, {"B", 0, false, 6}}, photos, 99),
            (Presentations{{"B", 0, false, 6}, {"A", 1, true, 99}}));
  // Two primaries: the first in order keeps the flag.
  EXPECT_EQ(PhotoPresentationLayout::reconcile({{"A", 0, true, 5}, {"B", 1, true, 6}}, photos, 99),
            (Presentations{{"A", 0, true, 5}, {"B", 1, false, 99}}));
  // Rows of photographs outside the group are ignored.
  EXPECT_EQ(PhotoPresentationLayout::reconcile({{"Z", 0, true, 1}}, photos, 99).front(),
            (PhotoPresentation{"B", 0, true, 99}));
}

TEST(PhotoPresentationLayout, RefusesBrokenInput) {
  // rfind from position 0 can match only at the very start, so this pins the beginning of the
  // message and leaves the rest open.
  EXPECT_EQ(
      failureOf([] { PhotoPresentationLayout::reconcile({}, {}, -1); }).rfind("Invalid argument(s): updatedAt", 0), 0u);
  EXPECT_EQ(stateMessage([] {
              PhotoPresentationLayout::reconcile({}, {photo("a", 1), photo("b", 1, "fruit")}, 0);
            }),
            "Presentation requires distinct photographs from one category.");
  EXPECT_EQ(stateMessage([] {
              PhotoPresentationLayout::reconcile({}, {photo("a", 1), photo("a", 2)}, 0);
            }),
            "Presentation requires distinct photographs from one category.");
  EXPECT_EQ(stateMessage([] {
              PhotoPresentationLayout::reconcile({{"a", 0, true, 1}, {"a", 1, false, 1}}, {photo("a", 1)}, 0);
            }),
            "Duplicate presentation metadata.");
  const Photos photos = {photo("a", 1), photo("b", 2)};
  // The last two orders have the right length, so a check of the count alone would let the
  // repeated a and the unknown x through.
  for (const std::vector<std::string>& order : std::vector<std::vector<std::string>>{{"a"}, {"a", "a"}, {"a", "x"}})
    EXPECT_EQ(stateMessage([&] { PhotoPresentationLayout::reorder({}, order, photos, 0); }),
              "Photograph order must contain every current ID exactly once.");
  EXPECT_EQ(stateMessage([&] { PhotoPresentationLayout::selectPrimary({}, "x", photos, 0); }),
            "Selected primary photograph is not in this category.");
}

// Reversing a, b, c leaves b at place 1, so its row keeps time 5. The primary flag follows the
// photograph, not the place: a is still primary at 2. Selecting b rewrites two rows, the one
// losing the flag and the one gaining it, and moves nothing.
TEST(PhotoPresentationLayout, ReorderAndSelectPrimaryReplaceOnlyWhatChanged) {
  const Photos photos = {photo("a", 1), photo("b", 2), photo("c", 3)};
  const Presentations rows = {{"a", 0, true, 5}, {"b", 1, false, 5}, {"c", 2, false, 5}};
  EXPECT_EQ(PhotoPresentationLayout::reorder(rows, {"c", "b", "a"}, photos, 9),
            (Presentations{{"c", 0, false, 9}, {"b", 1, false, 5}, {"a", 2, true, 9}}));
  EXPECT_EQ(PhotoPresentationLayout::selectPrimary(rows, "b", photos, 9),
            (Presentations{{"a", 0, false, 9}, {"b", 1, true, 9}, {"c", 2, false, 5}}));
}

TEST(PhotoPresentationRow, FromRowRefusesInvalidValues) {
  const auto row = [](SqlValue id, SqlValue order, SqlValue primary, SqlValue at) {
    SqlRow r;
    r.add("photo_id", id);
    r.add("display_order", order);
    r.add("is_primary", primary);
    r.add("updated_at", at);
    return r;
  };
  EXPECT_EQ(PhotoPresentation::fromRow(row(std::string("a"), int64_t(2), int64_t(1), int64_t(0))),
            (PhotoPresentation{"a", 2, true, 0}));
  // Each row spoils one column and keeps the other three valid, so no refusal can be owed to a
  // different column. The real 1.0 is refused although it is a whole number, and time -5 fails
  // where 0 passed above.
  const SqlRow bad[] = {row(std::string(""), int64_t(0), int64_t(0), int64_t(0)),
                        row(std::string("a"), int64_t(-1), int64_t(0), int64_t(0)),
                        row(std::string("a"), int64_t(0), int64_t(2), int64_t(0)),
                        row(std::string("a"), int64_t(0), int64_t(0), int64_t(-5)),
                        row(std::string("a"), 1.0, int64_t(0), int64_t(0)),
                        row(int64_t(3), int64_t(0), int64_t(0), int64_t(0))};
  for (const SqlRow& r : bad)
    EXPECT_EQ(failureOf([&] { PhotoPresentation::fromRow(r); }),
              "FormatException: Invalid photo presentation metadata.");
}

// The photographs form three groups. In leaf of p1 the stored row puts d first, so the older b
// follows at 1; the groups without a row get their own place 0 and primary. Added rows carry time
// 0, the row for the unknown zz is dropped, and the result is listed by ID across groups.
TEST(PhotoPresentationTransfer, SnapshotCompletesEveryGroup) {
  const Photos photos = {photo("d", 4, "leaf", "p1"), photo("b", 2, "leaf", "p1"), photo("c", 3, "fruit", "p1"),
                         photo("a", 1, "leaf", "p2")};
  const Presentations result = PhotoPresentationTransfer::snapshot({{"d", 0, true, 7}, {"zz", 0, true, 1}}, photos);
  EXPECT_EQ(result, (Presentations{{"a", 0, true, 0}, {"b", 1, false, 0}, {"c", 0, true, 0}, {"d", 0, true, 7}}));
  EXPECT_EQ(failureOf([&] {
              PhotoPresentationTransfer::snapshot({{"d", 0, true, 7}, {"d", 1, false, 7}}, photos);
            }),
            "FormatException: Duplicate photograph presentation metadata.");
  // The two photographs are in different categories, so an ID has to be unique over the whole
  // snapshot, not just within its group.
  EXPECT_EQ(failureOf([&] {
              PhotoPresentationTransfer::snapshot({}, {photo("a", 1), photo("a", 2, "fruit")});
            }),
            "FormatException: Invalid or duplicate photograph ID.");
  EXPECT_EQ(failureOf([&] {
              PhotoPresentationTransfer::snapshot({{"d", -1, true, 7}}, photos);
            }),
            "FormatException: Invalid photo presentation metadata.");
}

TEST(PhotoPresentationTransfer, ValidateRefusesIncompleteOrInconsistentLayouts) {
  const Photos photos = {photo("a", 1), photo("b", 2), photo("c", 3, "fruit")};
  const Presentations good = {{"c", 0, true, 1}, {"b", 1, false, 1}, {"a", 0, true, 1}};
  EXPECT_EQ(idsOf(PhotoPresentationTransfer::validate(photos, good)), (std::vector<std::string>{"a", "b", "c"}));
  struct Case {
    Presentations rows;
    std::string expected;
  };
  // Every case spoils the leaf group and leaves c valid. Places 0 and 2 fail because of the gap at
  // 1. The cases with x and the second a still have three rows for three photographs, so comparing
  // counts would not catch them.
  const Case cases[] = {
      {{{"a", 0, true, 1}, {"b", 1, true, 1}, {"c", 0, true, 1}},
       "Each populated photo category requires one primary."},
      {{{"a", 0, false, 1}, {"b", 1, false, 1}, {"c", 0, true, 1}},
       "Each populated photo category requires one primary."},
      {{{"a", 0, true, 1}, {"b", 2, false, 1}, {"c", 0, true, 1}}, "Photograph ordering is incomplete or duplicated."},
      {{{"a", 0, true, 1}, {"b", 0, false, 1}, {"c", 0, true, 1}}, "Photograph ordering is incomplete or duplicated."},
      {{{"a", 0, true, 1}, {"x", 1, false, 1}, {"c", 0, true, 1}}, "Unknown or duplicate presentation photograph ID."},
      {{{"a", 0, true, 1}, {"a", 1, false, 1}, {"c", 0, true, 1}}, "Unknown or duplicate presentation photograph ID."},
      {{{"a", 0, true, 1}, {"c", 0, true, 1}}, "Incomplete photograph presentation inventory."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failureOf([&] { PhotoPresentationTransfer::validate(photos, c.rows); }),
              "FormatException: " + c.expected);
}

TEST(PhotoPresentationTransfer, SameLayoutIgnoresTimesAndListOrder) {
  const Presentations a = {{"a", 0, true, 1}, {"b", 1, false, 2}};
  EXPECT_TRUE(PhotoPresentationTransfer::sameLayout(a, {{"b", 1, false, 9}, {"a", 0, true, 8}}));
  EXPECT_FALSE(PhotoPresentationTransfer::sameLayout(a, {{"a", 0, false, 1}, {"b", 1, true, 2}}));
  EXPECT_FALSE(PhotoPresentationTransfer::sameLayout(a, {{"a", 0, true, 1}}));
}

// Members are initialised in the order they are declared, and the later ones lean on the earlier:
// lib takes clock, store refers into lib, and the lambda for plant saves through store. Reordering
// them could use an object before it is constructed. The plant is already stored when a test body
// begins.
class PhotoPresentationStoreTest : public ::testing::Test {
 protected:
  test::TestClock clock{1000, 1};
  test::LibraryFixture lib{clock};
  PlantStorage& store = lib.storage();
  Plant plant = [this] {
    Plant p = Plant::empty("p", store.deviceId(), 1);
    p.setField(2, "Acer rubrum");
    store.save(p, "create");
    return p;
  }();

  Photo add(const std::string& category = "leaf") { return store.addPhoto(plant, category, "x", "png", ""); }
  // Reads the table directly, because asking presentation would itself write rows for photographs
  // that have none and so change what is being examined.
  std::map<std::string, PhotoPresentation> storedRows() {
    return store._operation([&] {
      std::map<std::string, PhotoPresentation> rows;
      if (!store.db().tableExists("photo_presentation")) return rows;  // rolled back with its transaction
      SQLite::Statement q(store.db(), "SELECT * FROM photo_presentation");
      while (q.executeStep()) {
        PhotoPresentation p = PhotoPresentation::fromRow(SqlRow::read(q));
        rows[p.photo_id] = p;
      }
      return rows;
    });
  }
  int auditCount() {
    return store._operation([&] { return store.db().execAndGet("SELECT count(*) FROM audit").getInt(); });
  }
  PhotoPresentationStore presentations() { return PhotoPresentationStore(store.db(), clock); }
};

TEST_F(PhotoPresentationStoreTest, WritesOnlyPlacementsThatChanged) {
  const Photo a = add(), b = add();
  const Presentations first = store._operation([&] { return presentations().presentation("p", "leaf"); });
  EXPECT_EQ(idsOf(first), (std::vector<std::string>{a.id(), b.id()}));
  const auto before = storedRows();
  ASSERT_EQ(before.size(), 2u);
  const Photo c = add();
  const Presentations second = store._operation([&] { return presentations().presentation("p", "leaf"); });
  const auto after = storedRows();
  // The comparison includes updated_at, so a rewrite of an unchanged row with a later time would
  // show. Only c gains a row, at place 2.
  EXPECT_EQ(after.at(a.id()), before.at(a.id()));
  EXPECT_EQ(after.at(b.id()), before.at(b.id()));
  EXPECT_EQ(after.at(c.id()).display_order, 2);
  EXPECT_FALSE(after.at(c.id()).is_primary);
}

TEST_F(PhotoPresentationStoreTest, DeletingThePrimaryPromotesTheNext) {
  const Photo a = add(), b = add(), c = add();
  store.setPrimaryPhoto("p", "leaf", a.id());
  store.deletePhoto("p", "leaf", a.id());
  const auto rows = storedRows();
  EXPECT_EQ(rows.size(), 2u);
  // Removing a moves b from 1 to 0 and c from 2 to 1, and b takes the flag. The expected time is
  // copied from the row itself, so it is not being tested.
  EXPECT_EQ(rows.at(b.id()), (PhotoPresentation{b.id(), 0, true, rows.at(b.id()).updated_at}));
  EXPECT_EQ(rows.at(c.id()).display_order, 1);
  store.deletePhoto("p", "leaf", b.id());
  store.deletePhoto("p", "leaf", c.id());
  EXPECT_TRUE(storedRows().empty());
}

TEST_F(PhotoPresentationStoreTest, FailedOperationsWriteNothing) {
  const Photo a = add(), other = add("fruit");
  add();
  const int audits = auditCount();
  EXPECT_EQ(stateMessage([&] { store.reorderPhotos("p", "leaf", {a.id()}); }),
            "Photograph order must contain every current ID exactly once.");
  EXPECT_EQ(stateMessage([&] { store.setPrimaryPhoto("p", "leaf", other.id()); }),
            "Selected primary photograph is not in this category.");
  EXPECT_EQ(stateMessage([&] { store.deletePhoto("p", "leaf", other.id()); }),
            "Photograph not found in the requested category.");
  // Adding photographs stores no placements by itself, so an empty table shows that none of the
  // failed calls left rows behind.
  EXPECT_TRUE(storedRows().empty());
  EXPECT_EQ(auditCount(), audits);
  EXPECT_EQ(store.everyPhoto().size(), 3u);
  EXPECT_EQ(store.photos("p").size(), 3u);
}

TEST_F(PhotoPresentationStoreTest, SharedLayoutAppliesExactlyOrFails) {
  EXPECT_TRUE(
      store._operation([&] { return presentations().applySharedLayout("p", "leaf", {}, std::nullopt); }).empty());
  EXPECT_EQ(stateMessage([&] { store._operation([&] { presentations().applySharedLayout("p", "leaf", {}, "x"); }); }),
            "Shared presentation membership differs from local photograph records.");
  const Photo a = add(), b = add();
  const int audits = auditCount();
  const std::vector<std::vector<std::string>> wrongOrders = {{a.id()}, {a.id(), a.id()}, {a.id(), "x"}};
  for (const auto& order : wrongOrders)
    EXPECT_EQ(
        stateMessage([&] { store._operation([&] { presentations().applySharedLayout("p", "leaf", order, a.id()); }); }),
        "Shared presentation membership differs from local photograph records.");
  // The order is complete here; the missing primary alone makes it fail, since the group has
  // photographs.
  EXPECT_EQ(stateMessage([&] {
              store._operation([&] { presentations().applySharedLayout("p", "leaf", {b.id(), a.id()}, std::nullopt); });
            }),
            "Shared presentation membership differs from local photograph records.");
  const Presentations applied = store._operation([&] {
    return presentations().applySharedLayout("p", "leaf", {b.id(), a.id()}, a.id());
  });
  EXPECT_EQ(idsOf(applied), (std::vector<std::string>{b.id(), a.id()}));
  EXPECT_FALSE(applied[0].is_primary);
  EXPECT_TRUE(applied[1].is_primary);
  EXPECT_EQ(auditCount(), audits);
}

}  // namespace
}  // namespace hvl
