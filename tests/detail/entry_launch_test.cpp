/*
 * Tests how the launch opens pages for entries: it asks the gate, lets the user choose a type for
 * a new entry, hands an editor request to the opener or pushes an editor page, and refreshes the
 * lists after closing. The first fixture replaces the home screen with hooks that count calls and
 * keep what they are given, so a test can change a flag and see how the launch answers. The second
 * fixture logs in and checks when photographs may be deleted, first by calling the rule directly
 * and then through the function carried in an editor request.
 */
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include "app/accounts/account_service.h"
#include "app/base/errors.h"
#include "app/core/entry_types.h"
#include "app/core/production_guards.h"
#include "app/core/ui/add_view_launch.h"
#include "app/core/ui/plant_editor.h"
#include "app/publication/nas_library.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/ui/dialog_seam.h"
#include "tests/detail/detail_fixture.h"
#include "tests/support/standin_fixture.h"

namespace hvl::test {
namespace {

// A home-screen stand-in: a widget, its flags and the pages pushed on it,
// with the launch wired to them.
class EntryLaunchTest : public DetailFixture {
 protected:
  void SetUp() override {
    nas = std::make_unique<NasLibrary>(std::make_unique<PlantStorage>());
    // The gate answers inside the call, so whatever the launch does after it has happened by the
    // time _editor() returns and tests need no waiting there.
    hooks.authorize = [this](std::function<void(bool)> done) {
      ++gateCalls;
      done(grant);
    };
    hooks.shown = [this] { return homeShown; };
    hooks.editUnlocked = [this] { return editUnlocked; };
    hooks.refresh = [this] { ++refreshes; };
    hooks.pushPage = [this](QWidget* page) { pages.emplace_back(page); };
    // The page is released from its owner and deleted later, because a pop can come from a button
    // on that same page, as detailBack does; deleting at once would destroy the button during its
    // own click. erase() ends the iterator, hence the return straight after it.
    hooks.popPage = [this](QWidget* page) {
      for (auto it = pages.begin(); it != pages.end(); ++it)
        if (it->get() == page) {
          it->release()->deleteLater();
          pages.erase(it);
          return;
        }
    };
    // An editor that opens and closes in one call. editorAction works on the stored request, so
    // requests keeps the entry as the action left it, not as it was handed over.
    hooks.openEditor = [this](EditorRequest request, std::function<void()> closed) {
      requests.push_back(request);
      if (editorAction) editorAction(requests.back());
      closed();
    };
    launch = new EntryLaunch(storage(), account, *nas, hooks, &home);
  }
  void TearDown() override {
    pages.clear();
    DetailFixture::TearDown();
  }

  // Answers the "Choose entry type" dialog with the button of a kind.
  static void choose(const std::string& kind) {
    // The answer waits for the next dialog, so this is called before the launch. For Weed it
    // clicks the button named entryKindWeed.
    ui::DialogSeam::answerNext(ui::DialogAnswer::act([kind](QDialog& dialog) {
      dialog.findChild<QPushButton*>(QString::fromStdString("entryKind" + kind))->click();
    }));
  }

  QWidget home;
  AccountService account;
  std::unique_ptr<NasLibrary> nas;
  EntryLaunchHooks hooks;
  EntryLaunch* launch = nullptr;
  // The three flags start in the permitting state. The hooks read them at each call, so a change
  // also affects requests handed out earlier.
  bool grant = true;
  bool homeShown = true;
  bool editUnlocked = true;
  int gateCalls = 0;
  int refreshes = 0;
  std::vector<std::unique_ptr<QWidget>> pages;
  std::vector<EditorRequest> requests;
  std::function<void(EditorRequest&)> editorAction;
};

TEST_F(EntryLaunchTest, NewEntriesOfEachKindReachTheEditor) {
  ui::DialogSeam seam;
  for (const std::string& kind : EntryTypes::kinds()) {
    SCOPED_TRACE(kind);
    choose(kind);
    bool done = false;
    launch->_editor(std::nullopt, [&] { done = true; });
    ASSERT_TRUE(done);
    const EditorRequest& request = requests.back();
    EXPECT_FALSE(request.isEdit);
    EXPECT_EQ(ui::DialogSeam::opened().back().title, "Choose entry type");
    EXPECT_EQ(EntryTypes::kind(request.plant), kind);
    EXPECT_EQ(request.plant.id.size(), 32u);
    EXPECT_EQ(request.plant.updated_by, storage().deviceId());
    // Plant is the kind that goes unmarked: neither _entry_kind nor field 5 is set. The other
    // kinds start with Other in field 5.
    if (kind == "Plant") {
      EXPECT_FALSE(request.plant.fields.contains("_entry_kind"));
      EXPECT_FALSE(request.plant.fields.contains("5"));
    } else {
      EXPECT_EQ(request.plant.field(5), "Other");
    }
    // Nothing is stored until the editor saves.
    EXPECT_FALSE(storage().byId(request.plant.id).has_value());
  }
  EXPECT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[0].plant.id, requests[1].plant.id);
  EXPECT_EQ(refreshes, 4);

