/*
 * Drives the update coordinator through checks, downloads, discards and preparation, and asserts
 * on the state, message and package it ends with. The table tests answer its callbacks from a
 * Script and use the immediate executor, so a result can be read as soon as the call returns. The
 * progress test queues the owner's calls by hand to count what is waiting. The connected tests use
 * the fixture's service with work on threads, so they must pump a queue until the completion sets
 * their flag. Each download follows a check that put a release on offer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/platform/fs.h"
#include "app/update/application_update_coordinator.h"
#include "tests/support/temp_home.h"
#include "tests/update/update_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using State = ApplicationUpdateState;

// Builds a release that passes signature verification: the manifest is signed last, after the
// optional edit, so a release without a Windows package is refused for its contents and not for
// its signature. The 2000-byte body matches the file and the total that the scripted download
// reports.
VerifiedApplicationRelease signedRelease(const char* version, bool windows = true) {
  peers::UpdateRelease r;
  r.version = version;
  r.package = std::make_shared<std::string>(2000, 'p');
  std::string manifest = peers::UpdateService::manifestText(r);
  if (!windows) {
    Json value = parseJson(manifest);
    value["packages"] = {{"android", {{"path", "a.apk"}, {"size_bytes", 1}, {"sha256", std::string(64, 'b')}}}};
    manifest = jsonText(value);
  }
  ApplicationReleaseVerifier verifier(UpdateChannel::production, peers::UpdateService::publicKey());
  return verifier.verify(manifest, peers::UpdateService::sign(manifest));
}

// Scripted callbacks: what the service, the download and the clean-up answer.
struct Script {
  std::function<VerifiedApplicationRelease()> fetch = [] { return signedRelease("0.4.9+47"); };
  bool downloadFails = false;
  bool discardFails = false;
  bool cancelDuringFetch = false;
  bool loseSessionDuringDownload = false;
  int discards = 0;
};

class CoordinatorTableTest : public ::testing::Test {
 protected:
  // The callbacks hold the Script by reference and read its flags when they run. A test may
  // therefore change them after this call, between a check and a download, but the Script must
  // outlive every callback.
  std::shared_ptr<ApplicationUpdateCoordinator> make(Script& script) {
    ApplicationUpdateCoordinator::Callbacks callbacks;
    callbacks.fetchRelease = [this, &script] {
      if (script.cancelDuringFetch) coordinator->cancel();
      return script.fetch();
    };
    callbacks.downloadPackage = [this, &script](const VerifiedApplicationRelease& release, const auto&,
                                                const auto& progress) {
      progress(ApplicationDownloadProgress{1000, 2000});
      // The session goes away in mid-download but the package is still returned, so the
      // coordinator receives a finished file it may no longer keep and has to discard it.
      if (script.loseSessionDuringDownload) authorized = false;
      if (script.downloadFails) throw ApplicationDownloadFailure("Application package SHA-256 verification failed.");
      auto candidate = release.manifest.candidateFor(coordinator->installedVersion());
      writeFile(dir / "hvl-update-a" / "package.zip", std::string(2000, 'p'));
      return VerifiedApplicationPackage{release, *candidate, dir / "hvl-update-a" / "package.zip"};
    };
    callbacks.discardPackage = [&script](const VerifiedApplicationPackage& package) {
      ++script.discards;
      // Thrown before the removal, so the file is still there for a retry once the flag is
      // cleared.
      if (script.discardFails) throw StateError("Redirected update package rejected.");
      fs::remove(package.file);
    };
    coordinator = std::make_shared<ApplicationUpdateCoordinator>(
        ApplicationVersion::parse("0.4.8+46"), UpdateChannel::production, callbacks,
        [this] { return authorized.load(); }, UpdateExecutor::immediate());
    coordinator->addListener([this] { ++notifications; });
    return coordinator;
  }

  TempDir dir;
  std::atomic<bool> authorized{true};
  std::shared_ptr<ApplicationUpdateCoordinator> coordinator;
  int notifications = 0;
};

// One row per road through check and download: the state and message the
// panel then shows, and what the coordinator keeps.
TEST_F(CoordinatorTableTest, ChecksAndDownloadsEndInTheirStates) {
  // A null message means the coordinator must have none, or an empty one. The row with 0.4.7+99
  // shows that the part before the plus decides first: 99 is above the installed 46, yet 0.4.7 is
  // below 0.4.8, so nothing is offered.
  struct Row {
    const char* label;
    std::function<void(Script&, std::atomic<bool>&)> arrange;
    bool download;
    State state;
    const char* message;
    bool releaseKept;
    bool packageKept;
  } rows[] = {
      {"no session", [](Script&, auto& a) { a = false; }, false, State::unavailable,
       "An authorized online session is required.", false, false},
      {"newer release", [](Script&, auto&) {}, false, State::updateAvailable, nullptr, true, false},
      {"same version", [](Script& s, auto&) { s.fetch = [] { return signedRelease("0.4.8+46"); }; }, false,
       State::upToDate, nullptr, false, false},
      {"older version", [](Script& s, auto&) { s.fetch = [] { return signedRelease("0.4.7+99"); }; }, false,
       State::upToDate, nullptr, false, false},
      {"no windows package", [](Script& s, auto&) { s.fetch = [] { return signedRelease("0.4.9+47", false); }; }, false,
       State::unavailable, "This release is unavailable for your platform.", false, false},
      {"fetch fails",
       [](Script& s, auto&) { s.fetch = []() -> VerifiedApplicationRelease { throw StateError("unreachable"); }; },
       false, State::failed, "Unable to verify application update information.", false, false},
      {"cancel during check", [](Script& s, auto&) { s.cancelDuringFetch = true; }, false, State::cancelled, nullptr,
       false, false},
      {"downloaded", [](Script&, auto&) {}, true, State::downloaded, nullptr, true, true},
      {"download fails", [](Script& s, auto&) { s.downloadFails = true; }, true, State::failed,
       "Application download could not be verified.", true, false},
      {"session lost in download", [](Script& s, auto&) { s.loseSessionDuringDownload = true; }, true,
       State::unavailable, "Online authorization expired.", true, false},
  };
  for (const Row& row : rows) {
    Script script;
    // An earlier row may have ended the session, and the flag belongs to the fixture, so it is set
    // again before each row. The coordinator needs no reset because make replaces it.
    authorized = true;
    make(script);
    row.arrange(script, authorized);
    coordinator->checkForUpdates();
    if (row.download) coordinator->downloadUpdate();
    EXPECT_EQ(coordinator->state(), row.state) << row.label;
    EXPECT_EQ(coordinator->message().value_or(""), row.message ? row.message : "") << row.label;
    EXPECT_EQ(coordinator->release().has_value(), row.releaseKept) << row.label;
    EXPECT_EQ(coordinator->downloadedPackage() != nullptr, row.packageKept) << row.label;
    EXPECT_FALSE(coordinator->pendingPackage()) << row.label;
    EXPECT_FALSE(coordinator->busy()) << row.label;
  }
}

TEST_F(CoordinatorTableTest, AFailedDownloadCanBeRetriedWhileTheReleaseIsOnOffer) {
  Script script;
  make(script);
  script.downloadFails = true;
  coordinator->checkForUpdates();
  coordinator->downloadUpdate();
  ASSERT_EQ(coordinator->state(), State::failed);
  EXPECT_TRUE(coordinator->canDownload());
  script.downloadFails = false;
  coordinator->downloadUpdate();
  EXPECT_EQ(coordinator->state(), State::downloaded);
  // A held package refuses a new check until it is discarded.
  coordinator->checkForUpdates();
  // The script still offers 0.4.9+47, so a check that was let through would have ended in
  // updateAvailable.
  EXPECT_EQ(coordinator->state(), State::downloaded);
  EXPECT_TRUE(coordinator->canDiscard());
  coordinator->discardDownloadedPackage();
  EXPECT_EQ(coordinator->state(), State::idle);
  // Discarding drops the release together with the package, so the next download needs a new
  // check.
  EXPECT_FALSE(coordinator->release());
  EXPECT_FALSE(fs::exists(dir / "hvl-update-a" / "package.zip"));
}

// The coordinator must not forget a package whose removal failed, or nothing would be left to
// retry with.
TEST_F(CoordinatorTableTest, AFailedDiscardKeepsThePackageDiscardable) {
  Script script;
  make(script);
  coordinator->checkForUpdates();
  coordinator->downloadUpdate();
  script.discardFails = true;
  coordinator->discardDownloadedPackage();
  EXPECT_EQ(coordinator->state(), State::failed);
  EXPECT_EQ(coordinator->message().value_or(""), "Unable to discard the update package. Retry cleanup.");
  EXPECT_TRUE(coordinator->downloadedPackage());
  EXPECT_TRUE(coordinator->canDiscard());
  script.discardFails = false;
  coordinator->discardDownloadedPackage();
  EXPECT_EQ(coordinator->state(), State::idle);
}

// Two faults in one download: the session ends, so the package may not be kept, and the clean-up
// then fails, so it cannot be dropped either. It is held as pending, and the state is failed where
// a successful removal would give unavailable.
TEST_F(CoordinatorTableTest, APackageThatCannotBeRemovedAfterALostSessionStaysPending) {
  Script script;
  make(script);
  coordinator->checkForUpdates();
  script.loseSessionDuringDownload = true;
  script.discardFails = true;
  coordinator->downloadUpdate();
  EXPECT_EQ(coordinator->state(), State::failed);
  EXPECT_EQ(coordinator->message().value_or(""), "Update package cleanup requires retry.");
  EXPECT_TRUE(coordinator->pendingPackage());
  EXPECT_TRUE(coordinator->canDiscard());
}

// Disposes the coordinator from inside the fetch, when the checking state has been published and
// the result is still to come. The returned release must then change nothing, so the state stays
// at checking.
TEST_F(CoordinatorTableTest, DisposePublishesNothingMore) {
  Script script;
  make(script);
  script.fetch = [this] {
    coordinator->dispose();
    return signedRelease("0.4.9+47");
  };
  const int before = notifications;
  coordinator->checkForUpdates();
  EXPECT_EQ(coordinator->state(), State::checking);
  EXPECT_EQ(notifications, before + 1);  // the checking state only
  EXPECT_FALSE(coordinator->busy());
}

// make sets no preparer in the callbacks. The two entry points refuse in different ways:
// preparation hands its error to the completion, while fetching the evidence throws.
TEST_F(CoordinatorTableTest, PreparationIsUnavailableWithoutAPreparer) {
  Script script;
  make(script);
  coordinator->checkForUpdates();
  coordinator->downloadUpdate();
  EXPECT_FALSE(coordinator->canPrepareWindowsInstallation());
  std::string failure;
  // Each outcome leaves a different text: empty if the completion never ran, (passed) if it came
  // without an error, otherwise the failure.
  coordinator->prepareWindowsInstallation(
      [&](auto, std::exception_ptr error) { failure = error ? describeFailure(error) : "(passed)"; });
  EXPECT_EQ(failure, "Bad state: Windows installer preparation unavailable.");
  EXPECT_THROW(
      {
        try {
          coordinator->fetchWindowsTransitionEvidence();
        } catch (const StateError& e) {
          EXPECT_STREQ(e.what(), "Verified Windows transition is unavailable.");
          throw;
        }
      },
      StateError);
}

// The stream reports every chunk; the owner's thread gets one report at a
// time, and it carries the latest figures, however many came in meanwhile.
TEST(CoordinatorProgress, TheOwnerReceivesOneReportAtATimeWithTheLatestFigures) {
  TempDir dir;
  std::deque<std::function<void()>> owner;
  // Work runs at once on the calling thread, while its completion and the posted calls wait in the
  // queue. This fixes the order: whatever the work posts is queued ahead of its completion.
  UpdateExecutor executor{[&owner](std::function<void()> work, std::function<void(std::exception_ptr)> done) {
                            std::exception_ptr error;
                            try {
                              work();
                            } catch (...) {
                              error = std::current_exception();
                            }
                            owner.push_back([done, error] { done(error); });
                          },
                          [&owner](std::function<void()> call) { owner.push_back(std::move(call)); }};
  std::shared_ptr<ApplicationUpdateCoordinator> coordinator;
  ApplicationUpdateCoordinator::Callbacks callbacks;
  callbacks.fetchRelease = [] { return signedRelease("0.4.9+47"); };
  callbacks.downloadPackage = [&](const VerifiedApplicationRelease& release, const auto&, const auto& progress) {
    // Steps of 4 up to 2000 make 500 reports, all sent before the owner's queue is drained.
    for (int64_t received = 4; received <= 2000; received += 4) progress(ApplicationDownloadProgress{received, 2000});
    writeFile(dir / "hvl-update-a" / "package.zip", std::string(2000, 'p'));
    return VerifiedApplicationPackage{release, *release.manifest.candidateFor(coordinator->installedVersion()),
                                      dir / "hvl-update-a" / "package.zip"};
  };
  coordinator = std::make_shared<ApplicationUpdateCoordinator>(
      ApplicationVersion::parse("0.4.8+46"), UpdateChannel::production, callbacks, [] { return true; }, executor);
  auto drain = [&owner] {
    while (!owner.empty()) {
      // Taken off the queue before it runs, since a call may add further ones to the same deque.
      auto call = std::move(owner.front());
      owner.pop_front();
      call();
    }
  };
  coordinator->checkForUpdates();
  drain();
  ASSERT_EQ(coordinator->state(), State::updateAvailable);
  std::vector<int64_t> seen;
  coordinator->addListener([&] {
    if (coordinator->progress() && (seen.empty() || seen.back() != coordinator->progress()->receivedBytes))
      seen.push_back(coordinator->progress()->receivedBytes);
  });
  coordinator->downloadUpdate();
  // The whole stream ran before the owner's turn: one report waits, not 500.
  EXPECT_EQ(owner.size(), 2u);
  drain();
  EXPECT_EQ(coordinator->state(), State::downloaded);
  // The waiting report reads the figures when it runs and not when it was posted, so it carries
  // 2000 and not 4.
  EXPECT_EQ(seen, std::vector<int64_t>{2000});
}

// Work on a worker thread, completions queued for the test thread, which
// plays the UI thread.
class QueueExecutor {
 public:
  // Joins before the members go, because a running worker still uses the mutex and the queue.
  // Calls left in the queue are dropped without running.
  ~QueueExecutor() {
    for (auto& t : _threads) t.join();
  }
  UpdateExecutor executor() {
    // Starting work adds to the thread list without a lock, so it has to be done on the test
    // thread. An exception is caught on the worker, where it would otherwise end the process.
    return {[this](std::function<void()> work, std::function<void(std::exception_ptr)> done) {
              _threads.emplace_back([this, work, done] {
                std::exception_ptr error;
                try {
                  work();
                } catch (...) {
                  error = std::current_exception();
                }
                post([done, error] { done(error); });
              });
            },
            [this](std::function<void()> call) { post(std::move(call)); }};
  }
  void post(std::function<void()> call) {
    std::lock_guard lock(_mutex);
    _calls.push_back(std::move(call));
    _wake.notify_all();
  }
  // Runs queued calls until `done` holds (or 30 s pass).
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before each call, so the loop can return with later calls still
    // queued. One deadline covers the whole run, and false comes back only when it has passed with
    // an empty queue.
    while (!done()) {
      std::function<void()> call;
      {
        std::unique_lock lock(_mutex);
        if (!_wake.wait_until(lock, deadline, [this] { return !_calls.empty(); })) return false;
        call = std::move(_calls.front());
        _calls.pop_front();
      }
      // Runs with the lock released: the call may post again, and the mutex is not recursive.
      call();
    }
    return true;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _calls;
  std::vector<std::thread> _threads;
};

class ConnectedCoordinatorTest : public UpdateStandinTest {
 protected:
  std::shared_ptr<ApplicationUpdateCoordinator> connect() {
    return ApplicationUpdateCoordinator::connected(
        installed, UpdateChannel::production, staging, [this] { return authorized.load(); }, transport(), verifier,
        queue.executor());
  }
  TempDir dir;
  fs::path staging = dir / "application-updates";
  // Declared last and so destroyed first: its workers are joined while the staging path and the
  // temporary directory still exist.
  QueueExecutor queue;
};

TEST_F(ConnectedCoordinatorTest, ChecksAndDownloadsFromTheService) {
  fs::create_directories(staging);
  updates->publish(release(3 * 1048576));
  auto coordinator = connect();
  // A plain bool is enough, as the completion runs on this thread inside runUntil.
  bool done = false;
  coordinator->checkForUpdates([&] { done = true; });
  ASSERT_TRUE(queue.runUntil([&] { return done; }));
  ASSERT_EQ(coordinator->state(), State::updateAvailable);
  std::vector<int64_t> seen;
  coordinator->addListener([&] {
    if (coordinator->progress()) seen.push_back(coordinator->progress()->receivedBytes);
  });
  // Cleared first, or runUntil would return at once on the flag left by the check.
  done = false;
  coordinator->downloadUpdate([&] { done = true; });
  ASSERT_TRUE(queue.runUntil([&] { return done; }));
  ASSERT_EQ(coordinator->state(), State::downloaded);
  EXPECT_EQ(readFile(coordinator->downloadedPackage()->file), *release(3 * 1048576).package);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 3 * 1048576);
}

TEST_F(ConnectedCoordinatorTest, CancelStopsTheDownloadAndKeepsTheReleaseOnOffer) {
  fs::create_directories(staging);
  updates->publish(release(8 * 1048576));
  auto coordinator = connect();
  bool done = false;
  coordinator->checkForUpdates([&] { done = true; });
  ASSERT_TRUE(queue.runUntil([&] { return done; }));
  // Cancel at the first progress the UI sees.
  coordinator->addListener([&] {
    // Waits for bytes to have arrived, so the cancel comes after the body has begun, and asks only
    // while no request stands, since this listener is called repeatedly.
    if (coordinator->progress() && coordinator->progress()->receivedBytes > 0 && !coordinator->cancelRequested())
      coordinator->cancel();
  });
  done = false;
  coordinator->downloadUpdate([&] { done = true; });
  ASSERT_TRUE(queue.runUntil([&] { return done; }));
  EXPECT_EQ(coordinator->state(), State::cancelled);
  EXPECT_TRUE(coordinator->release());
  EXPECT_TRUE(coordinator->canDownload());
  EXPECT_TRUE(platform::listNames(staging).empty());
}

TEST_F(ConnectedCoordinatorTest, ANewDownloadSweepsTheFoldersOfEarlierRuns) {
  fs::create_directories(staging);
  writeFile(staging / "hvl-update-crashed" / "package.partial", "torn");
  writeFile(staging / "hvl-update-done" / "package.zip", "old");
  writeFile(staging / "unrelated" / "package.zip", "kept");
  writeFile(dir / "elsewhere" / "package.zip", "kept");
  // The link's name has the prefix of a download folder, but the sweep must neither remove it nor
  // follow it to the file outside staging.
  fs::create_directory_symlink(dir / "elsewhere", staging / "hvl-update-link");
  updates->publish(release());
  auto coordinator = connect();
  bool done = false;
  coordinator->checkForUpdates([&] { done = true; });
  ASSERT_TRUE(queue.runUntil([&] { return done; }));
  done = false;
  coordinator->downloadUpdate([&] { done = true; });
  ASSERT_TRUE(queue.runUntil([&] { return done; }));
  ASSERT_EQ(coordinator->state(), State::downloaded);
  const fs::path held = coordinator->downloadedPackage()->file.parent_path();
  // The new folder's name is not known beforehand, so its place among the others is found by
  // sorting.
  std::vector<std::string> expected{held.filename().string(), "hvl-update-link", "unrelated"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(platform::listNames(staging), expected);
  EXPECT_EQ(readFile(dir / "elsewhere" / "package.zip"), "kept");

  // A later sweep spares the package the coordinator holds.
  ApplicationUpdateCleanup(staging).sweepLeftovers({coordinator->downloadedPackage()->file});
  EXPECT_NO_THROW(coordinator->downloadedPackage()->verifyPersistedFile());
}

}  // namespace
}  // namespace hvl::test
