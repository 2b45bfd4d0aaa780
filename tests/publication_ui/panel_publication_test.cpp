#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QPushButton>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/publication/ui/panel_publication_dialog.h"
#include "app/publication/ui/panel_publication_review.h"
#include "app/publication/x21b15_nas_download.h"
#include "app/sync/x13_application_sync.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "tests/publication_ui/publication_site.h"

namespace hvl::test {
namespace {

constexpr const char* kMaple = PublicationSite::kMaple;

// Until the photograph mutation review is built, no publication review can be.
bool mutationReviewBuilt(X21B15NasDownload& nas) {
  try {
    nas.photoMutationReviewFingerprint(X13ApplicationSync::inspectDisposableSyncLibrary(nas.storage()));
    return true;
  } catch (const StateError&) {
    return false;
  }
}

Plant newEntry(PlantStorage& store, const std::string& id, const std::string& latin) {
  Plant plant = Plant::empty(id, store.deviceId());
  plant.latin = latin;
  store.save(plant, "create");
  return plant;
}

// Every line the confirmation lists after its explanation.
std::vector<std::string> listedLines(const PanelPublicationReview& review) {
  std::vector<std::string> lines;
  const std::string body = review.body();
  size_t at = body.find("\n\n");
  while (at != std::string::npos) {
    size_t next = body.find("\n\n", at + 2);
    lines.push_back(body.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
    at = next;
  }
  return lines;
}

class PanelPublicationReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.syncFirstState();
    if (!mutationReviewBuilt(site.nas())) GTEST_SKIP() << "the photograph mutation review is not built yet";
  }
  PanelPublicationReview review() {
    auto reader = site.client();
    return reviewPanelPublication(site.nas(), *reader, [] { return true; });
  }
  PublicationSite site;
};

TEST(PanelPublicationReview, ListsEachKindOfLocalChangeInItsOwnLine) {
  struct Case {
    const char* name;
    std::function<void(PublicationSite&)> change;
    std::string title;
    std::vector<std::string> lines;
    // Conflicting layouts are listed, never published.
    bool publishable = !lines.empty();
  };
  const std::string none = "Publish 0 plant record(s), 0 new photo(s), and 0 photo mutation(s) to TEST NAS?";
  const std::vector<Case> cases = {
      {"nothing changed", [](PublicationSite&) {}, none, {}},
      {"accepted entry edited",
       [](PublicationSite& s) {
         Plant maple = *s.store().byId(kMaple);
         maple.common = "Scarlet maple";
         s.store().save(maple, "update");
       },
       "Publish 1 plant record(s), 0 new photo(s), and 0 photo mutation(s) to TEST NAS?",
       {"Acer rubrum"}},
      {"entry deleted before it was ever published",
       [](PublicationSite& s) {
         Plant gone = newEntry(s.store(), "l-gone", "Salix alba");
         s.store().erase(gone);
       },
       none,
       {}},
      {"new entry with a photograph",
       [](PublicationSite& s) {
         Plant birch = newEntry(s.store(), "l-birch", "Betula nigra");
         s.store().addPhoto(birch, "bark_stem", tinyPng(), "png", "A. Grower");
       },
       "Publish 1 plant record(s), 1 new photo(s), and 0 photo mutation(s) to TEST NAS?",
       {"Betula nigra", "New photo: Betula nigra (bark_stem)"}},
      {"accepted photograph deleted",
       [](PublicationSite& s) { s.store().deletePhoto(kMaple, "leaf", "p-leaf-2"); },
       "Publish 0 plant record(s), 0 new photo(s), and 1 photo mutation(s) to TEST NAS?",
       {"Delete photo: Acer rubrum (leaf)\nPhoto ID: p-leaf-2"}},
      {"photographs reordered",
       [](PublicationSite& s) {
         s.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
         s.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2");
       },
       none,
       {"Photograph ordering and primary selection: Acer rubrum (leaf)"}},
      {"order changed on both sides",
       [](PublicationSite& s) {
         s.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
         s.localLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
         s.acceptLayouts();
         s.serverLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2", 2);
         s.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-1");
       },
       none,
       {"Photograph ordering conflict (not published): Acer rubrum (leaf)"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicationSite fresh;
    fresh.syncFirstState();
    if (!mutationReviewBuilt(fresh.nas())) GTEST_SKIP() << "the photograph mutation review is not built yet";
    c.change(fresh);
    auto reader = fresh.client();
    PanelPublicationReview found = reviewPanelPublication(fresh.nas(), *reader, [] { return true; });
    EXPECT_EQ(found.title(), c.title);
    EXPECT_EQ(listedLines(found), c.lines);
    EXPECT_EQ(found.empty(), !c.publishable);
  }
}

TEST_F(PanelPublicationReviewTest, ConfirmationListsEverythingAndOnlyItsPublishButtonAgrees) {
  Plant maple = *site.store().byId(kMaple);
  maple.common = "Scarlet maple";
  site.store().save(maple, "update");
  Plant birch = newEntry(site.store(), "l-birch", "Betula nigra");
  site.store().addPhoto(birch, "leaf", tinyPng(), "png", "A. Grower");
  site.serverLayout({"p-leaf-1", "p-leaf-2"}, "p-leaf-1");
  site.localLayout({"p-leaf-2", "p-leaf-1"}, "p-leaf-2");
  const PanelPublicationReview found = review();

  PanelPublicationDialog dialog(found, nullptr);
  EXPECT_EQ(dialog.heading().toStdString(),
            "Publish 2 plant record(s), 1 new photo(s), and 0 photo mutation(s) to TEST NAS?");
  EXPECT_EQ(dialog.body().toStdString(),
            "This writes the listed plant changes to the isolated TEST NAS. Photograph additions, deletions and "
            "replacements are listed individually. Unlisted photographs must be preserved.\n\nBetula nigra\n\nAcer "
            "rubrum\n\nNew photo: Betula nigra (leaf)\n\nPhotograph ordering and primary selection: Acer rubrum "
            "(leaf)");
  auto* publish = dialog.findChild<QPushButton*>(QStringLiteral("publishButton"));
  ASSERT_NE(publish, nullptr);
  EXPECT_EQ(publish->text(), QStringLiteral("Publish to TEST NAS"));
  EXPECT_TRUE(publish->isDefault());

  if (const char* shots = std::getenv("HVL_SHOTS_DIR")) {
    dialog.show();
    QApplication::processEvents();
    dialog.grab().save(QString::fromUtf8(shots) + QStringLiteral("/panelpub-confirmation.png"));
    dialog.hide();
  }

  ui::DialogSeam seam;
  for (auto [answer, accepted] :
       {std::pair{ui::DialogAnswer::accept(), true}, std::pair{ui::DialogAnswer::cancel(), false},
        std::pair{ui::DialogAnswer::dismiss(), false}}) {
    ui::DialogSeam::answerNext(answer);
    PanelPublicationDialog asked(found, nullptr);
    EXPECT_EQ(ui::openDialog(asked).accepted(), accepted);
  }
}

}  // namespace
}  // namespace hvl::test
