// A user's entry written "Ilex x meserveae" stands for the reference list's
// "Ilex \u00d7meserveae": its slot links to the entry, the verification run
// researches it against the Responses stand-in, and the entry's detail view
// then shows the report card the run left in the annex.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <optional>
#include <string>
#include <vector>

#include "app/core/catalog.h"
#include "app/core/library_annex.h"
#include "app/core/ui/plant_detail.h"
#include "app/platform/token.h"
#include "app/research/library_audit.h"
#include "app/research/nc_cpp_batches.h"
#include "app/research/ui/audit_report_page.h"
#include "app/ui/background.h"
#include "tests/support/library_fixture.h"
#include "tests/support/qt_helpers.h"
#include "tests/support/standin_fixture.h"

namespace hvl {
namespace {

// The slot whose reference name is `name`, with its batch.
std::optional<std::pair<int, NcCppSlot>> slotNamed(const std::string& name) {
  for (int n = 1; n <= 54; ++n)
    for (const NcCppSlot& slot : NcCppBatches::batch(n).batchSlots)
      if (slot.entry && slot.entry->scientificName == name) return std::make_pair(n, slot);
  return std::nullopt;
}

// Every text row answered, the Latin name as the user wrote it and one value that differs.
Json researchedOutput(const std::string& latin) {
  Json fields = Json::object();
  for (int row : Catalog::textRows()) fields[std::to_string(row)] = "row " + std::to_string(row);
  fields["2"] = latin;
  fields["5"] = "Moist, acid soil";
  return Json{{"verified", true},
              {"accepted_name", latin},
              {"name_status", "accepted"},
              {"fields", fields},
              {"traits", Json::object()}};
}

TEST(AuditJourney, AHybridEntryLinksToItsSlotAndItsDetailShowsTheAuditCard) {
  Catalog::load(HVL_ASSETS_DIR);
  NcCppBatches::load(HVL_ASSETS_DIR);
  test::StandinFixture standin;
  peers::ResponsesService& responses = standin.addResponses();
  standin.start();
  test::PhotoStandin photos;
  photos.start();
  test::LibraryFixture library;
  PlantStorage& storage = library.storage();

  Plant holly = Plant::empty(newToken(), storage.deviceId());
  for (int row : Catalog::textRows()) holly.setField(row, "row " + std::to_string(row));
  holly.setField(2, "Ilex x meserveae");
  holly.setField(4, "Blue holly");
  storage.save(holly, "create");

  // The list writes the hybrid sign against the epithet.
  const auto found = slotNamed("Ilex \xC3\x97meserveae");
  ASSERT_TRUE(found);
  const auto& [batch, hollySlot] = *found;
  const std::vector<Plant> entries = storage.allPlants();
  std::vector<AuditTask> tasks;
  for (const NcCppSlot& slot : NcCppBatches::batch(batch).batchSlots) {
    AuditTask task;
    task.slotNumber = slot.number;
    const std::vector<Plant> linked = slot.entry ? NcCppBatches::matches(*slot.entry, entries) : std::vector<Plant>{};
    if (!slot.entry)
      task.skipReason = "Unused position";
    else if (linked.size() == 1)
      task.plant = linked[0];
    else
      task.skipReason = "Not in Library";
    if (slot.number == hollySlot.number) {
      ASSERT_TRUE(task.plant) << "the hybrid's slot links to the entry";
      EXPECT_EQ(task.plant->id, holly.id);
    }
    tasks.push_back(std::move(task));
  }

  // The run, as the verification workflow starts it: in the annex.
  const std::filesystem::path annex = LibraryAnnex::require(storage.root());
  LibraryAudit::start(annex, tasks, batch);
  responses.script(peers::ScriptedAnswer::structured(researchedOutput("Ilex x meserveae"),
                                                     {"https://plants.ces.ncsu.edu/plants/ilex-x-meserveae/"}));
  LibraryAudit::run(
      responses.apiKey(), storage.deviceId(), "gpt-5.5", [](int, const std::string&) {}, annex);
  EXPECT_EQ(LibraryAudit::status(annex).value("status", ""), "completed");
  EXPECT_EQ(responses.problems(), std::vector<std::string>{});

  PlantDetail detail(storage, holly, {}, auditDetailReportReader({}, {}, {}));
  detail.show();
  ASSERT_TRUE(test::waitUntil([&] { return detail.hasReport(); }));
  ASSERT_TRUE(test::waitUntil([&] { return detail.findChild<QWidget*>(QStringLiteral("detailReportCard")); }));
  auto* counts = detail.findChild<QLabel*>(QStringLiteral("detailReportCounts"));
  ASSERT_NE(counts, nullptr);
  // The soil row and the common name differ from the research.
  EXPECT_EQ(counts->text().toStdString(), "2 potential conflicts \u00b7 0 missing values \u00b7 0 photo candidates");
  ui::Background::waitForIdle(10000);
  QApplication::processEvents();
}

}  // namespace
}  // namespace hvl
