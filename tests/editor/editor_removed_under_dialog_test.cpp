// The editor page removed while one of its dialogs runs in its real modal
// loop (no dialog seam), as when a session ends under it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/core/storage.h"
#include "app/core/ui/plant_editor.h"
#include "app/platform/token.h"
#include "app/ui/background.h"
#include "app/ui/collapsible_section.h"
#include "tests/support/library_fixture.h"
#include "tests/support/qt_helpers.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

// Uses a real library and a real download folder. The catalog is loaded once, before the first
// test, because the entries and pages built below read it.
class EditorRemovedUnderADialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }
  PlantStorage& storage() { return library.storage(); }
  LibraryFixture library;
  TempDir downloads;
};

// Each step answers the next modal dialog; the page goes away in the last one,
// which is then answered with its accepting action.
using Step = std::function<void(QDialog&)>;

// Runs each case on a fresh entry with one photograph. A timer answers the dialogs from inside
// their modal loops, deletes the page during the last one, and the library is then checked for
// changes.
TEST_F(EditorRemovedUnderADialog, ThePageIsLeftAloneAndNothingIsStored) {
  const std::filesystem::path image = downloads / "leaf.png";
  writeFile(image, photographBytes(120, "PNG"));
  // The cast is unchecked, so this step may only stand where a file picker is the dialog being
  // answered.
  auto pick = [image](QDialog& d) { static_cast<QFileDialog&>(d).selectFile(QString::fromStdString(image.string())); };
  auto nothing = [](QDialog&) {};
  struct Case {
    const char* name;
    bool deletionAvailable;
    std::function<void(PlantEditor&)> start;
    std::vector<Step> steps;
  };
  auto click = [](const char* name) {
    return [name](PlantEditor& page) { page.findChild<QAbstractButton*>(QString::fromLatin1(name))->click(); };
  };
  // A case needs one step for each dialog it opens. The citation prompt has two: the first accepts
  // the picker itself so that the prompt follows, while the second only types, since the timer
  // accepts the last dialog.
  const Case cases[] = {
      {"delete entry", true, click("editorDeleteEntry"), {nothing}},
      {"delete photograph", true, click("deletePhotograph"), {nothing}},
      {"deletion unavailable", false, click("deletePhotograph"), {nothing}},
      {"view photograph", true, click("viewPhotograph"), {nothing}},
      {"image picker", true, click("editorAddPhoto-leaf"), {pick}},
      {"citation prompt",
       true,
       click("editorAddPhoto-leaf"),
       {[pick](QDialog& d) {
          pick(d);
          d.accept();
        },
        [](QDialog& d) { d.findChild<QLineEdit*>()->setText("Me"); }}},
  };
  for (const Case& c : cases) {
    Plant entry = Plant::empty(newToken(), storage().deviceId());
    entry.setField(2, std::string("Sassafras albidum ") + c.name);
    storage().save(entry, "create");
    storage().addPhoto(*storage().byId(entry.id), "leaf", photographBytes(40, "PNG"), "png", "Ann");
    auto* page = new PlantEditor(
        storage(), *storage().byId(entry.id), true, {}, [] { return true; }, [&c] { return c.deletionAvailable; });
    page->resize(900, 900);
    page->show();
    // The photograph buttons are looked up by name, so the load has to end before a case clicks
    // one.
    ASSERT_TRUE(waitUntil([&] { return !page->_loadingPhotos; })) << c.name;
    page->categorySection("leaf")->setExpanded(true);
    QPointer<PlantEditor> watch(page);

    size_t answered = 0;
    bool removed = false;
    std::vector<std::unique_ptr<char[]>> reused;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      // The property marks a dialog already answered. Without it the next tick, 5 ms later, could
      // answer the same dialog again and index past the end of the steps.
      if (!dialog || !dialog->isVisible() || dialog->property("answered").toBool()) return;
      dialog->setProperty("answered", true);
      c.steps[answered](*dialog);
      // With two steps, the first answer makes the count 1 and returns; the second makes it 2 and
      // goes on to the deletion.
      if (++answered < c.steps.size()) return;
      removed = true;
      delete page;
      // The page's memory is handed out again, filled, so that a use of it fails
      // without a sanitizer.
      for (int i = 0; i < 64; ++i) {
        // The blocks are kept until the case ends, so 64 different ones of the page's size are
        // taken and one is likely to land on the freed memory.
        reused.push_back(std::make_unique<char[]>(sizeof(PlantEditor)));
        std::memset(reused.back().get(), 0xA5, sizeof(PlantEditor));
      }
      // The dialog is used after the page is gone, so it must not be destroyed along with it.
      dialog->accept();
    });
    poll.start();
    c.start(*page);
    ASSERT_TRUE(waitUntil([&] { return removed; })) << c.name;
    poll.stop();
    // Work already started gets to finish and deliver its results first, so a late write would
    // show in the checks below.
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
    EXPECT_TRUE(watch.isNull()) << c.name;
    const std::optional<Plant> kept = storage().byId(entry.id);
    ASSERT_TRUE(kept) << c.name;
    EXPECT_FALSE(kept->deleted) << c.name;
    EXPECT_EQ(storage().photos(entry.id).size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace hvl::test