  // The editor's Edit Mode test follows the home screen.
  EXPECT_TRUE(requests.back().editUnlocked());
  // The request carries a function, not a value saved at opening, so the same request changes its
  // answer with the flags. The last check has editUnlocked true and homeShown false: either flag
  // alone can refuse.
  editUnlocked = false;
  EXPECT_FALSE(requests.back().editUnlocked());
  editUnlocked = true;
  homeShown = false;
  EXPECT_FALSE(requests.back().editUnlocked());
}

TEST_F(EntryLaunchTest, EnterChoosesTheFocusedEntryType) {
  const std::vector<std::string>& kinds = EntryTypes::kinds();
  ASSERT_GE(kinds.size(), 2u);
  // The first option already has focus and the last does not. Taking both shows that Enter follows
  // the focus instead of picking one fixed button.
  for (size_t i : {size_t(0), kinds.size() - 1}) {
    SCOPED_TRACE(kinds[i]);
    ui::DialogSeam seam;
    ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& d) {
      // The first option has focus when the dialog opens.
      EXPECT_EQ(d.focusWidget(), d.findChild<QPushButton*>(QString::fromStdString("entryKind" + kinds[0])));
      auto* option = d.findChild<QPushButton*>(QString::fromStdString("entryKind" + kinds[i]));
      ASSERT_NE(option, nullptr);
      option->setFocus();
      QTest::keyClick(option, Qt::Key_Return);
    }));
    EXPECT_EQ(EntryLaunch::chooseEntryType(nullptr), kinds[i]);
  }
}

TEST_F(EntryLaunchTest, ARefusedGateOrADismissedChoiceOpensNothing) {
  ui::DialogSeam seam;
  grant = false;
  launch->_editor();
  EXPECT_EQ(gateCalls, 1);
  EXPECT_TRUE(ui::DialogSeam::opened().empty());

  grant = true;
  ui::DialogSeam::answerNext(ui::DialogAnswer::dismiss());
  launch->_editor();
  EXPECT_EQ(ui::DialogSeam::opened().size(), 1u);

  // The home screen went away while the dialog was open.
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([this](QDialog& dialog) {
    // A valid choice is made, but the screen is already gone when it returns, so the launch has to
    // look at shown again after the dialog.
    homeShown = false;
    dialog.findChild<QPushButton*>("entryKindWeed")->click();
  }));
  launch->_editor();
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(storage().allPlants().size(), 0u);
}

TEST_F(EntryLaunchTest, AnExistingEntryIsEditedAsACopy) {
  Plant plant = stored("Acer rubrum", "Red maple");
  editorAction = [](EditorRequest& request) { request.plant.setField(4, "Changed but not saved"); };
  launch->_editor(plant);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].isEdit);
  EXPECT_EQ(requests[0].plant.id, plant.id);
  EXPECT_EQ(plant.common, "Red maple");
  EXPECT_EQ(storage().byId(plant.id)->common, "Red maple");
  EXPECT_EQ(refreshes, 1);
}

