#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/base/errors.h"
#include "tests/support/library_fixture.h"

namespace hvl {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A stored row nested far past anything the formats use is refused as a
// format error by the whole-library read, in either JSON column, instead of
// exhausting the reader's stack.
TEST(DeepRows, ARowNestedThirtyThousandLevelsFailsTheReadWithoutACrash) {
  for (const std::string column : {"fields_json", "traits_json"}) {
    SCOPED_TRACE(column);
    test::LibraryFixture lib;
    PlantStorage& store = lib.storage();
    test::EntryGenerator generator;
    const std::vector<Plant> saved = lib.saveEntries(generator, 3);
    const std::string deep = column == "fields_json" ? "{\"1\":" + nested(30000) + "}" : nested(30000);
    store._operation([&] {
      SQLite::Statement update(store.db(), "UPDATE plants SET " + column + "=? WHERE id=?");
      update.bind(1, deep);
      update.bind(2, saved[1].id);
      update.exec();
    });
    EXPECT_THROW(store.allPlants(), FormatError);
    EXPECT_EQ(store.activeOperations(), 0);
    // The other entries are still readable one by one once the row is mended.
    store._operation([&] {
      SQLite::Statement update(store.db(), "UPDATE plants SET " + column + "=? WHERE id=?");
      update.bind(1, std::string("{}"));
      update.bind(2, saved[1].id);
      update.exec();
    });
    EXPECT_EQ(store.allPlants().size(), 3u);
  }
}

}  // namespace
}  // namespace hvl
