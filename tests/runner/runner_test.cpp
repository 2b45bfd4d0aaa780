// The real runner executable, copied into installation folders of the test's
// own, with a fixture application as data/app.so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/platform/token.h"
#include "runner/runner.h"
#include "runner/startup_guard.h"
#include "runner_installation.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;
using runner::kLockMessage;
using runner::kRecoveryMessage;

const std::string kToken = "89abcdef0123456789abcdef01234567";
const std::string kSession = "--hvl-guarded-health-session=" + kToken;
const std::string kProbe = "--hvl-guarded-health-probe=" + kToken;
const std::string kLockProbe = "--hvl-update-lock-probe";

bool mentions(const RunnerResult& result, std::string_view text) {
  return result.stderrText.find(text) != std::string::npos;
}

// A plain installation anywhere outside the disposable folders.
class RunnerTest : public ::testing::Test {
 protected:
  // _install lies inside _dir and is declared after it, so it is destroyed first: its children are
  // ended before the surrounding folder goes.
  RunnerTest() : _install(_dir / "installation") {}
  TempDir _dir{"hvl-runner"};
  RunnerInstallation _install;
};

// A disposable test installation under the edition's temp folder.
fs::path fixtureFolder(const std::string& form) {
  // The spawned runner uses the edition's real locations, so the folder must lie there. The fresh
  // token gives each one its own name in the shape the guard expects.
  return runner::GuardLocations::edition().fixtureTemp / (form + newToken());
}

// Adds the guard's files to an installation that already has its executable. With the recovery
// marker present an ordinary start is refused, so getting past it takes an accepted option and its
// permit.
void prepareFixture(RunnerInstallation& install, const std::string& marker, bool withToken) {
  writeFile(install / "DISPOSABLE_ONLY.txt", marker);
  writeFile(install / "hvl-update-recovery.required", "");
  if (withToken) writeFile(install / "health.token", kToken);
  writeFile(install / "hvl-update-health.permit", kToken);
}

TEST_F(RunnerTest, NormalStartHostsTheApplicationWithItsArguments) {
  // Includes options that Qt itself would take, an empty string and invalid bytes. Seven go in and
  // seven come out: the invalid one arrives as an empty string in its old place, and -qwindowtitle
  // reaches the application without changing the window's title below.
  const std::vector<std::string> given = {"Bl\xC3\xA4tter", "",         "-style=fusion", "-qwindowtitle",
                                          "Other",          "\xFF\xFE", "two words"};
  RunnerResult result = _install.run(given);
  ASSERT_EQ(result.code, 0) << result.stderrText;
  EXPECT_EQ(result.arguments(), (std::vector<std::string>{"Bl\xC3\xA4tter", "", "-style=fusion", "-qwindowtitle",
                                                          "Other", "", "two words"}));
  EXPECT_EQ(result.line("terminated"), "terminated 1");
  EXPECT_EQ(result.line("visible_at_entry"), "visible_at_entry 0") << "hidden until the first frame";
  EXPECT_EQ(result.line("shown"), "shown title=Hortavel x=10 y=10 w=1280 h=720");
  EXPECT_FALSE(mentions(result, "Hortavel:"));
  EXPECT_EQ(fs::file_size(_install / "installation.lock"), 0u);
}

TEST_F(RunnerTest, WindowSizeIsLogicalOnAScaledScreen) {
  // 144 DPI on a 96 DPI base: the same logical window, 1920 by 1080 pixels at (15, 15).
  RunnerResult result = _install.run({}, {{"QT_SCALE_FACTOR", "1.5"}});
  ASSERT_EQ(result.code, 0) << result.stderrText;
  EXPECT_EQ(result.line("shown"), "shown title=Hortavel x=10 y=10 w=1280 h=720");
  EXPECT_EQ(result.line("scale"), "scale 150");
}

