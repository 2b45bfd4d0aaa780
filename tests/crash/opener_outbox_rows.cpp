// The recovery of a publication that reached the server, cut off while it
// resumes sending. Every response is recorded in one outbox transaction, so
// the next start finds the record before or after the cut response and binds
// the outbox again, blocked; a second recovery then resends under the same
// request ids, and the server holds each new entry exactly once.
//
// Cut once the publication's swap committed, the next start finds the outbox
// beside the transaction root it bound: it completes the activation, checks
// the baseline, finalizes the outbox and only then archives the root, so it
// opens unblocked at the server's cursor. A cut between that finalization and
// the archive leaves a finalized outbox and a completed root, which the next
// start archives as any other. The NAS stand-in serves from the parent's
// threads for the child and the next start.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app/base/errors.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"
#include "app/publication/archived_publication.h"
#include "app/publication/nas_library.h"
#include "tests/publication/receipted_scene.h"
#include "tests/support/crash_table.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

struct Scene {
  std::unique_ptr<ReceiptedScene> site;
  std::optional<OutboxStore> outbox;
  std::vector<std::string> entries;
};
Scene& scene() {
  static Scene s;
  return s;
}

// Two new entries, bound and not yet sent, and the library started over them.
void prepareBound(const fs::path&) {
  Scene& s = scene();
  s.site = std::make_unique<ReceiptedScene>();
  s.entries = {s.site->localEntry("Salvia nemorosa", "Woodland sage").id,
               s.site->localEntry("Achillea millefolium", "Yarrow").id};
  s.outbox = s.site->makeOutbox();
  s.site->restart();
}

void runRecovery(const fs::path&) {
  auto reader = scene().site->client();
  scene().site->nas().recoverReceiptedPublication([](const std::string&) {}, *reader, [] { return true; });
}

// The next start, then a second recovery: `receipts` responses were kept.
void nextStart(size_t receipts) {
  Scene& s = scene();
  struct Reset {
    ~Reset() {
      scene().site.reset();
      scene().outbox.reset();
    }
  } reset;
  ReceiptedScene& site = *s.site;
  site.restart();
  EXPECT_TRUE(site.nas().blocked);
  ASSERT_TRUE(site.nas().receiptedPublication);
  EXPECT_EQ(site.nas().receiptedPublication->folder(), s.outbox->folder());
  EXPECT_FALSE(site.nas().receiptedIdentityFailure);
  EXPECT_TRUE(site.nas().receiptedAwaitsReceipts);
  EXPECT_EQ(ArchivedPublication::archivedReceipts(*s.outbox).size(), receipts);
  runRecovery({});
  EXPECT_FALSE(s.outbox->hasPending());
  EXPECT_FALSE(site.nas().blocked);
  EXPECT_EQ(site.nas().cursor, site.standin.state->latestSeq());
  for (const std::string& id : s.entries) {
    const auto stored = site.standin.state->entry(id);
    ASSERT_TRUE(stored) << id;
    EXPECT_EQ(stored->revision, 1) << id << " applied twice";
  }
  site.stop();
}

CrashCase resumeCut(const std::string& point, size_t receipts) {
  return CrashCase{point, 1, prepareBound, runRecovery, [receipts](const fs::path&) { nextStart(receipts); }};
}

// The recovery run in a process of its own that ends at `point`, as the
// earlier run a row's step finds.
void recoveryCutAt(const std::string& point) {
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::setFaultHandler([&](std::string_view name) {
      if (name == point) _exit(0);
    });
    try {
      runRecovery({});
    } catch (...) {
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the recovery never reached " << point;
}

fs::path transactionRoot() { return scene().site->workspace() / "StepR19_X17D_TVN_X12_X21B11_persistent"; }

// The recovery cut once its swap committed: the bound outbox beside its root.
void prepareSwapped(const fs::path& dir) {
  prepareBound(dir);
  recoveryCutAt("activation.swapped");
  ASSERT_FALSE(platform::isAbsent(transactionRoot()));
  ASSERT_TRUE(scene().outbox->hasPending());
  scene().site->stop();
}

void runOpener(const fs::path&) { scene().site->lib->nas = NasLibrary::openPersistent(); }

// The next start opens the published generation, unblocked, the outbox
// finalized and the root archived.
void opensPublished() {
  struct Reset {
    ~Reset() {
      scene().site.reset();
      scene().outbox.reset();
    }
  } reset;
  Scene& s = scene();
  ReceiptedScene& site = *s.site;
  site.stop();
  site.lib->nas = NasLibrary::openPersistent();
  EXPECT_FALSE(site.nas().blocked);
  EXPECT_FALSE(site.nas().receiptedPublication);
  EXPECT_FALSE(s.outbox->hasPending());
  EXPECT_EQ(site.nas().cursor, site.standin.state->latestSeq());
  EXPECT_EQ(s.outbox->clientCursor(), site.nas().cursor);
  EXPECT_TRUE(platform::isAbsent(transactionRoot()));
  for (const std::string& id : s.entries) EXPECT_TRUE(site.store().byId(id)) << id;
  Plant more = site.localEntry("Cornus florida", "Dogwood");
  EXPECT_TRUE(site.store().byId(more.id));
  site.stop();
}

// The recovery cut before its swap committed: the bound outbox beside a root
// whose swap rolls back.
void prepareHalfSwapped(const fs::path& dir) {
  prepareBound(dir);
  recoveryCutAt("swap.candidate_moved");
  ASSERT_FALSE(platform::isAbsent(transactionRoot()));
  scene().site->stop();
}

// The next start opens the old generation blocked for the same outbox, and
// its recovery binds the activation anew and finishes.
void opensBlockedThenRecovers() {
  Scene& s = scene();
  ReceiptedScene& site = *s.site;
  site.stop();
  site.lib->nas = NasLibrary::openPersistent();
  EXPECT_TRUE(platform::isAbsent(transactionRoot()));
  EXPECT_TRUE(site.nas().blocked);
  ASSERT_TRUE(site.nas().receiptedPublication);
  EXPECT_FALSE(site.nas().receiptedIdentityFailure);
  EXPECT_FALSE(site.nas().receiptedAwaitsReceipts);
  runRecovery({});
  opensPublished();
}

}  // namespace

HVL_CRASH_CASE(StartOverAPublicationWhoseSwapNeverCommitted) {
  return CrashCase{"opener.transaction_archived", 1, prepareHalfSwapped, runOpener,
                   [](const fs::path&) { opensBlockedThenRecovers(); }};
}
HVL_CRASH_CASE(StartCutInsideTheOutboxFinalizationOfASwappedPublication) {
  // The finalization rolls back: the next start meets the same outbox and
  // root, the evidence already completed, and takes the same road.
  return CrashCase{"finalization.finalize.before-commit", 1, prepareSwapped, runOpener,
                   [](const fs::path&) { opensPublished(); }};
}
HVL_CRASH_CASE(StartCutBetweenFinalizingTheOutboxAndArchivingTheRoot) {
  return CrashCase{"opener.outbox_finalized", 1, prepareSwapped, runOpener, [](const fs::path&) { opensPublished(); }};
}
HVL_CRASH_CASE(ResumedPublicationCutBeforeItsFirstResponseIsRecorded) {
  return resumeCut("archive.progress.before-commit", 0);
}
HVL_CRASH_CASE(ResumedPublicationCutOnceItsFirstResponseIsRecorded) {
  return resumeCut("archive.progress.committed", 1);
}

}  // namespace hvl::test
