#include "app/update/configured_handoff.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/base/errors.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/platform/process_identity.h"
#include "edition_constants.h"
#include "tests/support/eventually.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"
#include "tests/update/managed_root.h"

extern char** environ;

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

const fs::path kBin = HVL_TEST_BIN_DIR;

pid_t spawn(const fs::path& program, const std::string& argument) {
  std::string a0 = program.string(), a1 = argument;
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

void end(pid_t pid) {
  // Zero stands for no process here. It must not reach kill, where 0 addresses the caller's whole
  // process group and -1 nearly every process.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled. That holds for a dead
// process not yet reaped too; a readable start time is required as well.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && platform::processStartTime(uint64_t(pid)).has_value(); }

void copyExecutable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms::owner_all);
}

// A managed root whose application is a running copy of a small program
// started from current/halvenor, with the handoff and supervisor
// stand-ins as the signed runtime's helpers.
struct HandoffFixture {
  // The order matters: the programs are copied before their identities are taken, and the log
  // variable is set before any process starts.
  HandoffFixture() : managed(dir.path()) {
    installer = dir.path() / "HVL" / "v0.4.8" / "Installer";
    fs::create_directories(installer);
    application = managed.root / "current" / "halvenor";
    // The system's sleep plays the application; its argument 60 ends it after a minute even if a
    // test leaves it behind.
    copyExecutable("/usr/bin/sleep", application);
    const fs::path updater = managed.root / "current" / "updater";
    copyExecutable(kBin / "hvl-update-handoff", updater / ConfiguredHandoff::kHandoffSource);
    copyExecutable(kBin / "hvl-update-supervisor", updater / ConfiguredHandoff::kSupervisorSource);
    setup.approvedRoot = managed.root;
    setup.installer = installer;
    setup.runningExecutable = application;
    // Size and hash come from the copies just made, so a later edit to a source file makes it
    // differ from its trusted identity.
    setup.handoffHelper = identityOf(updater / ConfiguredHandoff::kHandoffSource);
    setup.supervisorHelper = identityOf(updater / ConfiguredHandoff::kSupervisorSource);
    log = dir.path() / "standin.log";
    ::setenv("HVL_HANDOFF_STANDIN_LOG", log.c_str(), 1);
    ::unsetenv("HVL_HANDOFF_STANDIN_MODE");
    ::unsetenv("HVL_HANDOFF_STANDIN_SUPERVISOR");
    app = spawn(application, "60");
    setup.processId = uint64_t(app);
  }
  ~HandoffFixture() {
    // Helper pids are known only from the log, so they are read here, before the members are
    // destroyed, the directory holding the log among them.
    for (pid_t pid : standins()) end(pid);
    end(app);
    ::unsetenv("HVL_HANDOFF_STANDIN_LOG");
    ::unsetenv("HVL_HANDOFF_STANDIN_MODE");
    ::unsetenv("HVL_HANDOFF_STANDIN_SUPERVISOR");
  }

  static HelperIdentity identityOf(const fs::path& file) {
    return HelperIdentity{*platform::regularFileSize(file), sha256File(file)};
  }

  std::string logText() const { return present(log) ? readFile(log) : std::string(); }
  // The line end is part of the match, so a last line still being written does not count.
  bool logged(const std::string& line) const { return logText().find(line + "\n") != std::string::npos; }
  std::vector<pid_t> standins() const {
    std::vector<pid_t> pids;
    std::istringstream lines(logText());
    std::string line;
    while (std::getline(lines, line))
      if (line.starts_with("pid ")) pids.push_back(pid_t(std::stol(line.substr(4))));
    return pids;
  }
  std::string record(const std::string& name) const {
    const fs::path file = managed.root / ("process-handoff." + name);
    // The marker keeps a missing record apart from one that exists but is empty.
    return present(file) ? readFile(file) : std::string("<absent>");
  }
  // Each call builds a new handoff from the present setup, so changes go in before the call and a
  // second update gets its own object.
  ConfiguredHandoff handoff() const { return ConfiguredHandoff(managed.root, setup); }

