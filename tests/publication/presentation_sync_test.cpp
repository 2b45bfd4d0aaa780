/*
 * Checks how photograph layouts move between a local library and the server, using the last
 * accepted layout, the baseline, to tell which side changed. Most tests bring both sides into
 * agreement, call review() to store the baseline, change one or both sides, and then look at what
 * review(), publish() and download() do. Results are read back from three places: the library, the
 * server state and the baseline database. The remaining tests cover the bare conflict rule,
 * request ids, authorization, the baseline folder and the entry point for an opened library.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/publication/shared_presentation.h"
#include "tests/publication/dispatch_fixture.h"
#include "tests/publication/presentation_fixture.h"
#include "tests/support/opened_library.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

Json layout(const std::vector<std::string>& ids, const char* primary) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id);
  // The pointer is tested first because a JSON string cannot be built from a null one; no primary
  // becomes JSON null.
  return Json{{"ordered_ids", list}, {"primary_id", primary ? Json(primary) : Json(nullptr)}};
}

TEST(PresentationThreeWayRule, TellsALocalChangeFromAServerChangeAndAConflict) {
  struct Case {
    const char* label;
    Json baseline, local, server;
    bool conflict;
  };
  // Order and primary count as one layout, so a new primary here and a new order there conflict
  // instead of being merged. Once the set of photographs differs from the baseline's, only a
  // change made by the local side alone passes. Baseline a,b,c against local b,a,d and server
  // a,d,b leaves a,b as common: local swapped them, the server did not, so there is no conflict.
  // With the roles swapped the answer is a conflict, although the same server-only change passes
  // while the sets are equal.
  const Case cases[] = {
      {"local equals server", layout({"a", "b"}, "a"), layout({"b", "a"}, "b"), layout({"b", "a"}, "b"), false},
      {"only the local order changed", layout({"a", "b", "c"}, "a"), layout({"c", "a", "b"}, "a"),
       layout({"a", "b", "c"}, "a"), false},
      {"only the server order changed", layout({"a", "b", "c"}, "a"), layout({"a", "b", "c"}, "a"),
       layout({"b", "a", "c"}, "a"), false},
      {"both changed the order differently", layout({"a", "b", "c"}, "a"), layout({"c", "a", "b"}, "a"),
       layout({"b", "a", "c"}, "a"), true},
      {"local primary and server order changed", layout({"a", "b"}, "a"), layout({"a", "b"}, "b"),
       layout({"b", "a"}, "a"), true},
      // The set moved away from the baseline's; only the common photographs count.
      {"new set, only the local side reordered the common ones", layout({"a", "b", "c"}, "a"),
       layout({"b", "a", "d"}, "a"), layout({"a", "d", "b"}, "a"), false},
      {"new set, neither side reordered, new ones placed differently", layout({"a", "b", "c"}, "a"),
       layout({"a", "d", "b"}, "a"), layout({"a", "b", "d"}, "a"), true},
      {"new set, only the server reordered the common ones", layout({"a", "b", "c"}, "a"), layout({"a", "b", "d"}, "a"),
       layout({"b", "d", "a"}, "a"), true},
      {"baseline primary gone, primaries differ", layout({"a", "b", "c"}, "c"), layout({"b", "a", "d"}, "d"),
       layout({"a", "b", "d"}, "a"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PhotoPresentationSync::_layoutConflict(c.baseline, c.local, c.server), c.conflict) << c.label;
}

TEST(PresentationRequestId, IsTheSameForTheSameApprovalAndDiffersForAnother) {
  Json item = {{"plant_id", "aster"}, {"category", "leaf"},     {"ordered_ids", {"b", "a"}},
               {"primary_id", "b"},   {"expected_revision", 3}, {"expected_fingerprint", std::string(64, 'f')}};
  std::string id = PhotoPresentationSync::requestId(item);
  // The id is the first 32 of the 64 hex digits of the hash over the item's JSON text, so it
  // depends on nothing but the approved content.
  EXPECT_EQ(id, sha256Hex(jsonText(item)).substr(0, 32));
  // A round trip through text must not alter the id, or an approval that was stored and read back
  // would count as a new request.
  EXPECT_EQ(PhotoPresentationSync::requestId(parseJson(jsonText(item))), id);
  Json other = item;
  // The expected revision is part of the hash: the same order approved against revision 4 instead
  // of 3 is a different request.
  other["expected_revision"] = 4;
  EXPECT_NE(PhotoPresentationSync::requestId(other), id);
}

class PresentationSyncTest : public ::testing::Test {
 protected:
  // Runs before each test and sets no server layout and no baseline; tests add those through
  // putServer or agree and a later review().
  void SetUp() override {
    scene = PresentationLibrary::seed(lib.storage());
    nas.mirror(lib.storage(), scene.plant);
  }

  std::string id(const std::string& category, int n) const { return scene.ids.at(category)[n]; }
  // The server layout from positions of the local photographs.
  void putServer(const std::string& category, int64_t revision, const std::vector<int>& order, int primary) {
    // As in arrange, the primary is a creation position: order {1, 2, 0} with primary 2 marks the
    // photograph in second place.
    nas.putLayout(scene.plant.id, category, revision, scene.pick(category, order), id(category, primary));
  }
  // Local and server agree and both have an accepted baseline.
  void agree(const std::string& category, const std::vector<int>& order) {
    // Touches only the library and the server state. The baseline row is written by the next
    // review(), so a test that relies on it calls review() before changing a side.
    scene.arrange(lib.storage(), category, order);
    putServer(category, 1, order, order.front());
  }
  // Builds a new sync for each call, so the result comes from the library as it stands and not
  // from an object the test already holds.
  Json local(const std::string& category) { return nas.sync(lib.storage())->localLayouts().at(scene.key(category)); }
  std::vector<std::string> serverIds(const std::string& category) const {
    return nas.state->layout(scene.plant.id, category).orderedIds;
  }
  std::map<std::string, Json> baselineRows() const {
    std::map<std::string, Json> rows;
    // Opened read-only, which is the library's default, so the file must already exist: call this
    // only after a review() or download() has created it.
    SQLite::Database db((PhotoPresentationSync::baselineFolder(lib.library()) / "presentation.sqlite").string());
    SQLite::Statement q(db, "SELECT group_id, layout_json FROM presentation_baseline");
    while (q.executeStep()) rows[q.getColumn(0).getString()] = parseJson(q.getColumn(1).getString());
    return rows;
  }

  LibraryFixture lib;
  PresentationNas nas;
  PresentationLibrary scene;
};

TEST_F(PresentationSyncTest, LocalLayoutsFollowTheLibraryOrderAndPrimary) {
  // The primary is photograph 1, which stands last, so a layout that simply took the first
  // photograph as primary would fail here.
  scene.arrange(lib.storage(), "leaf", {2, 0, 1}, 1);
  Json leaf = local("leaf");
  EXPECT_EQ(jsonText(leaf), jsonText(Json{{"plant_id", scene.plant.id},
                                          {"category", "leaf"},
                                          {"ordered_ids", scene.pick("leaf", {2, 0, 1})},
                                          {"primary_id", id("leaf", 1)}}));
  // The whole category was never arranged, yet it has a layout too, hence two.
  EXPECT_EQ(nas.sync(lib.storage())->localLayouts().size(), 2u);
}

TEST_F(PresentationSyncTest, ALocalChangeIsPublishedAndAServerChangeIsDownloaded) {
  agree("leaf", {0, 1, 2});
  auto sync = nas.sync(lib.storage());
  // Equal sides: the baseline is written, nothing proposed or applied.
  EXPECT_TRUE(sync->review().items.empty());
  EXPECT_EQ(baselineRows().at(scene.key("leaf"))["revision"], 1);
  EXPECT_EQ(sync->download().applied, 0);

  // Local reorder: review proposes it, download leaves it, publish sends it.
  scene.arrange(lib.storage(), "leaf", {2, 0, 1});
  // Downloading before publishing must not undo the local edit: the server still equals the
  // baseline, so there is nothing new to fetch.
  EXPECT_EQ(sync->download().applied, 0);
  EXPECT_EQ(local("leaf")["ordered_ids"], Json(scene.pick("leaf", {2, 0, 1})));
  auto review = sync->review();
  ASSERT_EQ(review.items.size(), 1u);
  // The proposal names the server revision it was built on. Publishing moves the server from 1 to
  // 2, and the baseline follows to 2, which is why the next review is empty.
  EXPECT_EQ(review.items[0]["expected_revision"], 1);
  EXPECT_EQ(sync->publish(review.items), 1);
  EXPECT_EQ(serverIds("leaf"), scene.pick("leaf", {2, 0, 1}));
  EXPECT_EQ(nas.state->layout(scene.plant.id, "leaf").revision, 2);
  EXPECT_EQ(baselineRows().at(scene.key("leaf"))["revision"], 2);
  EXPECT_TRUE(sync->review().items.empty());

  // Server reorder and new primary: review proposes nothing, download applies.
  putServer("leaf", 3, {1, 2, 0}, 2);
  // Here local equals the baseline and the server does not. Proposing the local order would
  // overwrite the newer one from the server.
  EXPECT_TRUE(sync->review().items.empty());
  EXPECT_EQ(sync->download().applied, 1);
  EXPECT_EQ(local("leaf")["ordered_ids"], Json(scene.pick("leaf", {1, 2, 0})));
  EXPECT_EQ(local("leaf")["primary_id"], id("leaf", 2));
  EXPECT_EQ(baselineRows().at(scene.key("leaf"))["revision"], 3);
  // The first download also moved the baseline to revision 3, so a second one finds both sides
  // equal and applies nothing.
  EXPECT_EQ(sync->download().applied, 0);
  EXPECT_TRUE(sync->review().items.empty());
}

TEST_F(PresentationSyncTest, AConflictIsListedAndSkippedWhileTheOtherLayoutsGoOn) {
  agree("leaf", {0, 1, 2});
  agree("whole", {0, 1});
  auto sync = nas.sync(lib.storage());
  sync->review();
  // Kept for comparison at the end, since the conflict must leave this row untouched.
  const Json leafBaseline = baselineRows().at(scene.key("leaf"));

  scene.arrange(lib.storage(), "leaf", {2, 1, 0});
  scene.arrange(lib.storage(), "whole", {1, 0});
  // From the baseline {0, 1, 2}, local went to {2, 1, 0} and the server to {1, 0, 2}, so leaf
  // conflicts. For whole only the local side moved, so it can still be published.
  putServer("leaf", 2, {1, 0, 2}, 1);

  auto review = sync->review();
  ASSERT_EQ(review.items.size(), 1u);
  EXPECT_EQ(review.items[0]["category"], "whole");
  ASSERT_EQ(review.conflicts.size(), 1u);
  EXPECT_EQ(review.conflicts[0], (PresentationConflict{scene.key("leaf"), scene.plant.id, "leaf", "Acer rubrum"}));
  EXPECT_EQ(PhotoPresentationSync::conflictNotice(review.conflicts[0]),
            "Photograph ordering conflict (not published): Acer rubrum (leaf)");
  EXPECT_EQ(sync->publish(review.items), 1);
  EXPECT_EQ(serverIds("whole"), scene.pick("whole", {1, 0}));
  EXPECT_EQ(serverIds("leaf"), scene.pick("leaf", {1, 0, 2}));

  // Download keeps both sides of the conflict and its baseline.
  auto download = sync->download();
  EXPECT_EQ(download.applied, 0);
  ASSERT_EQ(download.conflicts.size(), 1u);
  EXPECT_EQ(download.conflicts[0].key, scene.key("leaf"));
  EXPECT_EQ(PhotoPresentationSync::keptConflictsSuffix(download.conflicts.size()), " · 1 conflicting layout(s) kept.");
  EXPECT_EQ(local("leaf")["ordered_ids"], Json(scene.pick("leaf", {2, 1, 0})));
  // If the row had taken over the server's layout, the next comparison would see only a local
  // change and the conflict would vanish without a decision.
  EXPECT_EQ(baselineRows().at(scene.key("leaf")), leafBaseline);
}

// With no baseline nothing tells which side changed, so the chosen operation decides: review
// offers the local layout, download takes the server's, and neither treats the difference as a
// conflict.
TEST_F(PresentationSyncTest, WithoutABaselineReviewProposesLocalAndDownloadAppliesServer) {
  scene.arrange(lib.storage(), "leaf", {2, 1, 0});
  putServer("leaf", 4, {0, 1, 2}, 1);
  auto review = nas.sync(lib.storage())->review();
  ASSERT_EQ(review.items.size(), 1u);
  EXPECT_EQ(review.items[0]["ordered_ids"], Json(scene.pick("leaf", {2, 1, 0})));
  EXPECT_EQ(review.items[0]["expected_revision"], 4);
  // The read succeeds because review() has created the database, but no row is stored: a layout
  // that is merely proposed has not been accepted by both sides.
  EXPECT_TRUE(baselineRows().empty());

  EXPECT_EQ(nas.sync(lib.storage())->download().applied, 1);
  EXPECT_EQ(local("leaf")["ordered_ids"], Json(scene.pick("leaf", {0, 1, 2})));
  EXPECT_EQ(local("leaf")["primary_id"], id("leaf", 1));
}

TEST_F(PresentationSyncTest, ACategoryWhosePhotoSetsDifferIsSkipped) {
  peers::SyncServiceState::Photo extra;
  extra.id = "server-only-leaf";
  extra.plantId = scene.plant.id;
  extra.category = "leaf";
  extra.metadata = Json{{"credit", "A. Grower"}};
  nas.state->putPhoto(extra, tinyPng() + "extra", "grower");
  scene.arrange(lib.storage(), "leaf", {2, 1, 0});
  auto ids = scene.pick("leaf", {0, 1, 2});
  ids.push_back(extra.id);
  // The server lists four photographs and even has the extra one as primary, while the library
  // holds three. Applying this layout would name a photograph that does not exist locally.
  nas.putLayout(scene.plant.id, "leaf", 1, ids, extra.id);
  auto sync = nas.sync(lib.storage());
  EXPECT_TRUE(sync->review().items.empty());
  auto download = sync->download();
  EXPECT_EQ(download.applied, 0);
  // Differing sets are passed over without a conflict entry, and the check below shows that they
  // leave no baseline either.
  EXPECT_TRUE(download.conflicts.empty());
  EXPECT_EQ(local("leaf")["ordered_ids"], Json(scene.pick("leaf", {2, 1, 0})));
  EXPECT_TRUE(baselineRows().empty());
}

TEST_F(PresentationSyncTest, ALayoutChangedWithANewPhotographIsPublishedOnceTheServerHasIt) {
  agree("leaf", {0, 1, 2});
  auto sync = nas.sync(lib.storage());
  // Stores {0, 1, 2} as the baseline, which makes the later edit recognisable as a change of the
  // local side alone.
  EXPECT_TRUE(sync->review().items.empty());
  // A new photograph placed first and made primary, in the same edit.
  const Photo added = lib.storage().addPhoto(scene.plant, "leaf", tinyPng() + "added", "png", "A. Grower");
  std::vector<std::string> order = {added.id()};
  for (const auto& id : scene.pick("leaf", {2, 0, 1})) order.push_back(id);
  lib.storage().reorderPhotos(scene.plant.id, "leaf", order);
  lib.storage().setPrimaryPhoto(scene.plant.id, "leaf", added.id());

  // The item is offered although the server does not have the new photograph yet. Compare the
  // opposite case, where a photograph known only to the server holds the layout back.
  const auto review = sync->review();
  ASSERT_EQ(review.items.size(), 1u);
  EXPECT_TRUE(review.conflicts.empty());
  // The publication uploads the photograph; the server's layout does not list it yet.
  peers::SyncServiceState::Photo copy;
  copy.id = added.id();
  copy.plantId = scene.plant.id;
  copy.category = "leaf";
  copy.metadata = Json{{"credit", "A. Grower"}};
  // Has to come before publish(), because the layout sent there names this id, as its first
  // photograph and as its primary.
  nas.state->putPhoto(copy, tinyPng() + "added", "grower");
  EXPECT_EQ(sync->publish(review.items), 1);
  EXPECT_EQ(serverIds("leaf"), order);
  EXPECT_EQ(nas.state->layout(scene.plant.id, "leaf").primaryId, std::optional<std::string>(added.id()));
  EXPECT_TRUE(sync->review().items.empty());
  EXPECT_EQ(sync->download().applied, 0);
}

TEST_F(PresentationSyncTest, ALayoutWaitsWhileTheServerStillListsAPhotographDeletedHere) {
  agree("leaf", {0, 1, 2});
  auto sync = nas.sync(lib.storage());
  EXPECT_TRUE(sync->review().items.empty());
  lib.storage().deletePhoto(scene.plant.id, "leaf", id("leaf", 2));
  // Only positions 0 and 1 may be used from here on, as position 2 names the deleted photograph.
  scene.arrange(lib.storage(), "leaf", {1, 0});

  // Not published while the deletion has not reached the server, and offered again.
  auto review = sync->review();
  ASSERT_EQ(review.items.size(), 1u);
  // The item is skipped and counted as 0 instead of raising an error, and the next review offers
  // it again.
  EXPECT_EQ(sync->publish(review.items), 0);
  EXPECT_EQ(serverIds("leaf"), scene.pick("leaf", {0, 1, 2}));
  review = sync->review();
  ASSERT_EQ(review.items.size(), 1u);
  // The server removed it: the order goes out.
  putServer("leaf", 2, {0, 1}, 0);
  // This approval was reviewed while the server stood at revision 1, and it still goes out now
  // that the server is at 2 without the deleted photograph.
  EXPECT_EQ(sync->publish(review.items), 1);
  EXPECT_EQ(serverIds("leaf"), scene.pick("leaf", {1, 0}));
  EXPECT_TRUE(sync->review().items.empty());

  // A photograph another device added keeps a local layout from being offered.
  peers::SyncServiceState::Photo extra;
  extra.id = "server-only-leaf";
  extra.plantId = scene.plant.id;
  extra.category = "leaf";
  extra.metadata = Json{{"credit", "A. Grower"}};
  nas.state->putPhoto(extra, tinyPng() + "extra", "grower");
  nas.putLayout(scene.plant.id, "leaf", 4, {id("leaf", 1), id("leaf", 0), extra.id}, id("leaf", 1));
  // The local layout still equals what was just published; the server's additional photograph must
  // not turn that into a proposal.
  EXPECT_TRUE(sync->review().items.empty());
}

TEST_F(PresentationSyncTest, AnEditAfterReviewStopsPublishAtThatItemAndEarlierOnesStay) {
  agree("leaf", {0, 1, 2});
  agree("whole", {0, 1});
  auto sync = nas.sync(lib.storage());
  sync->review();
  scene.arrange(lib.storage(), "leaf", {1, 0, 2});
  scene.arrange(lib.storage(), "whole", {1, 0});
  auto review = sync->review();
  ASSERT_EQ(review.items.size(), 2u);
  // The approved whole layout was {1, 0} with primary 1. This edit restores the order {0, 1} but
  // keeps primary 1, so the library no longer matches the approval.
  scene.arrange(lib.storage(), "whole", {0, 1}, 1);
  expectRefusal<StateError>([&] { sync->publish(review.items); }, "Approved photograph layout changed.");
  // Items are sent one by one in review order. Leaf came first, so it reached the server and its
  // baseline moved to 2 before whole raised the error.
  EXPECT_EQ(serverIds("leaf"), scene.pick("leaf", {1, 0, 2}));
  EXPECT_EQ(serverIds("whole"), scene.pick("whole", {0, 1}));
  EXPECT_EQ(baselineRows().at(scene.key("leaf"))["revision"], 2);

  // The same approval again carries the same request id: the service answers
  // as before and the layout moves once.
  const int applied = nas.syncWrite->appliedCount();
  // The item still expects revision 1 although the server is at 2. The repeated request counts as
  // published here, while the server's applied count and revision stay put.
  EXPECT_EQ(sync->publish({review.items[0]}), 1);
  EXPECT_EQ(nas.syncWrite->appliedCount(), applied);
  EXPECT_EQ(nas.state->layout(scene.plant.id, "leaf").revision, 2);
}

TEST_F(PresentationSyncTest, AServerRefusalStopsPublishAndKeepsWhatWentBefore) {
  agree("leaf", {0, 1, 2});
  agree("whole", {0, 1});
  auto sync = nas.sync(lib.storage());
  sync->review();
  scene.arrange(lib.storage(), "leaf", {2, 0, 1});
  scene.arrange(lib.storage(), "whole", {1, 0});
  auto review = sync->review();
  ASSERT_EQ(review.items.size(), 2u);
  // The server's whole layout moves on after the review (same order, new revision).
  putServer("whole", 5, {0, 1}, 0);
  expectRefusal<StateError>([&] { sync->publish(review.items); }, "Photograph mutation rejected (HTTP 409).");
  EXPECT_EQ(serverIds("leaf"), scene.pick("leaf", {2, 0, 1}));
  EXPECT_EQ(baselineRows().at(scene.key("leaf"))["revision"], 2);
  // A refused item leaves its baseline at 1, whereas leaf, accepted just before, is already at 2.
  EXPECT_EQ(baselineRows().at(scene.key("whole"))["revision"], 1);
  EXPECT_EQ(serverIds("whole"), scene.pick("whole", {0, 1}));
  // A fresh review proposes the whole layout against the server's new revision.
  auto again = sync->review();
  ASSERT_EQ(again.items.size(), 1u);
  // The server's order still equals the baseline's and only its revision moved, so this is a plain
  // local change and no conflict, now proposed against 5.
  EXPECT_EQ(again.items[0]["expected_revision"], 5);
  EXPECT_EQ(sync->publish(again.items), 1);
  EXPECT_EQ(serverIds("whole"), scene.pick("whole", {1, 0}));
}

TEST_F(PresentationSyncTest, ExpiredAuthorizationStopsEachOperation) {
  agree("leaf", {0, 1, 2});
  bool current = true;
  // The flag is captured by reference so that the authorization can lapse while the same sync
  // object stays in use.
  auto sync = nas.sync(lib.storage(), [&] { return current; });
  scene.arrange(lib.storage(), "leaf", {2, 1, 0});
  // Taken while still authorized, so that publish() below gets a real item. If it sent that item
  // before checking, the server order at the end would have changed.
  auto review = sync->review();
  current = false;
  const std::string expired = "Photograph presentation authorization expired.";
  expectRefusal<StateError>([&] { sync->review(); }, expired, "review");
  expectRefusal<StateError>([&] { sync->publish(review.items); }, expired, "publish");
  expectRefusal<StateError>([&] { sync->download(); }, expired, "download");
  EXPECT_EQ(serverIds("leaf"), scene.pick("leaf", {0, 1, 2}));
}

TEST_F(PresentationSyncTest, OnlyAnAuthorizedSessionGetsTheSync) {
  // The refusal comes from creating the sync, before any operation is called, so the callback is
  // already consulted at that point.
  expectRefusal<StateError>([&] { nas.sync(lib.storage(), [] { return false; }); },
                            "Shared TEST NAS presentation unavailable.");
}

TEST_F(PresentationSyncTest, TheBaselineFolderAndFileMustBeWhatTheyClaim) {
  const fs::path folder = PhotoPresentationSync::baselineFolder(lib.library());
  EXPECT_EQ(folder.filename().string(), lib.library().filename().string() + "_phase6_presentation");
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string message;
  };
  const fs::path target = lib.library().parent_path() / "elsewhere";
  const Case cases[] = {
      {"folder is a file", [&] { writeFile(folder, "x"); }, "Invalid presentation recovery directory."},
      {"folder is a link to a folder",
       [&] {
         fs::create_directories(target);
         // The link leads to a real folder, so a check that follows links would accept it; the
         // link itself has to be recognised.
         fs::create_directory_symlink(target, folder);
       },
       "Invalid presentation recovery directory."},
      {"database is a folder", [&] { fs::create_directories(folder / "presentation.sqlite"); },
       "Invalid presentation baseline database."},
  };
  // One sync serves all the cases, so the folder must be examined at each operation and not just
  // when the object is created.
  auto sync = nas.sync(lib.storage());
  for (const auto& c : cases) {
    // For a link this removes only the link and leaves its target, which is why the target is
    // removed separately after the loop.
    fs::remove_all(folder);
    c.make();
    expectRefusal<StateError>([&] { sync->review(); }, c.message, c.label);
    expectRefusal<StateError>([&] { sync->download(); }, c.message, c.label);
  }
  fs::remove_all(folder);
  fs::remove_all(target);
  // With nothing in the way, review() creates the folder and the database itself.
  sync->review();
  EXPECT_TRUE(fs::is_regular_file(folder / "presentation.sqlite"));
}

TEST(SharedPresentation, WorksOnThePersistentLibrary) {
  OpenedLibrary opened;
  PresentationNas nas;
  PlantStorage& store = opened.nas->storage();
  auto scene = PresentationLibrary::seed(store);
  nas.mirror(store, scene.plant);
  scene.arrange(store, "leaf", {1, 0, 2});
  // There is no baseline yet, so the differing local order {1, 0, 2} is what the review should
  // offer.
  nas.putLayout(scene.plant.id, "leaf", 1, scene.pick("leaf", {0, 1, 2}), scene.ids["leaf"][0]);
  RevisionSyncReadOnly client(nas.token, kLayoutAccessId, kLayoutAccessSecret, PresentationNas::origin());
  // Goes through the opened library instead of PresentationNas::sync, so the client is built by
  // hand with the same token and access values.
  auto review = sharedPresentation(*opened.nas, client, [] { return true; })->review();
  ASSERT_EQ(review.items.size(), 1u);
  EXPECT_EQ(review.items[0]["ordered_ids"], Json(scene.pick("leaf", {1, 0, 2})));
  // The baseline location derives from the root of the opened library's own storage.
  EXPECT_TRUE(fs::is_regular_file(PhotoPresentationSync::baselineFolder(store.root()) / "presentation.sqlite"));
}

}  // namespace
}  // namespace hvl::test