TEST_F(EntryLaunchTest, DetailEditsStartFromTheReloadedEntry) {
  Plant plant = stored("Cercis canadensis", "Redbud");
  // The editor saves a changed common name each time.
  std::vector<std::string> handed;
  editorAction = [&](EditorRequest& request) {
    // The name is noted before the plus sign is added, so handed shows what each edit started
    // from: Redbud, then Redbud+. If the second edit began from the entry first given to _detail,
    // it would hold Redbud twice.
    handed.push_back(request.plant.common);
    request.plant.setField(4, request.plant.common + "+");
    storage().save(request.plant, "edit");
  };
  bool closed = false;
  launch->_detail(plant, [&] { closed = true; });
  ASSERT_EQ(pages.size(), 1u);
  auto* detail = qobject_cast<PlantDetail*>(pages[0].get());
  ASSERT_NE(detail, nullptr);
  // Clicks Edit and waits for the given number of reloads. The signal is connected before the
  // click so that an early reload counts, and disconnected before returning because its handler
  // writes to the local seen.
  auto edited = [&](int reloads) {
    int seen = 0;
    auto connection = QObject::connect(detail, &PlantDetail::reloaded, [&] { ++seen; });
    detail->findChild<QToolButton*>("detailEdit")->click();
    bool ok = waitUntil([&] { return seen >= reloads; });
    QObject::disconnect(connection);
    return ok;
  };
  ASSERT_TRUE(waitUntil([&] { return detail->shown().common == "Redbud"; }));
  ASSERT_TRUE(edited(1));
  EXPECT_EQ(detail->shown().common, "Redbud+");
  ASSERT_TRUE(edited(1));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(handed, (std::vector<std::string>{"Redbud", "Redbud+"}));
  EXPECT_TRUE(requests[1].isEdit);
  EXPECT_EQ(detail->shown().common, "Redbud++");
  EXPECT_EQ(gateCalls, 2);
  EXPECT_EQ(refreshes, 2);

  // Back: the page goes and the lists reload.
  detail->findChild<QToolButton*>("detailBack")->click();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(refreshes, 3);
}

TEST_F(EntryLaunchTest, WithoutAnOpenerTheEditorPageIsPushed) {
  Plant plant = stored("Liriodendron tulipifera", "Tulip tree");
  const Photo photo = storage().addPhoto(plant, "whole", photographBytes(60), "png", "Own photo");
  EntryLaunchHooks pageHooks = hooks;
  pageHooks.openEditor = {};
  auto* pageLaunch = new EntryLaunch(storage(), account, *nas, pageHooks, &home);
  bool done = false;
  pageLaunch->_editor(plant, [&] { done = true; });
  ASSERT_EQ(pages.size(), 1u);
  auto* editor = qobject_cast<PlantEditor*>(pages[0].get());
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(editor->isEdit);
  EXPECT_EQ(editor->inputPlant.id, plant.id);
  EXPECT_TRUE(editor->editUnlocked());
  EXPECT_FALSE(editor->photoDeletionAvailable());  // no online session here

  // The editor's photograph viewer is the gallery viewer.
  ASSERT_TRUE(waitUntil([&] { return !editor->_loadingPhotos; }));
  ui::DialogSeam seam;
  QString counter;
  ui::DialogSeam::answerNext(ui::DialogAnswer::act([&](QDialog& dialog) {
    // The text is copied here because the viewer is not available after the call that opens it
    // returns.
    counter = dialog.findChild<QLabel*>("viewerCounter")->text();
    dialog.reject();
  }));
  editor->_openEditorPhotoViewer(photo);
  ASSERT_EQ(ui::DialogSeam::opened().size(), 1u);
  EXPECT_EQ(ui::DialogSeam::opened()[0].objectName, "photoGalleryViewer");
  EXPECT_EQ(ui::DialogSeam::opened()[0].title, "Whole plant");
  EXPECT_EQ(counter, "Photograph 1 of 1");

  editor->back();
  EXPECT_TRUE(pages.empty());
  EXPECT_TRUE(done);
  EXPECT_EQ(refreshes, 1);
}

// The photo-deletion test over a real online session of the NAS stand-in.
class PhotoDeletion : public ::testing::Test, protected StandinFixture {
 protected:
  static constexpr const char* kAddress = "https://auth.hvl.test/";

  // The account has to exist before the login. The offline account uses the same address and name,
  // so it differs from online only in its kind of session. A cursor other than 0 counts as an
  // accepted snapshot.
  void SetUp() override {
    addAuth().addAccount("alice", "alice-pass");
    start({"auth.hvl.test"});
    online.login(kAddress, "alice", "alice-pass", AccountService::deviceText());
    offline.startOfflineSession(kAddress, "alice");
    nas = std::make_unique<NasLibrary>(std::make_unique<PlantStorage>());
    nas->cursor = 7;
  }
  // The identity override is not part of the fixture, so it is cleared here; otherwise it would
  // carry over into later tests.
  void TearDown() override {
    HvlNasConfiguration::overrideForTesting(std::nullopt);
    shutDown();
  }
  // The defaults describe the permitted case, so a call names only what it changes. A null account
  // means online, and a null store means the storage of nas.
  bool allowed(bool shown = true, bool unlocked = true, const AccountService* account = nullptr,
               const PlantStorage* store = nullptr) {
    return photoDeletionAllowed(shown, unlocked, account ? *account : online, *nas, store ? *store : nas->storage());
  }

