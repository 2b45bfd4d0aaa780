// A program started for the library's work (the ZIP extraction) ends with the
// process that started it: a killed program leaves no extraction running alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/base/errors.h"
#include "app/platform/process_spawn.h"

namespace hvl::test {
namespace {

using namespace std::chrono_literals;

TEST(TiedChild, EndsWhenTheProcessThatStartedItIsKilled) {
  // Orphans come to this process, so it can see how the grandchild ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(pipeFds[0]);
    // `yes` runs until killed: once the unread pipe is full it waits there.
    int held[2];
    pid_t pid = -1;
    if (::pipe(held) == 0) {
      try {
        pid = platform::spawnTiedChild("/usr/bin/yes", {}, held[1], 2, "Extraction program");
      } catch (...) {
      }
    }
    (void)!::write(pipeFds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(pipeFds[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
  ::close(pipeFds[0]);
  ASSERT_GT(grandchild, 0);

  ::kill(parent, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(grandchild, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(reaped, grandchild) << "the started program outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(TiedChild, AProgramThatCannotRunIsReportedWithTheReason) {
  try {
    platform::spawnTiedChild("/nonexistent/hvl-zip-extract", {}, 1, 2, "Extraction program");
    FAIL() << "started";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Extraction program could not start: No such file or directory");
  }
}

}  // namespace
}  // namespace hvl::test
