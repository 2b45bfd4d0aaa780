#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>

#include <filesystem>
#include <string>
#include <vector>

#include "app/accounts/api_credentials.h"
#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/core/library_annex.h"
#include "app/core/ui/plant_editor.h"
#include "app/platform/token.h"
#include "app/research/research_job.h"
#include "app/ui/dialog_seam.h"
#include "tests/shell/home/home_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {

// A signed-in home screen on a real library, with the library annex where the
// research files live and the saved key in the session's protected store.
class ResearchWorkflowFixture : public HomeFixture {
 protected:
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }

  // The Responses API joins the authentication service on the stand-in
  // server; the photo sources have their own.
  void SetUp() override {
    responses = &addResponses();
    HomeFixture::SetUp();
    photos.start();
  }
  void TearDown() override {
    HomeFixture::TearDown();
    photos.shutDown();
  }

  std::filesystem::path annex() { return LibraryAnnex::pathFor(library.storage().root()); }
  HomeFlags flags() { return HomeProbe(*home).flags(); }
  void research() { HomeProbe(*home).workflows().research(); }
  void review() { HomeProbe(*home).workflows().reviewResearchDraft(); }
  void discard() { HomeProbe(*home).workflows().discardResearch(); }
  void saveKey(const std::string& key) { ApiCredentials(vaultStore).save(key); }

  Home& showHome() {
    signIn();
    Home& h = makeHome();
    h.show();
    // Lets the activation of the window and the session re-check it starts
    // finish first, so a later gate change is not undone by their answer.
    waitUntil([] { return false; }, 200);
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
    return h;
  }

  test::PhotoStandin photos;
  peers::ResponsesService* responses = nullptr;

  // Administrator Mode open here and on the service, so that a session
  // re-check (on a return to the foreground) keeps it open.
  void openAdmin(Home& h) {
    account->adminUnlock("admin-password");
    HomeProbe(h).gates().unlockAdmin(100000);
  }

  // Titles of the dialogs the seam answered since `from`.
  static std::vector<QString> dialogTitles(size_t from = 0) {
    std::vector<QString> titles;
    const auto& opened = ui::DialogSeam::opened();
    for (size_t i = from; i < opened.size(); ++i) titles.push_back(opened[i].title);
    return titles;
  }

  // A draft in the annex as a finished job leaves it: two real photographs
  // in its own folder, and the given warnings.
  ResearchDraft writeDraft(const std::string& latin, const std::string& warnings) {
    const std::filesystem::path root = LibraryAnnex::require(library.storage().root());
    ResearchDraft draft;
    draft.plant = Plant::empty(newToken(), library.storage().deviceId());
    draft.plant.setField(2, latin);
    draft.plant.setField(4, "Sweetbay magnolia");
    draft.plant.fields.set("_photo_origin_whole", "ai");
    draft.temporaryPhotos = root / ("ai-images-" + std::to_string(nowMicros()));
    std::filesystem::create_directories(draft.temporaryPhotos);
    int hue = 90;
    for (const char* category : {"whole", "flower"}) {
      ResearchPhoto photo;
      photo.category = category;
      photo.sourceUrl = std::string("https://upload.example.test/") + category + ".png";
      photo.pageUrl = std::string("https://commons.example.test/File:") + category;
      photo.author = std::string("Photographer of the ") + category;
      photo.license = "CC BY-SA 4.0";
      photo.licenseUrl = "https://creativecommons.org/licenses/by-sa/4.0/";
      photo.file = draft.temporaryPhotos / (std::string(category) + ".png");
      photo.extension = "png";
      writeFile(photo.file, photographBytes(hue += 60));
      draft.photos.push_back(photo);
    }
    draft.warnings = warnings;
    ResearchJobs::writeDraft(root, draft);
    return draft;
  }
};

}  // namespace hvl::test
