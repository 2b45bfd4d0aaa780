/*
 * Sets up a real library with a shown plant editor on it, plus helpers to fill both and read the
 * outcome. A test stores entries or photographs, opens the editor, acts on it and calls settle
 * before looking at widgets, notices, close results or the audit table. Editor work continues in
 * the background, so both settle and the teardown wait for it while the library is still open.
 */
#pragma once

#include "tests/support/qt_helpers.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/core/storage.h"
#include "app/core/ui/editor_text_field.h"
#include "app/core/ui/plant_editor.h"
#include "app/platform/token.h"
#include "app/research/research_photo.h"
#include "app/ui/background.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/message_bar.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {

// A PNG of the given size: a gradient with a light disc, so thumbnails show something.
inline std::string pngBytes(int width = 320, int height = 240, int hue = 100) {
  return photographBytes(hue, "PNG", QSize(width, height));
}

// A real library and an editor page on it, shown on the offscreen platform.
class EditorFixture : public ::testing::Test {
 protected:
  // The catalog is loaded once per test suite, before the first entry is built.
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }

  explicit EditorFixture(const Clock& clock = systemClock()) : library(clock) {}

  void TearDown() override {
    // The order matters: the page goes first so it starts nothing new, running work gets up to ten
    // seconds to end, and the last event pass delivers what it posted.
    editor.reset();
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
  }

  // A new entry of a kind, as the home screen hands it over.
  Plant newEntry(const std::string& kind = "Plant") {
    Plant plant = Plant::empty(newToken(), storage().deviceId());
    EntryTypes::setKind(plant, kind);
    if (kind != "Plant") plant.setField(5, "Other");
    return plant;
  }
  // An entry already in the library.
  Plant stored(const std::string& latin, const std::string& kind = "Plant") {
    Plant plant = newEntry(kind);
    plant.setField(2, latin);
    storage().save(plant, "create");
    // Read back from storage, so the caller gets the entry as saved and not the object built here.
    return *storage().byId(plant.id);
  }
  Photo storedPhoto(const Plant& plant, const std::string& category, const std::string& credit = "",
                    const std::string& source = "", int hue = 100) {
    return storage().addPhoto(plant, category, pngBytes(320, 240, hue), "png", credit, source);
  }
  // Writes a real image into the temporary download folder but adds nothing to the library. At 400
  // by 300 it differs in size from the 320 by 240 of storedPhoto.
  ResearchPhoto researchPhoto(const std::string& category, const std::string& name, int hue = 200) {
    ResearchPhoto photo;
    photo.category = category;
    photo.sourceUrl = "https://commons.example/images/" + name + ".png";
    photo.pageUrl = "https://commons.example/wiki/File:" + name;
    photo.author = "Ana Ruiz";
    photo.license = "CC BY-SA 4.0";
    photo.licenseUrl = "https://creativecommons.org/licenses/by-sa/4.0/";
    photo.file = downloads.path() / (name + ".png");
    photo.extension = "png";
    writeFile(photo.file, pngBytes(400, 300, hue));
    return photo;
  }

  PlantEditor& open(Plant plant, bool isEdit, std::vector<ResearchPhoto> pending = {},
                    PlantEditor::Check editUnlocked = {}, PlantEditor::Check deletion = {}) {
    editor = std::make_unique<PlantEditor>(storage(), std::move(plant), isEdit, std::move(pending),
                                           std::move(editUnlocked), std::move(deletion));
    // Connected before the page is shown, so no close is missed. Results add up over several open
    // calls in one test.
    QObject::connect(editor.get(), &PlantEditor::closed,
                     [this](std::optional<bool> result) { results.push_back(result); });
    editor->resize(900, 1000);
    editor->show();
    // An EXPECT, because ASSERT cannot be used in a function that returns a value; after a timeout
    // the test carries on.
    EXPECT_TRUE(waitUntil([this] { return !editor->_loadingPhotos; }));
    return *editor;
  }

  // Waits until no store work of the page runs and every result it posted has
  // arrived. A worker posts its result before it counts as finished, so one
  // more pass of the event loop delivers it; that may start more work.
  bool settle() {
    auto idle = [this] { return !editor->busy() && ui::Background::activeCount() == 0; };
    // If a delivered result starts a decode, the second idle check fails and another round begins.
    // The limit of 100 stops work that keeps restarting itself.
    for (int round = 0; round < 100; ++round) {
      if (!waitUntil(idle)) return false;
      QApplication::processEvents();
      if (idle()) return true;
    }
    return false;
  }

  // Searches the whole page unless a parent is given. A miss records a failure but still returns
  // null.
  template <class T = QWidget>
  T* find(const QString& name, QWidget* within = nullptr) {
    T* found = (within ? within : editor.get())->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  EditorTextField* field(int n) { return editor->field(n); }

  std::vector<QString> notices() {
    std::vector<QString> texts;
    auto* queue = ui::MessageBarQueue::of(ui::screenOf(editor.get()));
    // Reading empties the queue, so a second call returns only notices that came later.
    while (queue->isShowing()) {
      texts.push_back(queue->currentText());
      queue->dismissCurrent();
    }
    return texts;
  }

  std::vector<std::string> auditEvents(const std::string& plantId) {
    return storage()._operation([&] {
      std::vector<std::string> events;
      // Ordering by rowid gives the events in the order they were inserted.
      SQLite::Statement query(storage().db(), "SELECT event FROM audit WHERE plant_id=? ORDER BY rowid");
      query.bind(1, plantId);
      while (query.executeStep()) events.push_back(query.getColumn(0).getString());
      return events;
    });
  }

  PlantStorage& storage() { return library.storage(); }

  // Members are destroyed in reverse order, so the library, declared first, outlives the editor
  // and the downloads.
  LibraryFixture library;
  TempDir downloads;
  ui::DialogSeam seam;
  std::unique_ptr<PlantEditor> editor;
  // One element per closed signal; an empty optional stays distinct from false.
  std::vector<std::optional<bool>> results;
};

}  // namespace hvl::test