  AccountService online;
  AccountService offline;
  AccountService signedOut;
  std::unique_ptr<NasLibrary> nas;
};

TEST_F(PhotoDeletion, AllowedOnlyOnlineOnAnAcceptedIdleLibrary) {
  ASSERT_TRUE(online.token().has_value());
  EXPECT_TRUE(allowed());

  PlantStorage otherStore;
  EXPECT_FALSE(allowed(/*shown=*/false));
  EXPECT_FALSE(allowed(true, /*unlocked=*/false));
  EXPECT_FALSE(allowed(true, true, &offline));
  EXPECT_FALSE(allowed(true, true, &signedOut));
  EXPECT_FALSE(allowed(true, true, nullptr, &otherStore));

  // Each state of the NAS object that refuses, set and cleared again.
  const std::vector<std::pair<const char*, std::function<void(bool)>>> states = {
      {"never accepted a snapshot", [this](bool on) { nas->cursor = on ? 0 : 7; }},
      {"staged candidate",
       [this](bool on) {
         nas->stagedCandidate = on ? std::optional<ReconciledCandidate>(ReconciledCandidate{}) : std::nullopt;
       }},
      {"busy", [this](bool on) { nas->busy = on; }},
      {"blocked", [this](bool on) { nas->blocked = on; }},
      {"receipted publication",
       [this](bool on) {
         nas->receiptedPublication = on ? std::optional<OutboxStore>(OutboxStore("/outbox")) : std::nullopt;
       }},
  };
  // Each state is tried alone. The check after clearing shows that nothing from one state is left
  // to cause the next refusal; for the cursor that is 0 refused, then 7 allowed.
  for (const auto& [name, set] : states) {
    set(true);
    EXPECT_FALSE(allowed()) << name;
    set(false);
    EXPECT_TRUE(allowed()) << name;
  }
}

TEST_F(PhotoDeletion, AnUnapprovedAddressOrMissingIdentityCountsAsRefusal) {
  // The saved address no longer names the edition's authentication host.
  HvlNasConfiguration::overrideForTesting(
      HvlNasConfiguration::Identity{false, "auth2.hvl.test", "sync.hvl.test", std::string(64, 'a')});
  try {
    RevisionSyncReadOnly::endpointForAuth(kAddress);
    FAIL() << "the address was approved";
  } catch (const FormatError& error) {
    EXPECT_EQ(error.display(),
              "FormatException: The saved authentication server is not the approved v0.4.6 test host.");
  }
  // The same address that throws above only gives false here: the rule turns the failure into a
  // refusal instead of passing it on.
  EXPECT_FALSE(allowed());

  // A standalone edition has no NAS identity at all.
  HvlNasConfiguration::overrideForTesting(HvlNasConfiguration::Identity{true, "", "", ""});
  EXPECT_THROW(RevisionSyncReadOnly::endpointForAuth(kAddress), StateError);
  EXPECT_FALSE(allowed());

  HvlNasConfiguration::overrideForTesting(std::nullopt);
  EXPECT_TRUE(allowed());
}

TEST_F(PhotoDeletion, TheEditorIsToldThroughTheLaunch) {
  QWidget home;
  bool unlocked = true;
  EntryLaunchHooks hooks;
  hooks.authorize = [](std::function<void(bool)> done) { done(true); };
  hooks.editUnlocked = [&] { return unlocked; };
  std::optional<EditorRequest> request;
  hooks.openEditor = [&](EditorRequest r, std::function<void()> closed) {
    request = std::move(r);
    closed();
  };
  Plant plant = Plant::empty(std::string(32, 'b'), "device");
  auto* launch = new EntryLaunch(nas->storage(), online, *nas, hooks, &home);
  launch->_editor(plant);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->photoDeletionAvailable());
  // busy and unlocked change after the request was handed out, and its answer follows them.
  nas->busy = true;
  EXPECT_FALSE(request->photoDeletionAvailable());
  nas->busy = false;
  unlocked = false;
  EXPECT_FALSE(request->photoDeletionAvailable());

  // Offline, even with Edit Mode open.
  unlocked = true;
  auto* offlineLaunch = new EntryLaunch(nas->storage(), offline, *nas, hooks, &home);
  offlineLaunch->_editor(plant);
  EXPECT_FALSE(request->photoDeletionAvailable());
}

}  // namespace
}  // namespace hvl::test
