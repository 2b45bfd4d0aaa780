// A publication of approved entry changes and a new photograph cut off at each
// outbox transaction of its road, between its requests and once every receipt
// is stored, then judged by the next start. The outbox is read as the next
// start reads it (a hot journal rolled back) and must hold exactly the state
// of the last committed step; the library is never written before the final
// stage. The next start either refuses with the pending-publication notice or
// opens by what the outbox holds: one that sent nothing (no archived record
// or no binding) is left alone and the library opens idle at its old cursor;
// a bound one, receipted or not, is taken as the publication to recover and
// the library opens blocked. The NAS stand-in serves from the parent's
// threads for the child and the next start alike.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/base/errors.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/publication/nas_library.h"
#include "app/publication/outbox_schema.h"
#include "tests/publication/publish_fixture.h"
#include "tests/support/crash_table.h"
#include "tests/support/failures.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

struct Scene {
  std::unique_ptr<PublishSite> site;
  PublishApproval approved;
  int64_t cursor = 0;
  int64_t seq = 0;
};
Scene& scene() {
  static Scene s;
  return s;
}

// Synchronised once, two entries changed locally and a new photograph, approved.
void prepare(const fs::path&) {
  Scene& s = scene();
  s.site = std::make_unique<PublishSite>();
  s.site->syncFirstState();
  s.site->changeLocally();
  s.approved = s.site->approval();
  s.cursor = s.site->nas().cursor;
  s.seq = s.site->server().latestSeq();
}

void publish(const fs::path&) { scene().site->publish(scene().approved); }

// The publication, with an entry edited once the first request was sent.
void publishWhileEditing(const fs::path&) {
  PublishSite& site = *scene().site;
  bool edited = false;
  platform::FaultHandler cut;
  cut = platform::setFaultHandler([&](std::string_view name) {
    if (name == "publish.request_sent" && !edited) {
      edited = true;
      site.editAroundTheStore("s-keep", "Edited meanwhile");
    }
    cut(name);
  });
  try {
    site.publish(scene().approved);
  } catch (const Failure&) {
  }
}

// What the outbox holds, read as the next start reads it.
struct OutboxView {
  bool state = false;
  bool pending = false;
  bool archived = false;
  bool bound = false;
  size_t receipts = 0;
  bool done = false;
  bool operator==(const OutboxView&) const = default;
};
std::ostream& operator<<(std::ostream& out, const OutboxView& v) {
  return out << "{state " << v.state << ", pending " << v.pending << ", archived " << v.archived << ", bound "
             << v.bound << ", receipts " << v.receipts << ", done " << v.done << "}";
}

OutboxView viewOf(const OutboxStore& outbox) {
  auto db = outbox._open();
  auto rows = [&](const char* table) {
    return outbox_sql::hasTable(*db, table) ? db->execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt64()
                                            : 0;
  };
  OutboxView view;
  view.state = rows("state") == 1;
  view.pending = rows("pending") == 1;
  view.archived = rows("archived_publication") == 1;
  view.bound = rows("x21b7_identity") == 1;
  if (view.archived) {
    const Json progress = parseJson(db->execAndGet("SELECT progress FROM archived_publication WHERE id=1").getString());
    view.receipts = progress["receipts"].size();
    view.done = progress["phase"] == "done";
  }
  return view;
}

enum class Start { idle, recover };

int64_t libraryCursor(const fs::path& library) {
  SQLite::Database db((library / "plants.sqlite").string(), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT cursor FROM x13_sync_state WHERE id=1").getInt64();
}

void nextStart(const OutboxView& expected, Start start, int requestsApplied) {
  Scene& s = scene();
  struct Reset {
    ~Reset() {
      if (scene().site) scene().site->lib->nas.reset();
      NasLibrary::releaseWorkspaceLockForTesting();
      scene().site.reset();
    }
  } reset;
  PublishSite& site = *s.site;
  const std::vector<OutboxStore> outboxes = site.outboxes();
  ASSERT_EQ(outboxes.size(), 1u);
  EXPECT_EQ(viewOf(outboxes[0]), expected);
  EXPECT_EQ(libraryCursor(site.library()), s.cursor);
  EXPECT_EQ(site.server().latestSeq() - s.seq, requestsApplied);

  site.lib->nas.reset();
  NasLibrary::releaseWorkspaceLockForTesting();
  site.lib->nas = NasLibrary::openPersistent();
  NasLibrary& nas = site.nas();
  EXPECT_EQ(nas.cursor, s.cursor);
  EXPECT_EQ(nas.blocked.load(), start == Start::recover);
  EXPECT_EQ(nas.receiptedPublication.has_value(), start == Start::recover);
  if (nas.receiptedPublication) {
    EXPECT_TRUE(platform::samePath(nas.receiptedPublication->folder(), outboxes[0].folder()));
  }
  EXPECT_EQ(viewOf(outboxes[0]), expected);
  if (start != Start::recover) return;

  // The recovery screen's attempt: it sends what is missing (the server
  // applies nothing twice) and finishes, unless the library no longer
  // matches the binding, which it reports and leaves as it is.
  auto read = site.client();
  const auto recover = [&] { nas.recoverReceiptedPublication([](const std::string&) {}, *read, [] { return true; }); };
  if (nas.receiptedIdentityFailure) {
    EXPECT_NE(failureOf(recover), "(passed)");
    EXPECT_TRUE(nas.blocked.load());
    EXPECT_EQ(viewOf(outboxes[0]), expected);
    return;
  }
  recover();
  EXPECT_FALSE(nas.blocked.load());
  EXPECT_FALSE(outboxes[0].hasPending());
  EXPECT_EQ(nas.cursor, site.server().latestSeq());
  EXPECT_EQ(site.server().latestSeq() - s.seq, 3);
}

// Cut while the outbox was being built: nothing is in place, the start opens
// idle at the old cursor and removes the unplaced folder, and the
// publication can then be made again.
void nextStartWithoutOutbox() {
  Scene& s = scene();
  struct Reset {
    ~Reset() {
      if (scene().site) scene().site->lib->nas.reset();
      NasLibrary::releaseWorkspaceLockForTesting();
      scene().site.reset();
    }
  } reset;
  PublishSite& site = *s.site;
  EXPECT_TRUE(site.outboxes().empty());
  EXPECT_EQ(site.namesWith(OutboxStore::unplacedPrefix).size(), 1u);
  site.restart();
  NasLibrary& nas = site.nas();
  EXPECT_EQ(nas.cursor, s.cursor);
  EXPECT_FALSE(nas.blocked.load());
  EXPECT_FALSE(nas.receiptedPublication.has_value());
  EXPECT_TRUE(site.namesWith("TVN_X10B_").empty());
  site.publish(s.approved);
  EXPECT_EQ(site.server().latestSeq() - s.seq, 3);
  EXPECT_EQ(nas.cursor, site.server().latestSeq());
}

CrashCase unplacedCut(const std::string& point) {
  return CrashCase{point, 1, prepare, publish, [](const fs::path&) { nextStartWithoutOutbox(); }};
}

CrashCase cut(const std::string& point, int occurrence, OutboxView expected, Start start, int applied) {
  return CrashCase{point, occurrence, prepare, publish, [=](const fs::path&) { nextStart(expected, start, applied); }};
}

constexpr OutboxView kInitialized{true};
constexpr OutboxView kPending{true, true};
constexpr OutboxView kArchived{true, true, true};
constexpr OutboxView bound(size_t receipts, bool done = false) { return {true, true, true, true, receipts, done}; }

}  // namespace

