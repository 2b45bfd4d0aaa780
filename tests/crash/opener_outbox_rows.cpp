// The recovery of a publication that reached the server, cut off while it
// resumes sending. Every response is recorded in one outbox transaction, so
// the next start finds the record before or after the cut response and binds
// the outbox again, blocked; a second recovery then resends under the same
// request ids, and the server holds each new entry exactly once. The NAS
// stand-in serves from the parent's threads for the child and the next start.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/base/errors.h"
#include "app/publication/x10d_archived_publication.h"
#include "app/publication/x21b15_nas_download.h"
#include "tests/publication/receipted_scene.h"
#include "tests/support/crash_table.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

struct Scene {
  std::unique_ptr<ReceiptedScene> site;
  std::optional<X10BPersistentPublication> outbox;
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
  EXPECT_EQ(X10DArchivedPublication::archivedReceipts(*s.outbox).size(), receipts);
  try {
    runRecovery({});
  } catch (const Failure&) {
    // The receipt check after the resume is not what these rows judge.
  }
  EXPECT_TRUE(X10DArchivedPublication::archivedOperationsComplete(*s.outbox));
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

}  // namespace

HVL_CRASH_CASE(ResumedPublicationCutBeforeItsFirstResponseIsRecorded) {
  return resumeCut("x10d.progress.before-commit", 0);
}
HVL_CRASH_CASE(ResumedPublicationCutOnceItsFirstResponseIsRecorded) { return resumeCut("x10d.progress.committed", 1); }

}  // namespace hvl::test