  // dir has to stay ahead of managed: members are built in this order, and managed is given its
  // path.
  TempDir dir;
  ManagedRootFixture managed;
  fs::path installer, application, log;
  HandoffSetup setup;
  pid_t app = 0;
};

const auto yes = [] { return true; };

TEST(ConfiguredHandoff, HandsOverToTheHelperWhichSeesTheReleaseAndTheExit) {
  HandoffFixture f;
  ::setenv("HVL_HANDOFF_STANDIN_SUPERVISOR", "1", 1);
  ConfiguredHandoff handoff = f.handoff();
  handoff.prepare(yes);
  const std::string token = *handoff.token();
  EXPECT_EQ(f.record("request"), token);
  EXPECT_EQ(f.record("ready"), token);
  EXPECT_TRUE(f.logged("cwd " + f.managed.root.string()));
  // The start time goes with the pid because a pid can be reused; together they name one process.
  EXPECT_TRUE(f.logged("arguments " + f.managed.root.string() + " " + token + " " + std::to_string(f.app) + " " +
                       std::to_string(*platform::processStartTime(uint64_t(f.app))) + " 60"));
  EXPECT_TRUE(f.logged("application identity matches"));
  EXPECT_EQ(readFile(f.installer / ConfiguredHandoff::kSupervisorCopy),
            readFile(f.managed.root / "current" / "updater" / ConfiguredHandoff::kSupervisorSource));

  handoff.release(yes, yes);
  EXPECT_TRUE(handoff.released());
  EXPECT_EQ(f.record("release"), token);
  EXPECT_TRUE(eventually([&] { return f.logged("released"); }));
  // Release comes while the application still runs; the helper has to wait for the exit, which the
  // kill below brings about.
  EXPECT_FALSE(f.logged("application exited"));
  // Once released, a handoff cannot be taken back: cancel returns and writes no record.
  handoff.cancel();
  EXPECT_EQ(f.record("cancel"), "<absent>");

  ::kill(f.app, SIGTERM);
  ::waitpid(f.app, nullptr, 0);
  // The process has been reaped and its pid may be reused, so the destructor must not kill it.
  f.app = 0;
  // Clearing happens in another process, so it is awaited. The second prepare below depends on it,
  // since leftover records make prepare refuse.
  EXPECT_TRUE(eventually([&] { return f.logged("supervisor cleared the records"); })) << f.logText();
  EXPECT_TRUE(f.logged("published process-handoff.exit-confirmed"));

  // The cleared root takes a second update, reusing the pinned copies.
  f.app = spawn(f.application, "60");
  f.setup.processId = uint64_t(f.app);
  ConfiguredHandoff second = f.handoff();
  second.prepare(yes);
  EXPECT_NE(*second.token(), token);
  EXPECT_EQ(f.record("ready"), *second.token());
}

struct ReadinessFault {
  const char* mode;
  bool fakeClock;
  const char* failure;
  // True where the helper is expected to stay alive instead of logging that it was cancelled.
  bool helperKeepsRunning;
};

class ReadinessFaults : public ::testing::TestWithParam<ReadinessFault> {};

TEST_P(ReadinessFaults, RefuseAndLeaveACancelHoldingTheToken) {
  const ReadinessFault& c = GetParam();
  HandoffFixture f;
  ::setenv("HVL_HANDOFF_STANDIN_MODE", c.mode, 1);
  if (c.fakeClock) {
    // A second passes per look: the window closes after ten looks.
    auto now = std::make_shared<int64_t>(0);
    f.setup.monotonicMicros = [now] { return *now += 1'000'000; };
  }
  ConfiguredHandoff handoff = f.handoff();
  EXPECT_EQ(failureOf([&] { handoff.prepare(yes); }), c.failure);
  ASSERT_TRUE(handoff.token().has_value());
  EXPECT_EQ(f.record("cancel"), *handoff.token());
  EXPECT_EQ(f.record("release"), "<absent>");
  EXPECT_TRUE(eventually([&] { return f.logged("cancelled") || c.helperKeepsRunning; }));
  if (c.helperKeepsRunning) {
    // The fake clock runs out without real time passing, so the helper may not have logged its pid
    // yet.
    ASSERT_TRUE(eventually([&] { return !f.standins().empty(); }));
    EXPECT_TRUE(alive(f.standins().front()));
  }
  // Whatever the refusal, a given-up handoff never releases.
  EXPECT_NE(failureOf([&] { handoff.release(yes, yes); }), "(passed)");
  EXPECT_EQ(f.record("release"), "<absent>");
}

