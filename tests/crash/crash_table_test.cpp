/*
 * Runs each row of the crash table as its own test. The parent prepares a fresh folder, a forked
 * child runs the step, and the parent checks what is left on disk. The child's exit code tells a
 * cut from a throw or a normal finish, and the check runs only after a cut.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>

#include "app/platform/fault.h"
#include "tests/support/crash_table.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

constexpr int kCut = 86;
constexpr int kThrew = 87;
constexpr int kFinished = 88;

class CrashTable : public ::testing::TestWithParam<CrashRow> {};

// The child runs the step and ends at the fault point without any clean-up;
// the parent, which never ran the step, is the next start.
TEST_P(CrashTable, NextStartFindsWhatTheCutLeft) {
  CrashCase c = GetParam().make();
  TempHome home;
  const fs::path dir = home.root() / "case";
  fs::create_directories(dir);
  if (c.prepare) c.prepare(dir);

  // Buffered output would otherwise be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int seen = 0;
    platform::setFaultHandler([&](std::string_view name) {
      // Counts matching hits from 1: with occurrence 2 the first passes and the second exits.
      if (name == c.point && ++seen == c.occurrence) _exit(kCut);
    });
    try {
      c.run(dir);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "step failed before the cut: %s\n", e.what());
      _exit(kThrew);
    } catch (...) {
      _exit(kThrew);
    }
    // Returning instead would let the child carry on as a second test runner.
    _exit(kFinished);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), kCut) << "the step never reached " << c.point << " (" << kThrew << ": threw, "
                                       << kFinished << ": finished)";
  c.check(dir);
}

std::string rowName(const ::testing::TestParamInfo<CrashRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Rows, CrashTable, ::testing::ValuesIn(crashTable()), rowName);

}  // namespace
}  // namespace hvl::test
