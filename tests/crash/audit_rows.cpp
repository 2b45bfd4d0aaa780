// A verification run cut off at each of its file replacements: the next start
// finds the queue and progress describing what remains, resumes with the
// interrupted slot, and ends with every slot counted once and no report torn.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/platform/fs.h"
#include "app/research/library_audit.h"
#include "tests/support/crash_table.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryId = "0123456789abcdef0123456789abcdef";

AuditTask skipped(int slot) {
  AuditTask task;
  task.slotNumber = slot;
  task.skipReason = "Unused position";
  return task;
}

std::vector<AuditTask> skippedBatch() {
  std::vector<AuditTask> tasks;
  for (int slot = 1; slot <= 5; ++slot) tasks.push_back(skipped(slot));
  return tasks;
}

void runAudit(const fs::path& dir) {
  LibraryAuditOptions options;
  // Nothing listens there: research fails at once and the slot gets a failed report.
  options.endpoint.origin = "https://127.0.0.1:9";
  options.endpoint.deadline = 5 * kMicrosPerSecond;
  LibraryAudit::run("sk-test", "device-1", "gpt-5.5", {}, dir, options);
}

// Resuming finishes the batch with each of its slots counted exactly once.
void resumesToTheEnd(const fs::path& dir, int expectedTotal) {
  runAudit(dir);
  EXPECT_TRUE(LibraryAudit::queued(dir).empty());
  const Json status = LibraryAudit::status(dir);
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["completed"], expectedTotal);
  EXPECT_EQ(status["total"], expectedTotal);
  EXPECT_EQ(status["batchNumber"], 1);
}

HVL_CRASH_CASE(AuditStartCutBeforeTheQueueLands) {
  return CrashCase{
      .point = "audit.queue.written",
      .run = [](const fs::path& dir) { LibraryAudit::start(dir, skippedBatch(), 1); },
      .check =
          [](const fs::path& dir) {
            // The progress record alone reads as no queue: the batch can be started afresh.
            EXPECT_TRUE(LibraryAudit::queued(dir).empty());
            LibraryAudit::start(dir, skippedBatch(), 1);
            EXPECT_EQ(LibraryAudit::queued(dir).size(), 5u);
            resumesToTheEnd(dir, 5);
          },
  };
}

HVL_CRASH_CASE(AuditQueueRewriteCutBeforeItsRename) {
  return CrashCase{
      .point = "audit.queue.written",
      .prepare = [](const fs::path& dir) { LibraryAudit::start(dir, skippedBatch(), 1); },
      .run = runAudit,
      .check =
          [](const fs::path& dir) {
            // The first slot is still queued, and the record still counts none done.
            EXPECT_EQ(LibraryAudit::queued(dir).size(), 5u);
            EXPECT_EQ(LibraryAudit::status(dir)["status"], "running");
            EXPECT_EQ(LibraryAudit::status(dir)["completed"], 0);
            resumesToTheEnd(dir, 5);
          },
  };
}

HVL_CRASH_CASE(AuditProgressWriteCutBeforeItsRename) {
  return CrashCase{
      .point = "audit.progress.written",
      .occurrence = 2,  // the write after the first slot
      .prepare = [](const fs::path& dir) { LibraryAudit::start(dir, skippedBatch(), 1); },
      .run = runAudit,
      .check =
          [](const fs::path& dir) {
            // The slot left the queue; the record lags one behind, yet the
            // resumption counts the whole batch, never a slot twice.
            EXPECT_EQ(LibraryAudit::queued(dir).size(), 4u);
            EXPECT_EQ(LibraryAudit::status(dir)["completed"], 0);
            resumesToTheEnd(dir, 5);
          },
  };
}

HVL_CRASH_CASE(AuditReportCutBeforeItsRename) {
  return CrashCase{
      .point = "audit.report.written",
      .prepare =
          [](const fs::path& dir) {
            LibraryAuditReport earlier;
            earlier.plantId = kEntryId;
            earlier.latin = "Acer rubrum";
            earlier.checkedAt = 1;
            earlier.warnings = {"earlier"};
            fs::create_directories(LibraryAudit::reportDir(dir));
            LibraryAudit::_saveReport(dir, earlier);
            std::vector<AuditTask> tasks = skippedBatch();
            tasks[0].skipReason.clear();
            tasks[0].plant = Plant::empty(kEntryId, "device-1", 1700000000000000);
            tasks[0].plant->setField(2, "Acer rubrum");
            LibraryAudit::start(dir, tasks, 1);
          },
      .run = runAudit,
      .check =
          [](const fs::path& dir) {
            // The earlier report is whole and the slot is still queued.
            std::optional<LibraryAuditReport> report = LibraryAudit::report(dir, kEntryId);
            ASSERT_TRUE(report);
            EXPECT_EQ(report->warnings, std::vector<std::string>{"earlier"});
            EXPECT_EQ(LibraryAudit::queued(dir).size(), 5u);
            resumesToTheEnd(dir, 5);
            report = LibraryAudit::report(dir, kEntryId);
            ASSERT_TRUE(report);
            EXPECT_EQ(report->taxonStatus, "Research failed");
            EXPECT_EQ(LibraryAudit::reports(dir).size(), 1u);
          },
  };
}

}  // namespace
}  // namespace hvl::test