void PrintTo(const ReadinessFault& c, std::ostream* out) { *out << c.mode; }

INSTANTIATE_TEST_SUITE_P(
    Table, ReadinessFaults,
    ::testing::Values(ReadinessFault{"wrong-token", false, "Bad state: Process handoff token differs.", false},
                      ReadinessFault{"line-end", false, "Bad state: Process handoff token differs.", false},
                      ReadinessFault{"never-ready", true, "Bad state: Updater readiness timed out.", true},
                      ReadinessFault{"late", true, "Bad state: Updater readiness timed out.", false}),
    [](const auto& info) {
      // Test names may not hold a hyphen, so wrong-token becomes wrongtoken.
      std::string name = info.param.mode;
      std::erase(name, '-');
      return name;
    });

TEST(ConfiguredHandoff, ACancelFromTheHelperBlocksTheReleaseAndIsAccepted) {
  HandoffFixture f;
  ::setenv("HVL_HANDOFF_STANDIN_MODE", "cancel-after-ready", 1);
  ConfiguredHandoff handoff = f.handoff();
  handoff.prepare(yes);
  // The helper writes its cancel after readiness, on its own time, so a release tried without this
  // wait could still succeed.
  ASSERT_TRUE(eventually([&] { return f.record("cancel") == *handoff.token(); }));
  EXPECT_EQ(failureOf([&] { handoff.release(yes, yes); }), "Bad state: Installation was cancelled.");
  // The helper's cancel holds the token: accepted, nothing written.
  EXPECT_NO_THROW(handoff.cancel());
  EXPECT_EQ(f.record("cancel"), *handoff.token());
  EXPECT_EQ(f.record("release"), "<absent>");
}

TEST(ConfiguredHandoff, ReleaseWaitsForTheClosedLibraryAndTheAuthorization) {
  HandoffFixture f;
  ConfiguredHandoff handoff = f.handoff();
  EXPECT_EQ(failureOf([&] { handoff.release(yes, yes); }), "Bad state: Installation release unavailable.");
  // This refusal leaves the handoff usable, as the prepare that follows succeeds.
  EXPECT_EQ(failureOf([&] { handoff.prepare([] { return false; }); }), "Bad state: Process handoff unavailable.");
  handoff.prepare(yes);
  EXPECT_EQ(failureOf([&] { handoff.release([] { return false; }, yes); }),
            "Bad state: Installation release unavailable.");
  // A prepared handoff cannot be prepared again, even though its release was just refused.
  EXPECT_EQ(failureOf([&] { handoff.prepare(yes); }), "Bad state: Process handoff unavailable.");
  EXPECT_EQ(f.record("release"), "<absent>");
  handoff.cancel();
  EXPECT_EQ(f.record("cancel"), *handoff.token());
  EXPECT_TRUE(eventually([&] { return f.logged("cancelled"); }));
}

TEST(ConfiguredHandoff, RecordsOfAnEarlierHandoffStopBeforeAnythingIsCopiedOrStarted) {
  // Finished and pending names are both covered: either shows that an earlier handoff was not
  // cleaned up.
  for (const char* name : {"process-handoff.consumed", "process-handoff.exit-confirmed.pending",
                           "process-handoff.request", "process-handoff.cancel.pending"}) {
    SCOPED_TRACE(name);
    HandoffFixture f;
    writeFile(f.managed.root / name, std::string(32, 'a'));
    ConfiguredHandoff handoff = f.handoff();
    EXPECT_EQ(failureOf([&] { handoff.prepare(yes); }), "Bad state: Existing installation handoff requires recovery.");
    EXPECT_TRUE(platform::listNames(f.installer).empty());
    EXPECT_FALSE(handoff.token().has_value());
    EXPECT_EQ(f.logText(), "");
  }
}