HVL_CRASH_CASE(PublishCutWithTheOutboxFolderMade) { return unplacedCut("publish.outbox_folder_made"); }
HVL_CRASH_CASE(PublishCutWithTheOutboxMarked) { return unplacedCut("publish.outbox_marked"); }
HVL_CRASH_CASE(PublishCutBeforeTheOutboxStoreCommits) { return unplacedCut("outbox.initialize.before-commit"); }
HVL_CRASH_CASE(PublishCutWithTheOutboxBuiltBeforeItsMove) { return unplacedCut("publish.outbox_built"); }
HVL_CRASH_CASE(PublishCutOnTheInitializedOutbox) {
  return cut("publish.outbox_initialized", 1, kInitialized, Start::idle, 0);
}
HVL_CRASH_CASE(PublishCutOnTheOpenedLedger) { return cut("publish.ledger_opened", 1, kInitialized, Start::idle, 0); }
HVL_CRASH_CASE(PublishCutBeforeTheEnqueueCommits) {
  return cut("outbox.enqueue.before-commit", 1, kInitialized, Start::idle, 0);
}
HVL_CRASH_CASE(PublishCutAfterTheEnqueueCommitted) {
  return cut("outbox.enqueue.committed", 1, kPending, Start::idle, 0);
}
HVL_CRASH_CASE(PublishCutBeforeTheArchivedRecordCommits) {
  return cut("archive.begin.before-commit", 1, kPending, Start::idle, 0);
}
HVL_CRASH_CASE(PublishCutOnTheQueuedUnboundBatch) { return cut("publish.queued", 1, kArchived, Start::idle, 0); }
HVL_CRASH_CASE(PublishCutBeforeTheBindingCommits) {
  return cut("outbox.bind.before-commit", 1, kArchived, Start::idle, 0);
}
HVL_CRASH_CASE(PublishCutOnTheBoundBatchBeforeItsFirstRequest) {
  return cut("publish.bound", 1, bound(0), Start::recover, 0);
}
// The server applied the first entry; its receipt was never stored.
HVL_CRASH_CASE(PublishCutBeforeTheFirstReceiptCommits) {
  return cut("archive.progress.before-commit", 1, bound(0), Start::recover, 1);
}
HVL_CRASH_CASE(PublishCutAfterTheFirstReceiptCommitted) {
  return cut("archive.progress.committed", 1, bound(1), Start::recover, 1);
}
HVL_CRASH_CASE(PublishCutBetweenTheEntryRequests) {
  return cut("publish.request_sent", 2, bound(2), Start::recover, 2);
}
// The photograph's upload started and its chunk is recorded; no commit yet.
HVL_CRASH_CASE(PublishCutInsideThePhotographUpload) {
  return cut("archive.progress.committed", 4, bound(2), Start::recover, 2);
}
HVL_CRASH_CASE(PublishCutWithEveryReceiptStored) {
  return cut("publish.receipted", 1, bound(3, true), Start::recover, 3);
}
// An entry edited after the first request stopped the publication; the
// program then ended. The bound outbox no longer matches the library, and is
// still the one to recover.
HVL_CRASH_CASE(PublishStoppedByAnEntryEditThenCut) {
  return CrashCase{"publish.blocked", 1, prepare, publishWhileEditing,
                   [](const fs::path&) { nextStart(bound(1), Start::recover, 1); }};
}

}  // namespace hvl::test
