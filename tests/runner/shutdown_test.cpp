// The real runner with the real application: closing the window ends the
// process promptly when no work is running.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "runner_installation.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

long long steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(RunnerShutdown, ClosingTheIdleWindowEndsTheProcessPromptly) {
  TempDir dir("hvl-runner-shutdown");
  RunnerInstallation install(dir.path() / "installation", Application::real);
  const fs::path home = dir.path() / "home";
  const fs::path closed = dir.path() / "closed.txt";
  fs::create_directories(home);
  pid_t pid = install.start({}, {{"HOME", home.string()},
                                 {"XDG_DATA_HOME", (home / "data").string()},
                                 {"XDG_CACHE_HOME", (home / "cache").string()},
                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                 {"LD_PRELOAD", (RunnerInstallation::builtFixtureApp().parent_path() / "close_hook.so").string()},
                                 {"HVL_CLOSE_HOOK_OUT", closed.string()}});
  RunnerResult result = install.finish(pid, std::chrono::seconds(60));
  const long long endedAt = steadyNanos();
  ASSERT_EQ(result.code, 0) << result.stderrText;
  const std::string record = readFile(closed);
  ASSERT_EQ(record.rfind("closed ", 0), 0u) << "the window was never closed: " << result.stderrText;
  const double seconds = double(endedAt - std::stoll(record.substr(7))) / 1e9;
  // Ends in tens of milliseconds here; a wait on an idle worker, a bus or a
  // timer at shutdown takes a second or more.
  EXPECT_LT(seconds, 1.0);
  // The application really ran: its workspace was made.
  EXPECT_TRUE(fs::is_directory(home / "data" / "Hortavel" / "HVL_ProductionWorkspace"));
}

}  // namespace
}  // namespace hvl::test
