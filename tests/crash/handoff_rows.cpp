// Publishing a handoff record: a cut before or after the rename leaves the
// record or its .pending form, and the next start's handoff stops for
// recovery instead of taking the earlier attempt's files for its own.
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include "app/platform/file_hash.h"
#include "app/update/configured_handoff.h"
#include "tests/support/crash_table.h"
#include "tests/support/failures.h"
#include "tests/update/managed_root.h"

extern char** environ;

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// The helper files must already exist: their sizes and hashes are read here, and the size is
// dereferenced unchecked. The process id is left for the caller to set.
HandoffSetup setupIn(const fs::path& dir) {
  const fs::path root = dir / "HVL" / "v0.4.8" / "ManagedInstallation";
  const fs::path updater = root / "current" / "updater";
  HandoffSetup setup;
  setup.approvedRoot = root;
  setup.installer = dir / "HVL" / "v0.4.8" / "Installer";
  setup.runningExecutable = root / "current" / "halvenor";
  for (auto [identity, name] : {std::pair{&setup.handoffHelper, ConfiguredHandoff::kHandoffSource},
                                std::pair{&setup.supervisorHelper, ConfiguredHandoff::kSupervisorSource}})
    *identity = HelperIdentity{*platform::regularFileSize(updater / name), sha256File(updater / name)};
  return setup;
}

CrashCase publishCut(const char* point) {
  return CrashCase{
      .point = point,
      .prepare =
          [](const fs::path& dir) {
            ManagedRootFixture m(dir);
            fs::create_directories(dir / "HVL" / "v0.4.8" / "Installer");
            // A real executable is needed at this path because the run spawns it; with the
            // argument "5" it sleeps for five seconds, alive while the handoff is prepared.
            fs::copy_file("/usr/bin/sleep", m.root / "current" / "halvenor");
            writeFile(m.root / "current" / "updater" / ConfiguredHandoff::kHandoffSource, "handoff helper");
            writeFile(m.root / "current" / "updater" / ConfiguredHandoff::kSupervisorSource, "supervisor");
          },
      .run =
          [](const fs::path& dir) {
            // The application: a short-lived program started from the managed runtime.
            HandoffSetup setup = setupIn(dir);
            // The strings own the writable buffers that argv points into, so they must outlive the
            // spawn call.
            std::string a0 = setup.runningExecutable.string(), a1 = "5";
            char* argv[] = {a0.data(), a1.data(), nullptr};
            pid_t app = 0;
            ASSERT_EQ(::posix_spawn(&app, a0.c_str(), nullptr, nullptr, argv, environ), 0);
            setup.processId = uint64_t(app);
            ConfiguredHandoff(setup.approvedRoot, setup).prepare([] { return true; });
          },
      .check =
          [](const fs::path& dir) {
            ManagedRootFixture m(dir);
            // Taken ahead of the second attempt, so the last comparison shows that a refused
            // handoff changed nothing in the root.
            const auto before = m.tree();
            const bool pending = present(m.root / "process-handoff.request.pending");
            // Two unequal flags mean exactly one of the names exists, never both and never
            // neither.
            EXPECT_NE(pending, present(m.root / "process-handoff.request"));
            const std::string left =
                readFile(m.root / (pending ? "process-handoff.request.pending" : "process-handoff.request"));
            EXPECT_EQ(left.size(), 32u);
            HandoffSetup setup = setupIn(dir);
            setup.processId = uint64_t(::getpid());
            ConfiguredHandoff next(setup.approvedRoot, setup);
            EXPECT_EQ(failureOf([&] { next.prepare([] { return true; }); }),
                      "Bad state: Existing installation handoff requires recovery.");
            EXPECT_EQ(m.tree(), before);
          },
  };
}

HVL_CRASH_CASE(HandoffRequestCutBeforeItsRename) { return publishCut("update.handoff.pending"); }
HVL_CRASH_CASE(HandoffRequestCutAfterItsRename) { return publishCut("update.handoff.published"); }

}  // namespace
}  // namespace hvl::test