// The first three rows keep the application from starting and give 1. In the last the application
// itself refuses, and its own code, 7, is passed on unchanged.
TEST_F(RunnerTest, EngineFailuresEndWithOne) {
  struct Case {
    const char* name;
    void (*spoil)(RunnerInstallation& install);
    std::map<std::string, std::string> env;
    int code;
  };
  const Case cases[] = {
      {"no application library", [](RunnerInstallation& i) { fs::remove(i / "data" / "app.so"); }, {}, 1},
      {"not a library", [](RunnerInstallation& i) { writeFile(i / "data" / "app.so", "not an ELF file"); }, {}, 1},
      {"no display", [](RunnerInstallation&) {}, {{"-QT_QPA_PLATFORM", ""}}, 1},
      {"entry refuses with its own code", [](RunnerInstallation&) {}, {{"HVL_RUNNER_FIXTURE_MODE", "refuse"}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate installation for each row, because spoiling one changes its files for good. The
    // shared _install is not used here.
    RunnerInstallation install(_dir / ("case-" + newToken()));
    c.spoil(install);
    RunnerResult result = install.run({}, c.env);
    EXPECT_EQ(result.code, c.code) << result.stderrText;
    EXPECT_EQ(result.line("shown"), "");
    EXPECT_FALSE(mentions(result, kLockMessage));
  }
}

TEST_F(RunnerTest, SecondRunnerIsRefusedWhileTheFirstRuns) {
  pid_t first = _install.start({}, {{"HVL_RUNNER_FIXTURE_MODE", "hold"}});
  // The wait is needed because start() returns at once. Without it the second runner could take
  // the lock first.
  ASSERT_TRUE(_install.waitForRecord(first, "ready"));

  RunnerResult second = _install.run({});
  // 73 is the code for a refused lock. An ordinary start explains itself on stderr, while the
  // probes below return the same code in silence.
  EXPECT_EQ(second.code, 73);
  EXPECT_TRUE(mentions(second, kLockMessage)) << second.stderrText;
  EXPECT_FALSE(second.engineStarted());

  // The last entry has no token at all and is still handled as a probe and not as an ordinary
  // start, so it stays silent.
  for (const std::string& quiet : {kLockProbe, kProbe, std::string("--hvl-guarded-health-probe=")}) {
    RunnerResult probe = _install.run({quiet});
    EXPECT_EQ(probe.code, 73) << quiet;
    EXPECT_EQ(probe.stderrText, "") << quiet;
  }

  _install.stop(first);
  EXPECT_EQ(_install.finish(first).code, 0);
  // The lock file may still exist here; the probe answers 0 because the process that held the lock
  // has ended.
  EXPECT_EQ(_install.run({kLockProbe}).code, 0) << "the lock ends with its holder";
}

// One installation serves all rows. The lock is free throughout, so the marker and the form of the
// arguments decide: 74 when the marker blocks, with a message for ordinary starts and silence for
// probes and for a rejected session.
TEST_F(RunnerTest, ProbesAndTheRecoveryMarker) {
  enum class Marker { none, file, folder, danglingLink };
  struct Case {
    std::vector<std::string> args;
    Marker marker;
    int code;
    bool message;
    bool engine;
  };
  // The probe option has to match exactly: a trailing space, a second argument or upper-case
  // letters make it an ordinary start that launches the application. Likewise the quoted session
  // option is ordinary and gets the message, while the bare one is refused with 74 even with no
  // marker.
  const Case cases[] = {
      {{kLockProbe}, Marker::none, 0, false, false},
      {{kLockProbe}, Marker::file, 74, false, false},
      {{kLockProbe}, Marker::folder, 74, false, false},
      {{kLockProbe + " "}, Marker::none, 0, false, true},
      {{kLockProbe, "--second"}, Marker::none, 0, false, true},
      {{"--HVL-update-lock-probe"}, Marker::none, 0, false, true},
      {{kLockProbe + " "}, Marker::file, 74, true, false},
      {{kProbe}, Marker::none, 0, false, false},  // no fixture: a lock probe
      {{kProbe}, Marker::file, 74, false, false},
      {{"--hvl-guarded-health-probe="}, Marker::danglingLink, 74, false, false},
      {{}, Marker::file, 74, true, false},
      {{}, Marker::folder, 74, true, false},
      {{}, Marker::danglingLink, 74, true, false},
      {{"\"" + kSession + "\""}, Marker::file, 74, true, false},
      {{kSession}, Marker::none, 74, false, false},  // rejected session: silent
  };
  const fs::path marker = _install / "hvl-update-recovery.required";
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown + " marker " + std::to_string(int(c.marker)));
    std::error_code ignored;
    // Removes whatever the row before left, be it file, folder or dangling link; remove_all
    // deletes the link itself and accepts a missing path.
    fs::remove_all(marker, ignored);
    switch (c.marker) {
      case Marker::none:
        break;
      case Marker::file:
        writeFile(marker, "evidence");
        break;
      case Marker::folder:
        fs::create_directory(marker);
        break;
      case Marker::danglingLink:
        fs::create_symlink(_install / "nowhere", marker);
        break;
    }
    RunnerResult result = _install.run(c.args);
    EXPECT_EQ(result.code, c.code) << result.stderrText;
    EXPECT_EQ(mentions(result, kRecoveryMessage), c.message) << result.stderrText;
    // Rows that start the application are left out, as it may write to stderr itself.
    if (!c.message && !c.engine) {
      EXPECT_EQ(result.stderrText, "");
    }
    EXPECT_EQ(result.engineStarted(), c.engine);
    EXPECT_EQ(present(marker), c.marker != Marker::none) << "the runner never touches the marker";
  }
}

