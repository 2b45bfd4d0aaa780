/*
 * Gives page tests a real library and a shared, read-only snapshot of its entries. `stored()`
 * writes to storage, and `reload()` replaces the snapshot, so a test has to call it after storing
 * before its pages can see the new plants. Pages that still hold the earlier snapshot keep it
 * alive through the shared pointer.
 */
#pragma once

#include "tests/support/qt_helpers.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>

#include <memory>
#include <string>
#include <vector>

#include "app/core/entry_types.h"
#include "app/core/plant.h"
#include "app/core/storage.h"
#include "app/platform/token.h"
#include "app/ui/background.h"
#include "tests/support/library_fixture.h"

namespace hvl::test {

// A real library and its loaded entry list, handed to the pages as the home
// screen does: one shared list per load.
class ResearchUiFixture : public ::testing::Test {
 protected:
  // Workers must finish while the library member still exists, and the events they posted are then
  // delivered before it is destroyed.
  void TearDown() override {
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
  }

  PlantStorage& storage() { return library.storage(); }

  // The returned plant carries the new id, so a test can attach photographs to it. Traits go in
  // before the save, as later changes to the copy would not reach storage.
  Plant stored(const std::string& latin, const std::string& common,
               std::initializer_list<std::pair<std::string, std::vector<std::string>>> traits = {},
               const std::string& kind = "Plant") {
    Plant plant = Plant::empty(newToken(), storage().deviceId());
    if (kind != "Plant") EntryTypes::setKind(plant, kind);
    plant.setField(2, latin);
    plant.setField(4, common);
    for (const auto& [group, values] : traits) plant.traits.set(group, values);
    storage().save(plant, "create");
    return plant;
  }

  // Reads the live entries again, as a refresh does.
  void reload() { loaded = std::make_shared<const std::vector<Plant>>(storage().allPlants()); }

  template <class T = QWidget>
  static T* named(const QWidget* root, const QString& name) {
    return root->findChild<T*>(name);
  }
  // A missing label gives a marker text, so a comparison fails with the label's name instead of
  // crashing on null.
  static QString textOf(const QWidget* root, const QString& name) {
    auto* l = named<QLabel>(root, name);
    return l ? l->text() : QStringLiteral("<missing %1>").arg(name);
  }

  LibraryFixture library;
  // Starts as an empty list, not null, so a hook may return it before the first `reload()`.
  std::shared_ptr<const std::vector<Plant>> loaded = std::make_shared<const std::vector<Plant>>();
};

}  // namespace hvl::test
