// The end of the window ends the process within its grace, whatever a worker
// is stuck in: a copy of this program plays the application, whose worker
// blocks opening a FIFO that nobody ever writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/background.h"
#include "tests/support/temp_home.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace hvl::ui {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
// Tells the child what to do: unset means an ordinary test run, which skips ChildSide; empty means
// run it without a worker; a path means block a worker on that FIFO.
constexpr const char* kFifoVariable = "HVL_EXIT_TEST_FIFO";
constexpr int kGraceMs = 1500;

// The application's side, run only in the child.
TEST(BackgroundExit, ChildSide) {
  const char* fifo = std::getenv(kFifoVariable);
  if (!fifo) GTEST_SKIP() << "the child side of BackgroundExit";
  if (*fifo) {
    const std::string path = fifo;
    std::atomic<bool> started{false};
    // The loop below waits until the worker has begun, so the window's end is certain to find work
    // running. It also keeps `started` alive for the worker's one write to it.
    Background::start([path, &started] {
      started = true;
      ::open(path.c_str(), O_RDONLY);  // never returns: no writer comes
    });
    while (!started) std::this_thread::yield();
  }
  auto* window = new QObject;
  // Has to be set up before the delete, since the destruction of the window is what sets it off.
  Background::endProcessAfter(window, kGraceMs, [] { std::fputs("aborted\n", stderr); });
  delete window;
  // Reached only if the window's end returned, so the parent looks for this line to tell the two
  // outcomes apart.
  std::fputs("went on\n", stderr);
}

struct Ended {
  // Stays -1 as well when the child could not be started.
  int code = -1;  // -1 when it had to be killed
  double seconds = 0;
  std::string err;
};

// Runs this same executable again, limited to ChildSide, with the FIFO's path added to the
// environment. Its stderr goes to errFile, which is read once the child has ended or been killed.
Ended runChild(const std::string& fifo, const fs::path& errFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kFifoVariable) + "=" + fifo);
  // Holds raw pointers into the strings of env, so it is filled only when env is complete: a later
  // push_back could move them.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=BackgroundExit.ChildSide";
  char* argv[] = {program.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Taken before the spawn, so the measured time includes the child's start-up and cannot fall
  // below the grace it waited.
  const auto start = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Ended ended;
  if (spawned != 0) return ended;
  int status = 0;
  // Far beyond the grace, even for a sanitized build on a loaded machine.
  const auto limit = start + std::chrono::seconds(30);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ended.err = readFile(errFile);
      return ended;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ended.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A normal exit gives its own status and a signal gives 128 plus its number, so an abort (6)
  // shows as 134.
  ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ended.err = readFile(errFile);
  return ended;
}

TEST(BackgroundExit, AWorkerStuckAtTheWindowsEndIsCutOffAfterTheGrace) {
  TempDir dir("hvl-exit");
  const fs::path fifo = dir / "never-written";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Ended ended = runChild(fifo.string(), dir / "stderr.txt");
  ASSERT_NE(ended.code, -1) << "the end of the window waited on the stuck worker: " << ended.err;
  EXPECT_EQ(ended.code, 0) << ended.err;
  // Dividing by 1000.0 gives 1.5 seconds; an integer division would lower the bound to 1.
  EXPECT_GE(ended.seconds, kGraceMs / 1000.0) << "cut off before the grace";
  // One string for both lines, so it also checks that the abort callback ran before the cut-off
  // and that nothing came between.
  EXPECT_NE(ended.err.find("aborted\nHortavel: work still running at exit was cut off.\n"), std::string::npos)
      << ended.err;
  EXPECT_EQ(ended.err.find("went on"), std::string::npos) << ended.err;
}

TEST(BackgroundExit, WithNothingRunningTheWindowsEndLetsTheProgramGoOn) {
  TempDir dir("hvl-exit");
  // An empty path still sets the variable, so the child runs its side but starts no worker.
  const Ended ended = runChild("", dir / "stderr.txt");
  ASSERT_NE(ended.code, -1) << ended.err;
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_NE(ended.err.find("aborted\nwent on\n"), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace hvl::ui