TEST(ConfiguredHandoff, VersionPinnedCopiesAreReusedOnlyWithTheirIdentity) {
  HandoffFixture f;
  const fs::path pinned = f.installer / ConfiguredHandoff::kHandoffCopy;
  copyExecutable(f.managed.root / "current" / "updater" / ConfiguredHandoff::kHandoffSource, pinned);
  // An unchanged inode rules out a replaced file, and an unchanged modification time a rewrite in
  // place.
  struct stat before {};
  ::stat(pinned.c_str(), &before);
  f.handoff()._verifyHelper();
  struct stat after {};
  ::stat(pinned.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Same length, one byte changed: refused and left as found.
  std::string bytes = readFile(pinned);
  // Flipping one bit in the middle keeps the length, so only the hash can reveal it.
  bytes[bytes.size() / 2] ^= 1;
  fs::remove(pinned);
  writeFile(pinned, bytes);
  EXPECT_EQ(failureOf([&] { f.handoff()._verifyHelper(); }),
            "Bad state: Existing version-pinned helper identity differs.");
  EXPECT_EQ(readFile(pinned), bytes);
}

TEST(ConfiguredHandoff, HelperIdentityAndSourceChecks) {
  struct Case {
    const char* name;
    // Runs after the fixture has recorded the helper identities, so edits to the files are seen as
    // tampering.
    std::function<void(HandoffFixture&)> change;
    const char* failure;
  };
  const Case cases[] = {
      {"no trusted identity", [](HandoffFixture& f) { f.setup.handoffHelper = {}; },
       "Bad state: Trusted production helper identity unavailable."},
      {"tampered source, same length",
       [](HandoffFixture& f) {
         const fs::path source = f.managed.root / "current" / "updater" / ConfiguredHandoff::kSupervisorSource;
         std::string bytes = readFile(source);
         bytes[100] ^= 1;
         writeFile(source, bytes);
       },
       "Bad state: Updater helper source identity differs."},
      {"longer source",
       [](HandoffFixture& f) {
         // One byte more than the recorded size is reported as a length error, not as a hash
         // mismatch.
         std::ofstream(f.managed.root / "current" / "updater" / ConfiguredHandoff::kHandoffSource, std::ios::app)
             << "x";
       },
       "Bad state: Updater helper source length differs."},
      {"Installer is a link",
       [](HandoffFixture& f) {
         // The directory's contents stay reachable through the link, so it is refused for being a
         // link.
         fs::rename(f.installer, f.dir.path() / "elsewhere");
         fs::create_directory_symlink(f.dir.path() / "elsewhere", f.installer);
       },
       "Bad state: Trusted Installer directory unavailable."},
      {"folder at the pinned name",
       [](HandoffFixture& f) { fs::create_directory(f.installer / ConfiguredHandoff::kHandoffCopy); },
       "Bad state: Updater helper destination is not a regular file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffFixture f;
    c.change(f);
    ConfiguredHandoff handoff = f.handoff();
    EXPECT_EQ(failureOf([&] { handoff.prepare(yes); }), c.failure);
    EXPECT_EQ(f.logText(), "");
    EXPECT_EQ(f.record("request"), "<absent>");
  }
}

TEST(ConfiguredHandoff, RunsOnlyFromTheManagedInstallation) {
  struct Case {
    const char* name;
    std::function<void(HandoffFixture&)> change;
    const char* failure;
  };
  const Case cases[] = {
      {"another folder",
       [](HandoffFixture& f) {
         f.setup.runningExecutable = f.dir.path() / "halvenor";
         copyExecutable(f.application, f.setup.runningExecutable);
       },
       "Bad state: HVL must run from its managed installation."},
      {"the Windows name beside the runner",
       [](HandoffFixture& f) {
         // The right folder is not enough; the file name counts as well.
         f.setup.runningExecutable = f.application.parent_path() / "halvenor.exe";
         copyExecutable(f.application, f.setup.runningExecutable);
       },
       "Bad state: HVL must run from its managed installation."},
      {"application is a link",
       [](HandoffFixture& f) {
         fs::rename(f.application, f.dir.path() / "halvenor");
         fs::create_symlink(f.dir.path() / "halvenor", f.application);
       },
       "Bad state: HVL must run from its managed installation."},
      {"unapproved root", [](HandoffFixture& f) { f.setup.approvedRoot = f.dir.path() / "other"; },
       "Bad state: Unapproved managed installation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoffFixture f;
    c.change(f);
    ConfiguredHandoff handoff = f.handoff();
    EXPECT_EQ(failureOf([&] { handoff.prepare(yes); }), c.failure);
    // Nothing was prepared, yet the message is the installation failure, so release checks the
    // installation before its own state.
    EXPECT_EQ(failureOf([&] { handoff.release(yes, yes); }), c.failure);
    EXPECT_EQ(f.logText(), "");
  }
}

TEST(ProcessExit, FollowsTheCapturedProcessUntilItExits) {
  HandoffFixture f;
  platform::ProcessExit exit = platform::ProcessExit::capture(f.application, uint64_t(f.app));
  EXPECT_EQ(exit.identity().processId, uint32_t(f.app));
  EXPECT_EQ(exit.identity().creationTime, *platform::processStartTime(uint64_t(f.app)));
  EXPECT_FALSE(exit.hasExited());
  ::kill(f.app, SIGKILL);
  // The child is not reaped until after this wait, so the exit must be noticed while it is still a
  // zombie.
  ASSERT_TRUE(eventually([&] { return exit.hasExited(); }));
  ::waitpid(f.app, nullptr, 0);
  EXPECT_EQ(failureOf([&] { platform::ProcessExit::capture(f.application, uint64_t(f.app)); }),
            "Bad state: Expected application process unavailable.");
  f.app = 0;
  exit.close();
  exit.close();
  EXPECT_EQ(failureOf([&] { (void)exit.hasExited(); }), "Bad state: Process handle closed.");
}

TEST(ProcessExit, RefusesAnotherImageOrABadIdentity) {
  HandoffFixture f;
  // The pid is alive but runs a different file, so the path has to match too.
  EXPECT_EQ(failureOf([&] { platform::ProcessExit::capture(f.dir.path() / "other.exe", uint64_t(f.app)); }),
            "Bad state: Application process identity differs.");
  EXPECT_EQ(failureOf([&] { platform::ProcessExit::capture(f.application, 0); }),
            "Invalid argument(s): Invalid expected process identity.");
  // A bare name with no directory is refused as an invalid argument, not as a differing identity.
  EXPECT_EQ(failureOf([&] { platform::ProcessExit::capture("halvenor.exe", uint64_t(f.app)); }),
            "Invalid argument(s): Invalid expected process identity.");
  // 4294967296 is 2 to the power of 32, one more than a 32-bit process id can hold; cut to 32 bits
  // it would become 0.
  EXPECT_EQ(failureOf([&] { platform::ProcessExit::capture(f.application, 4294967296ull); }),
            "Invalid argument(s): Invalid expected process identity.");
}

// The development build trusts exactly the helper stand-ins it built, so an
// installation in a development run reaches the handoff.
TEST(ConfiguredHandoff, TheDevelopmentBuildTrustsTheHelpersItBuilt) {
  // GTEST_SKIP returns from the test, so the comparisons run in a development build alone.
  if (!edition::development) GTEST_SKIP() << "the production edition trusts only its release helpers";
  const HandoffSetup setup = HandoffSetup::production();
  EXPECT_EQ(setup.handoffHelper.size, *platform::regularFileSize(kBin / "hvl-update-handoff"));
  EXPECT_EQ(setup.handoffHelper.sha256, sha256File(kBin / "hvl-update-handoff"));
  EXPECT_EQ(setup.supervisorHelper.size, *platform::regularFileSize(kBin / "hvl-update-supervisor"));
  EXPECT_EQ(setup.supervisorHelper.sha256, sha256File(kBin / "hvl-update-supervisor"));
}

}  // namespace
}  // namespace hvl::test
