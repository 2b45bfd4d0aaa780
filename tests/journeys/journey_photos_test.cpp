// Photographs across two devices: what device A typed, deleted and ordered is
// what the NAS gives back to A and to a second device B.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/core/catalog.h"
#include "app/publication/ui/panel_publication_review.h"
#include "tests/journeys/journeys_fixture.h"

namespace hvl {
namespace {

using test::JourneyNas;

class PhotoJourney : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }

  PhotoJourney() {
    // What another device published before A came: an entry whose leaf
    // photographs have a shared layout, and a second entry.
    nas.serverPlant("s-maple", "Acer rubrum", "Red maple");
    nas.serverPlant("s-oak", "Quercus alba", "White oak");
    const Json credited{{"credit", "A. Grower"}, {"source", "own photograph"}, {"updated_at", 1700000000000000}};
    nas.serverPhoto("p-first", "s-maple", "leaf", 1, credited);
    nas.serverPhoto("p-second", "s-maple", "leaf", 2, credited);
    nas.server().putLayout({"s-maple", "leaf", 1, {"p-first", "p-second"}, "p-first"});
    nas.newDevice();
    EXPECT_EQ(nas.downloadAndApply(), 0);
  }

  PanelPublicationReview review() {
    auto read = nas.client();
    return reviewPanelPublication(nas.nas(), *read, [this] { return nas.authorized; });
  }

  JourneyNas nas;
};

TEST_F(PhotoJourney, CreditsDeletionsAndOrderReachBothDevicesUnflagged) {
  PlantStorage& a = nas.store();
  // Device A: one entry edited, one new with photographs, one of them deleted
  // again, and a category that gets a new photograph and a new order at once.
  Plant oak = *a.byId("s-oak");
  oak.setField(4, "Changed on A");
  a.save(oak, "update");
  Plant pawpaw = Plant::empty("l-pawpaw", a.deviceId());
  pawpaw.latin = "Asimina triloba";
  pawpaw.common = "Pawpaw";
  a.save(pawpaw, "create");
  a.addPhoto(pawpaw, "flower", JourneyNas::image(7), "png", "B. Painter", "https://example.org/pawpaw");
  const Photo dropped = a.addPhoto(pawpaw, "flower", JourneyNas::image(8), "png", "Dropped credit", "");
  a.addPhoto(pawpaw, "whole", JourneyNas::image(9), "png", "C. Lens", "");
  a.deletePhoto(pawpaw.id, "flower", dropped.id());
  const Photo added =
      a.addPhoto(*a.byId("s-maple"), "leaf", JourneyNas::image(10), "png", "D. Field", "field notebook");
  a.reorderPhotos("s-maple", "leaf", {added.id(), "p-second", "p-first"});
  a.setPrimaryPhoto("s-maple", "leaf", "p-second");
  const Json intent = test::libraryState(a);

  // The confirmation lists the new order together with the new photographs.
  const PanelPublicationReview approval = review();
  EXPECT_TRUE(approval.conflicts.empty());
  EXPECT_EQ(approval.layoutLines,
            std::vector<std::string>{"Photograph ordering and primary selection: Acer rubrum (leaf)"});
  EXPECT_EQ(approval.newPhotoLines.size(), 3u);
  EXPECT_NE(approval.body().find("Photograph ordering and primary selection: Acer rubrum (leaf)"), std::string::npos);

  // Publish as the panel does: the records and photographs, then the layouts.
  auto read = nas.client();
  const auto allowed = [this] { return nas.authorized; };
  nas.nas().publishTestPlants(approval.inspection->inspectionFingerprint(), approval.newPhotoIds(),
                              approval.changedEntries, {}, *read, allowed);
  EXPECT_EQ(approval.layoutSync->publish(approval.layouts), 1);
  const auto onServer = nas.server().layout("s-maple", "leaf");
  EXPECT_EQ(onServer.orderedIds, (std::vector<std::string>{added.id(), "p-second", "p-first"}));
  EXPECT_EQ(onServer.primaryId, std::optional<std::string>("p-second"));
  // The server holds the credit and the source, not only the joined citation.
  const auto published = nas.server().photo(added.id());
  ASSERT_TRUE(published && published->metadata);
  EXPECT_EQ(published->metadata->value("credit", ""), "D. Field");
  EXPECT_EQ(published->metadata->value("source", ""), "field notebook");

  // Device A downloads what it published: nothing to review, nothing changed.
  EXPECT_LE(nas.downloadAndApply(), 0);
  EXPECT_EQ(test::legacyReviewRows(a), 0);
  EXPECT_EQ(jsonText(test::libraryState(a)), jsonText(intent));
  EXPECT_TRUE(review().empty());

  // Device B starts from nothing and gets the same library.
  nas.newDevice();
  EXPECT_EQ(nas.downloadAndApply(), 0);
  EXPECT_EQ(test::legacyReviewRows(nas.store()), 0);
  EXPECT_EQ(jsonText(test::libraryState(nas.store())), jsonText(intent));
  EXPECT_TRUE(review().empty());
}

}  // namespace
}  // namespace hvl
