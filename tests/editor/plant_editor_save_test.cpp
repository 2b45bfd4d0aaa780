/*
 * Drives the plant editor through its save button and checks what is then in the store, the
 * pending list, the notices and the recorded results. A save does not finish within the click, so
 * the tests click, wait for a condition and only then read the page or the store. Between them
 * they cover a change made while a save runs, photographs that fail after their entry was stored,
 * a page closed midway and a store that cannot be reached.
 */
#include <QPushButton>
#include <QToolButton>

#include "tests/editor/editor_fixture.h"

namespace hvl::test {
namespace {

// The clock sits in a base of its own because bases are built in the order they are listed. Named
// first, it exists before EditorFixture is handed it and outlives that fixture; as a member of
// EditorSaveRun it would be built too late.
struct GateHolder {
  TestClock gate;
};

// The store's clock can be held, so a save can be caught while it runs.
class EditorSaveRun : public GateHolder, public EditorFixture {
 protected:
  EditorSaveRun() : EditorFixture(gate) {}
  void TearDown() override {
    // A test that stops at a failed ASSERT can leave the clock held, so it is let go before the
    // fixture is torn down; otherwise a save could still be waiting on it.
    gate.release();
    EditorFixture::TearDown();
  }
};

TEST_F(EditorSaveRun, ExcludeDuringASaveChangesNothingOfThatSave) {
  Plant draft = newEntry();
  draft.setField(2, "Lindera benzoin");
  const ResearchPhoto leaf = researchPhoto("leaf", "Lindera_leaf");
  const ResearchPhoto fruit = researchPhoto("fruit", "Lindera_fruit");
  PlantEditor& page = open(draft, false, {leaf, fruit});

  gate.hold();
  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return gate.waiting() > 0; }));  // the entry write has started
  EXPECT_TRUE(page._saving);
  EXPECT_FALSE(find<QPushButton>("editorSaveEntry")->isEnabled());
  // Pending rows count from 0, so row 1 is the fruit photograph.
  auto* exclude = find<QToolButton>("excludePendingPhoto", find<QWidget>("editor-pending-1"));
  EXPECT_TRUE(exclude->isEnabled());
  exclude->click();
  EXPECT_EQ(page.pending, (std::vector<ResearchPhoto>{leaf}));
  gate.release();

  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, (std::vector<std::optional<bool>>{true}));
  std::vector<std::string> categories;
  // The fruit photograph is stored although it was excluded midway, since the running save keeps
  // the photographs it started with. Sorting keeps the check free of the order in which the store
  // lists them.
  for (const Photo& photo : storage().photos(draft.id)) categories.push_back(photo.category());
  std::sort(categories.begin(), categories.end());
  EXPECT_EQ(categories, (std::vector<std::string>{"fruit", "leaf"}));
  EXPECT_TRUE(page.pending.empty());
}

TEST_F(EditorSaveRun, PhotographFailureAfterTheEntryWasSavedIsReportedAsSuchAndNotRepeated) {
  Plant draft = newEntry();
  draft.setField(2, "Calycanthus floridus");
  const ResearchPhoto leaf = researchPhoto("leaf", "Calycanthus_leaf");
  ResearchPhoto gone = researchPhoto("flower", "Calycanthus_flower");
  // The file goes after the photograph was described, so the failure shows up when it is attached.
  // The gif below keeps its file and fails on its extension alone.
  std::filesystem::remove(gone.file);
  ResearchPhoto gif = researchPhoto("fruit", "Calycanthus_fruit");
  gif.extension = "gif";
  PlantEditor& page = open(draft, false, {leaf, gone, gif});

  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return !results.empty() && !page._saving; }));
  EXPECT_EQ(results, (std::vector<std::optional<bool>>{true}));
  const std::vector<QString> shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  // Only the start and the end are compared, because the reason given for the missing file is not
  // fixed by this test.
  EXPECT_TRUE(shown[0].startsWith("Saved plant. Some photos failed: flower: ")) << shown[0].toStdString();
  EXPECT_TRUE(shown[0].endsWith("; fruit: Use JPG, PNG or WebP images.")) << shown[0].toStdString();
  EXPECT_EQ(storage().photos(draft.id).size(), 1u);
  EXPECT_EQ(auditEvents(draft.id), (std::vector<std::string>{"create", "photo-add:leaf"}));

  // The page now stands for the stored entry: saving again is an edit, and
  // only the photographs that were not attached are tried again.
  EXPECT_TRUE(page._stored);
  EXPECT_EQ(page.pending, (std::vector<ResearchPhoto>{gone, gif}));
  EXPECT_EQ(page.plant.updated_at, storage().byId(draft.id)->updated_at);
  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return results.size() == 2 && !page._saving; }));
  EXPECT_EQ(notices().size(), 1u);
  // Still one photograph, and no second photo-add in the audit below: leaf left the pending list
  // when it was attached.
  EXPECT_EQ(storage().photos(draft.id).size(), 1u);
  EXPECT_EQ(auditEvents(draft.id), (std::vector<std::string>{"create", "photo-add:leaf", "edit"}));
}

TEST_F(EditorSaveRun, PageClosedDuringASaveDropsItsResult) {
  Plant draft = newEntry();
  draft.setField(2, "Oxydendrum arboreum");
  open(draft, false, {researchPhoto("whole", "Oxydendrum_whole")});
  gate.hold();
  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return gate.waiting() > 0; }));
  find<QToolButton>("editorBack")->click();
  // The page is destroyed while its save is still held at the clock, so the save can only finish
  // after the page has gone.
  editor.reset();
  gate.release();
  ASSERT_TRUE(ui::Background::waitForIdle(5000));
  // Lets anything the finished save posted to the event loop arrive, so a wrongly delivered result
  // would show up in the check below.
  QApplication::processEvents();
  // The write itself goes on; the page that is gone hears nothing of it.
  EXPECT_EQ(results, (std::vector<std::optional<bool>>{std::nullopt}));
  EXPECT_TRUE(storage().byId(draft.id));
  EXPECT_EQ(storage().photos(draft.id).size(), 1u);
}

TEST_F(EditorSaveRun, StoreFailureOfTheEntryKeepsThePageAndAttachesNothing) {
  Plant draft = newEntry();
  draft.setField(2, "Viburnum nudum");
  const ResearchPhoto leaf = researchPhoto("leaf", "Viburnum_leaf");
  PlantEditor& page = open(draft, false, {leaf});
  // Closed only after the page is open, so it is the save that meets the unavailable store.
  storage().close();
  find<QPushButton>("editorSaveEntry")->click();
  ASSERT_TRUE(waitUntil([&] { return !page._saving; }));
  EXPECT_EQ(notices(), (std::vector<QString>{"Unable to save: Library access is currently unavailable."}));
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(page._stored);
  EXPECT_EQ(page.pending, (std::vector<ResearchPhoto>{leaf}));
  EXPECT_EQ(field(2)->text(), "Viburnum nudum");
}

}  // namespace
}  // namespace hvl::test
