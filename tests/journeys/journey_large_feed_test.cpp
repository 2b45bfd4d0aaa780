// A server whose change feed is longer than a hundred pages: the NAS panel
// previews, stages, applies and publishes against it, and a publication
// whose window gathered more than ten thousand events of another device
// before its receipts were verified still finalizes.
#include <gtest/gtest.h>

#include <string>

#include "app/base/text.h"
#include "app/core/storage.h"
#include "app/ui/dialog_seam.h"
#include "tests/publication/receipted_scene.h"
#include "tests/publication_ui/panel_fixture.h"

namespace hvl::test {
namespace {

// Every round gives each of the entries a new revision: one event each.
void otherDeviceEdits(PanelSite& site, int rounds, int entries) {
  for (int round = 0; round < rounds; ++round)
    for (int i = 0; i < entries; ++i)
      site.serverPlant("s-bed-" + std::to_string(i), "Carex pensylvanica", "Sedge " + std::to_string(round));
}

TEST(LargeFeedJourney, TwelveThousandEventsArePreviewedAppliedAndPublishedPast) {
  PanelSite site;
  otherDeviceEdits(site, 240, 50);
  ASSERT_EQ(site.server().latestSeq(), 12000);
  site.makePanel().show();

  site.click("nasPreviewButton");
  ASSERT_TRUE(site.shown("nasStatusGroup")) << site.shownText("nasPreviewError").value_or("");
  EXPECT_EQ(site.shownText("nasServerLineSubtitle"), "12000 change events inspected; 0 distinct media files.");
  site.click("nasStageButton");
  ASSERT_TRUE(site.nas().stagedCandidate) << site.shownText("nasOperationMessage").value_or("");
  site.click("nasApplyButton");
  const std::string applied = site.shownText("nasOperationMessage").value_or("");
  EXPECT_TRUE(text::startsWith(applied, "PASS: Authenticated TEST NAS snapshot applied. Cursor 12000.")) << applied;
  ASSERT_EQ(site.nas().cursor, 12000);
  ASSERT_TRUE(site.store_().byId("s-bed-7"));
  EXPECT_EQ(site.store_().byId("s-bed-7")->common, "Sedge 239");

  // This device adds an entry of its own and publishes it.
  Plant own = Plant::empty("own-juncus", site.store_().deviceId());
  own.setField(2, "Juncus effusus");
  own.common = "Soft rush";
  site.store_().save(own, "create");
  site.editUnlocked = true;
  ui::DialogSeam seam;
  ui::DialogSeam::answerNext(ui::DialogAnswer::accept());
  site.click("nasPublishButton");
  const std::string published = site.shownText("nasOperationMessage").value_or("");
  EXPECT_TRUE(text::startsWith(published, "PASS: Authenticated TEST NAS plant publication acknowledged. Cursor "))
      << published;
  // Finalized: the receipt is verified against the whole window, nothing stays pending.
  EXPECT_EQ(site.nas().cursor, site.server().latestSeq());
  EXPECT_EQ(site.nas().cursor, 12001);
  EXPECT_FALSE(site.nas().blocked);
  EXPECT_FALSE(site.nas().outboxPending);
  ASSERT_TRUE(site.server().entry("own-juncus"));
  EXPECT_EQ(site.server().entry("own-juncus")->plant.value("common", ""), "Soft rush");
}

TEST(LargeFeedJourney, APublicationWhoseWindowHoldsMoreThanAHundredPagesFinalizes) {
  test::ReceiptedScene scene;
  scene.localEntry("Salvia nemorosa", "Woodland sage");
  scene.send(scene.makeOutbox());
  // The other device publishes 10,050 events before this device verifies its receipts.
  for (int round = 0; round < 201; ++round)
    for (int i = 0; i < 50; ++i)
      scene.serverPlant("s-bed-" + std::to_string(i), "Carex pensylvanica", "Sedge " + std::to_string(round));
  const int64_t latest = scene.standin.state->latestSeq();
  ASSERT_GT(latest - scene.nas().cursor, 10000);
  scene.restart();
  ASSERT_TRUE(scene.nas().receiptedPublication);

  auto client = scene.client();
  scene.nas().recoverReceiptedPublication([](const std::string&) {}, *client, [] { return true; });
  EXPECT_EQ(scene.nas().cursor, latest);
  EXPECT_FALSE(scene.nas().blocked);
  EXPECT_FALSE(scene.nas().outboxPending);
  EXPECT_FALSE(scene.nas().receiptedPublication);
  // A fresh start finds nothing left to recover.
  scene.restart();
  EXPECT_FALSE(scene.nas().receiptedPublication);
  EXPECT_FALSE(scene.nas().blocked);
  ASSERT_TRUE(scene.store().byId("s-bed-7"));
  EXPECT_EQ(scene.store().byId("s-bed-7")->common, "Sedge 200");
}

}  // namespace
}  // namespace hvl::test
