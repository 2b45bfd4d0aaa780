#pragma once

#include "tests/support/qt_helpers.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QThread>

#include <functional>
#include <string>
#include <vector>

#include "app/core/catalog.h"
#include "app/core/plant.h"
#include "app/core/storage.h"
#include "app/platform/token.h"
#include "app/ui/background.h"
#include "app/ui/collapsible_section.h"
#include "tests/support/library_fixture.h"

namespace hvl::test {

// The texts of the labels named `name` under `root`, in tree order.
inline std::vector<QString> labelTexts(const QWidget* root, const char* name) {
  std::vector<QString> texts;
  for (auto* label : root->findChildren<QLabel*>(QString::fromLatin1(name))) texts.push_back(label->text());
  return texts;
}

// A section's title as the user reads it (a header button shows "&&" as "&").
inline QString titleOf(const ui::CollapsibleSection* section) {
  return section->header()->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// The collapsible section titled `title` under `root`, or null.
inline ui::CollapsibleSection* sectionTitled(const QWidget* root, const QString& title) {
  for (auto* section : root->findChildren<ui::CollapsibleSection*>())
    if (titleOf(section) == title) return section;
  return nullptr;
}

inline std::vector<QString> sectionTitles(const QWidget* root) {
  std::vector<QString> titles;
  for (auto* section : root->findChildren<ui::CollapsibleSection*>()) titles.push_back(titleOf(section));
  return titles;
}

// A section's rows as label / value pairs.
inline std::vector<std::pair<QString, QString>> sectionRows(const ui::CollapsibleSection* section) {
  std::vector<std::pair<QString, QString>> rows;
  for (auto* row : section->content()->findChildren<QWidget*>(QStringLiteral("fieldRow"))) {
    auto* label = row->findChild<QLabel*>(QStringLiteral("fieldLabel"));
    auto* value = row->findChild<QLabel*>(QStringLiteral("fieldValue"));
    rows.emplace_back(label ? label->text() : QString(), value ? value->text() : QString());
  }
  return rows;
}

// A library with the catalog labels loaded, and the workers drained at the end.
class DetailFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Catalog::load(HVL_ASSETS_DIR); }
  void TearDown() override {
    ui::Background::waitForIdle(10000);
    QApplication::processEvents();
  }

  PlantStorage& storage() { return library.storage(); }

  // A stored entry of a kind with the given names.
  Plant stored(const std::string& latin, const std::string& common, const std::string& kind = "Plant") {
    Plant plant = Plant::empty(newToken(), storage().deviceId());
    if (kind != "Plant") plant.fields.set("_entry_kind", kind);
    plant.setField(2, latin);
    plant.setField(4, common);
    storage().save(plant, "create");
    return plant;
  }

  LibraryFixture library;
};

}  // namespace hvl::test
