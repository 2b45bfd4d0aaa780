// The real runner with the real application: closing the window ends the
// process promptly when no work is running.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "runner_installation.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

long long steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The real application in an installation and a home of its own; the close
// hook closes its window.
class RunnerShutdown : public ::testing::Test {
 protected:
  // Runs to the end; gives the exit code and the seconds from the close to
  // the end of the process.
  std::pair<RunnerResult, double> runAndClose(std::map<std::string, std::string> env = {}) {
    const fs::path closed = _dir.path() / "closed.txt";
    fs::remove(closed);
    env.insert({{"HOME", _home.string()},
                {"XDG_DATA_HOME", (_home / "data").string()},
                {"XDG_CACHE_HOME", (_home / "cache").string()},
                {"XDG_CONFIG_HOME", (_home / "config").string()},
                {"LD_PRELOAD", (RunnerInstallation::builtFixtureApp().parent_path() / "close_hook.so").string()},
                {"HVL_CLOSE_HOOK_OUT", closed.string()}});
    // A sanitized runner wants its runtime loaded before the hook.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    pid_t pid = _install.start({}, env);
    RunnerResult result = _install.finish(pid, std::chrono::seconds(60));
    const long long endedAt = steadyNanos();
    const std::string record = fs::exists(closed) ? readFile(closed) : "";
    if (record.rfind("closed ", 0) != 0) return {result, -1};
    return {result, double(endedAt - std::stoll(record.substr(7))) / 1e9};
  }
  fs::path library() const {
    return _home / "data" / "Hortavel" / "HVL_ProductionWorkspace" / "TVN_X12_X21B11_persistent";
  }

  TempDir _dir{"hvl-runner-shutdown"};
  fs::path _home = _dir.path() / "home";
  RunnerInstallation _install{_dir.path() / "installation", Application::real};
};

TEST_F(RunnerShutdown, ClosingTheIdleWindowEndsTheProcessPromptly) {
  auto [result, seconds] = runAndClose();
  ASSERT_EQ(result.code, 0) << result.stderrText;
  ASSERT_GE(seconds, 0) << "the window was never closed: " << result.stderrText;
  // Ends in tens of milliseconds here; a wait on an idle worker, a bus or a
  // timer at shutdown takes a second or more.
  EXPECT_LT(seconds, 1.0);
  EXPECT_TRUE(fs::is_regular_file(library() / "plants.sqlite")) << "the application really ran";
}

// Closed while the home screen still reads a large library on a worker: the
// library stays open until that read is done, and the process ends normally.
TEST_F(RunnerShutdown, ClosingWhileTheLibraryLoadsWaitsForTheLoad) {
  if (!std::getenv("HVL_SECRET_SERVICE")) GTEST_SKIP() << "signing in needs the Secret Service session of scripts/test";
  ASSERT_EQ(runAndClose().first.code, 0);  // makes the workspace and its empty library
  {
    SQLite::Database db((library() / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO plants VALUES (printf('%032x', ?1), 'Genus species ' || ?1, "
                             "'Common ' || ?1, json_object('2', 'Genus species ' || ?1, '4', 'Common ' || ?1), "
                             "'{}', 1700000000000000, 1700000000000000, 'device', 0)");
    for (int i = 1; i <= 10000; ++i) {
      insert.bind(1, i);
      insert.exec();
      insert.reset();
    }
    transaction.commit();
  }

  // The runner is a child process: it gets the routes and the authority from
  // its environment, not from this process.
  StandinFixture standin;
  peers::AuthConfig config;
  config.accessClientId = "shutdown-id";
  config.accessClientSecret = "shutdown-secret";
  standin.addAuth(config).addAccount("walker", "walker-password");
  const std::string port = std::to_string(standin.start({}));
  auto [result, seconds] =
      runAndClose({{"HVL_DEV_ROUTING", "auth.hvl.test=127.0.0.1:" + port + ";sync.hvl.test=127.0.0.1:" + port},
                   {"HVL_DEV_CA_FILE", sharedAuthority().caFile().string()},
                   {"HVL_CLOSE_HOOK_SIGNIN", "shutdown-id shutdown-secret walker walker-password"}});
  standin.shutDown();
  ASSERT_GE(seconds, 0) << "never signed in: " << result.stderrText;
  EXPECT_EQ(result.code, 0) << result.stderrText;
}

}  // namespace
}  // namespace hvl::test
