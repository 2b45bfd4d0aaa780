/*
 * Plants the leftovers of a failed update attempt in a temporary managed root and checks whether
 * ManagedEvidence::sweepAbandonedAttempt clears them, leaves them and answers false, or throws.
 * halfStaged and gaveUp lay down the files, a case may add or remove some, and then sweep runs
 * alone or retry runs it followed by retrieval and staging. The looping tests swap in a new root
 * and installer folder for each case, so no case sees the files of another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "app/platform/fs.h"
#include "tests/support/failures.h"
#include "tests/update/managed_root.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// A managed root after one attempt: what that attempt left decides whether a
// retry may clear it.
class AbandonedAttemptTest : public ::testing::Test {
 public:
  void SetUp() override { fs::create_directories(installer); }

  // Staging that stopped halfway, as a refused or interrupted attempt leaves it.
  void halfStaged() {
    // Retrieval runs for real here, while the three files after it are written by hand: a full
    // package, a stub manifest and a signature still under its pending name.
    ManagedEvidence::retrievePublisherEvidence(m.transition, m.owner, [] { return true; });
    writeFile(m.root / "package.zip", *m.release.package);
    writeFile(m.root / "manifest.json", "{}");
    writeFile(m.root / "manifest.sig.pending", "sig");
  }
  // A handoff that gave up: request and cancel of one token, `age` ago.
  void gaveUp(std::chrono::seconds age, const std::string& cancel = kToken) {
    writeFile(m.root / "process-handoff.request", kToken);
    writeFile(m.root / "process-handoff.ready", kToken);
    writeFile(m.root / "process-handoff.cancel", cancel);
    // Writing the file sets its time to now, so the age is applied afterwards. Just the request is
    // backdated: at 120 seconds the tests expect it cleared, at 10 seconds kept.
    fs::last_write_time(m.root / "process-handoff.request", fs::file_time_type::clock::now() - age);
    writeFile(installer / "HVL-ProductionUpdateHandoff-0.4.8+46.exe.pending", "torn copy");
    writeFile(installer / "HVL-ProductionUpdateHandoff-0.4.8+46.exe", "kept copy");
  }

  bool sweep() { return ManagedEvidence::sweepAbandonedAttempt(m.owner, installer); }
  // The whole retry: sweep, retrieval and staging.
  std::string retry() {
    // The sweep's answer is dropped, so the retry goes on to retrieval and staging even after a
    // false. An exception from one of the three steps ends it and comes back as text; "(passed)"
    // means none was thrown.
    return failureOf([&] {
      sweep();
      ManagedEvidence::retrievePublisherEvidence(m.transition, m.owner, [] { return true; });
      ManagedEvidence::stage(m.prepared, m.owner, [] { return true; });
    });
  }

  // Declared first because m and installer are initialised from its path, in declaration order.
  TempDir dir;
  ManagedRootFixture m{dir.path()};
  fs::path installer = dir.path() / "HVL" / "v0.4.8" / "Installer";
};

TEST_F(AbandonedAttemptTest, ARetryAfterARefusedOrInterruptedAttemptRuns) {
  struct Case {
    const char* label;
    std::function<void(AbandonedAttemptTest&)> leave;
  } cases[] = {
      {"staging stopped halfway", [](AbandonedAttemptTest& t) { t.halfStaged(); }},
      {"handoff cancelled a while ago",
       [](AbandonedAttemptTest& t) {
         t.halfStaged();
         t.gaveUp(std::chrono::seconds(120));
       }},
      {"publisher evidence cut off while written",
       [](AbandonedAttemptTest& t) {
         writeFile(t.m.root / "publisher-evidence" / "previous.inventory.json.pending", "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir fresh;
    // m and installer change together, since the sweep takes the owner from one and the folder
    // from the other. Both point into fresh, which ends with this pass of the loop.
    m = ManagedRootFixture(fresh.path());
    installer = fresh.path() / "HVL" / "v0.4.8" / "Installer";
    fs::create_directories(installer);
    c.leave(*this);
    EXPECT_EQ(retry(), "(passed)");
    EXPECT_EQ(readFile(m.root / "package.zip"), *m.release.package);
    EXPECT_FALSE(present(m.root / "process-handoff.request"));
    EXPECT_FALSE(present(m.root / "manifest.sig.pending"));
    EXPECT_FALSE(present(installer / "HVL-ProductionUpdateHandoff-0.4.8+46.exe.pending"));
    // A finished version-pinned copy is not the attempt's to remove.
    if (present(installer / "HVL-ProductionUpdateHandoff-0.4.8+46.exe")) {
      EXPECT_EQ(readFile(installer / "HVL-ProductionUpdateHandoff-0.4.8+46.exe"), "kept copy");
    }
  }
}

TEST_F(AbandonedAttemptTest, LeavesWhatTheOutsideSideOwnsOrAnAttemptStillRunning) {
  struct Case {
    const char* label;
    std::function<void(AbandonedAttemptTest&)> leave;
  } cases[] = {
      {"released", [](auto& t) { writeFile(t.m.root / "process-handoff.release", kToken); }},
      {"consumed", [](auto& t) { writeFile(t.m.root / "process-handoff.consumed", kToken); }},
      {"exit confirmation being written",
       [](auto& t) { writeFile(t.m.root / "process-handoff.exit-confirmed.pending", kToken); }},
      {"supervisor committed", [](auto& t) { writeFile(t.m.root / "MANAGED_COMMITTED", "x"); }},
      {"supervisor preparing", [](auto& t) { writeFile(t.m.root / "MANAGED_PREPARED.pending", "x"); }},
      {"request still fresh", [](auto& t) { t.gaveUp(std::chrono::seconds(10)); }},
      {"cancel of another handoff", [](auto& t) { t.gaveUp(std::chrono::seconds(120), kOther); }},
      {"request without a cancel",
       [](auto& t) {
         // At 120 seconds the request is old enough to clear, so the missing cancel is what has to
         // hold the sweep back.
         t.gaveUp(std::chrono::seconds(120));
         fs::remove(t.m.root / "process-handoff.cancel");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir fresh;
    m = ManagedRootFixture(fresh.path());
    installer = fresh.path() / "HVL" / "v0.4.8" / "Installer";
    fs::create_directories(installer);
    halfStaged();
    c.leave(*this);
    const auto before = m.tree();
    EXPECT_FALSE(sweep());
    EXPECT_EQ(m.tree(), before);
    // Shows that there was something to sweep, which two equal trees alone would not.
    EXPECT_TRUE(present(m.root / "package.zip"));
  }
}

TEST_F(AbandonedAttemptTest, ALinkInARecordsPlaceIsNotFollowedAndRefusesTheAttempt) {
  halfStaged();
  gaveUp(std::chrono::seconds(120));
  writeFile(dir.path() / "outside.txt", "not the installer's");
  // The name has to be free before a link can be created there. The rest is a cancelled handoff
  // old enough to clear, so the link alone causes the refusal.
  fs::remove(m.root / "process-handoff.ready");
  fs::create_symlink(dir.path() / "outside.txt", m.root / "process-handoff.ready");
  const auto before = m.tree();
  EXPECT_EQ(retry(), "Bad state: Abandoned installation evidence could not be cleared.");
  // Checked before anything went: the link, its target and the rest stay.
  EXPECT_EQ(m.tree(), before);
  EXPECT_EQ(fs::read_symlink(m.root / "process-handoff.ready"), dir.path() / "outside.txt");
  EXPECT_EQ(readFile(dir.path() / "outside.txt"), "not the installer's");

  // A redirected publisher-evidence folder is refused the same way.
  TempDir other;
  // A second root is needed because the first still holds its link, which would raise the same
  // message by itself.
  ManagedRootFixture redirected(other.path());
  writeFile(other.path() / "elsewhere" / "previous.inventory.json", "theirs");
  fs::create_directory_symlink(other.path() / "elsewhere", redirected.root / "publisher-evidence");
  // Calls the sweep directly, so the refusal is known to come from it and not from the retrieval
  // that follows in retry.
  EXPECT_EQ(failureOf([&] {
              ManagedEvidence::sweepAbandonedAttempt(redirected.owner, other.path() / "HVL" / "v0.4.8" / "Installer");
            }),
            "Bad state: Abandoned installation evidence could not be cleared.");
  EXPECT_EQ(readFile(other.path() / "elsewhere" / "previous.inventory.json"), "theirs");
}

}  // namespace
}  // namespace hvl::test