// The lock is not held by anyone here. The runner refuses because of what stands at the lock's
// path, with the same code 73 and message as for a held lock.
TEST_F(RunnerTest, ReplacedLockFileIsRefused) {
  struct Case {
    const char* name;
    void (*setup)(const fs::path& lock);
  };
  const Case cases[] = {
      {"folder", [](const fs::path& lock) { fs::create_directory(lock); }},
      {"link",
       [](const fs::path& lock) {
         writeFile(lock.parent_path() / "elsewhere.lock", "");
         fs::create_symlink(lock.parent_path() / "elsewhere.lock", lock);
       }},
      {"second hard link",
       [](const fs::path& lock) {
         writeFile(lock, "");
         fs::create_hard_link(lock, lock.parent_path() / "second.lock");
       }},
  };
  const fs::path lock = _install / "installation.lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(lock, ignored);
    c.setup(lock);
    RunnerResult normal = _install.run({});
    EXPECT_EQ(normal.code, 73);
    EXPECT_TRUE(mentions(normal, kLockMessage)) << normal.stderrText;
    EXPECT_FALSE(normal.engineStarted());
    RunnerResult probe = _install.run({kLockProbe});
    EXPECT_EQ(probe.code, 73);
    EXPECT_EQ(probe.stderrText, "");
  }
}

// All rows share one installation, which works because a refusal consumes nothing: the permit and
// token checked after one run are the ones the next run meets.
TEST(RunnerFixture, MalformedSessionTokensAreRejectedSilently) {
  RunnerInstallation install(fixtureFolder("HVL_5F4C4C_"));
  prepareFixture(install, "HVL_V048_APPLICATION_HEALTH_FIXTURE", true);
  std::string upper = kToken;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::vector<std::string>> cases = {
      {"--hvl-guarded-health-session=" + upper},
      {"--hvl-guarded-health-session=" + kToken.substr(0, 31)},
      {"--hvl-guarded-health-session=" + kToken + "a"},
      {kSession + " "},
      {kSession, "--second"},
      {"--hvl-guarded-health-session="},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    RunnerResult result = install.run(args);
    EXPECT_EQ(result.code, 74);
    EXPECT_EQ(result.stderrText, "");
    EXPECT_FALSE(result.engineStarted());
    EXPECT_TRUE(present(install / "hvl-update-health.permit"));
    EXPECT_TRUE(present(install / "health.token"));
  }
}

TEST(RunnerFixture, AcceptedSessionConsumesThePermitAndStartsOnce) {
  RunnerInstallation install(fixtureFolder("HVL_5F4C4C_"));
  prepareFixture(install, "HVL_V048_APPLICATION_HEALTH_FIXTURE", true);

  RunnerResult accepted = install.run({kSession});
  EXPECT_EQ(accepted.code, 0) << accepted.stderrText;
  EXPECT_EQ(accepted.arguments(), (std::vector<std::string>{kSession}));
  EXPECT_EQ(accepted.line("shown"), "shown title=Hortavel x=10 y=10 w=1280 h=720");
  EXPECT_FALSE(present(install / "hvl-update-health.permit"));
  EXPECT_EQ(readFile(install / "health.token"), kToken);
  EXPECT_TRUE(present(install / "hvl-update-recovery.required"));
  EXPECT_TRUE(present(install / "DISPOSABLE_ONLY.txt"));

  // The permit was used up by the first run, so the same command is now refused, in silence and
  // without starting the application.
  RunnerResult repeated = install.run({kSession});
  EXPECT_EQ(repeated.code, 74);
  EXPECT_EQ(repeated.stderrText, "");
  EXPECT_FALSE(repeated.engineStarted());
}

TEST(RunnerFixture, SessionTokenFileWithLineEndIsRejected) {
  RunnerInstallation install(fixtureFolder("HVL_5F4C4C_"));
  prepareFixture(install, "HVL_V048_APPLICATION_HEALTH_FIXTURE", true);
  // One byte too many in the token file is enough to refuse, and the permit is not used up.
  writeFile(install / "health.token", kToken + "\n");
  RunnerResult result = install.run({kSession});
  EXPECT_EQ(result.code, 74);
  EXPECT_FALSE(result.engineStarted());
  EXPECT_TRUE(present(install / "hvl-update-health.permit"));
}

TEST(RunnerFixture, ProbeFixtureAnswers75ThenFallsBackToTheMarker) {
  RunnerInstallation install(fixtureFolder("HVL_5F4C5G_"));
  prepareFixture(install, "HVL_V048_GUARDED_HEALTH_FIXTURE", false);

  RunnerResult accepted = install.run({kProbe});
  // 75 tells an accepted guarded probe apart from 0 for a plain probe that finds nothing in the
  // way. Neither starts the application.
  EXPECT_EQ(accepted.code, 75);
  EXPECT_EQ(accepted.stderrText, "");
  EXPECT_FALSE(accepted.engineStarted());
  EXPECT_FALSE(present(install / "hvl-update-health.permit"));

  // With the permit gone the option counts as a plain lock probe, and that one reports 74 for the
  // marker prepareFixture() wrote.
  RunnerResult repeated = install.run({kProbe});
  EXPECT_EQ(repeated.code, 74) << "the marker is still present";
  EXPECT_EQ(repeated.stderrText, "");

  RunnerResult session = install.run({kSession});
  EXPECT_EQ(session.code, 74) << "a probe folder accepts no session";
  EXPECT_FALSE(session.engineStarted());
}

}  // namespace
}  // namespace hvl::test
