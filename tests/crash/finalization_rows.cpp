// Activation binding and outbox finalization: each is one BEGIN IMMEDIATE
// transaction of the outbox, so a cut before its COMMIT leaves the outbox as
// it was (SQLite rolls the journal back when the next start opens it) and a
// cut after leaves the new state; either way the next attempt goes on from
// there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/core/production_guards.h"
#include "app/platform/folders.h"
#include "app/publication/outbox_finalization.h"
#include "tests/publication/finalization_fixture.h"
#include "tests/support/crash_table.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// The scene's inputs as the next start finds them, its workspace admitted.
struct Restart {
  explicit Restart(const fs::path& dir) : in(FinalizationInputs::load(dir / "inputs.json")), scope(in.workspace) {
    HvlProductionStorage::admitWorkspace(in.workspace);
  }
  FinalizationInputs in;
  platform::TemporaryFolderScope scope;
};

void keep(const fs::path& dir, const FinalizationScene& scene) {
  scene.in.save(dir / "inputs.json");
  writeFile(dir / "before.rows", scene.rows());
}

void prepareBinding(const fs::path& dir) {
  FinalizationScene scene{FinalizationScene::InCurrentHome{}};
  keep(dir, scene);
}

// Bound and swapped in, the completed evidence still in the transaction root.
void prepareFinalization(const fs::path& dir) {
  FinalizationScene scene{FinalizationScene::InCurrentHome{}};
  writeFile(dir / "binding", scene.bind());
  scene.activate();
  keep(dir, scene);
}

void bind(const fs::path& dir) { Restart(dir).in.bind(); }

void finalize(const fs::path& dir) {
  Restart restart(dir);
  OutboxFinalization::finalizeActivatedApplication(restart.in.outbox(), readFile(dir / "binding"));
}

HVL_CRASH_CASE(ActivationBindingCutBeforeItsCommit) {
  return CrashCase{"finalization.bind.before-commit", 1, prepareBinding, bind, [](const fs::path& dir) {
                     Restart restart(dir);
                     const FinalizationInputs& in = restart.in;
                     // The cut left the transaction's journal; opening the store rolls it back.
                     EXPECT_TRUE(present(fs::path(in.store().string() + "-journal")));
                     EXPECT_EQ(in.outbox().clientCursor(), FinalizationScene::kCursor);
                     EXPECT_FALSE(present(fs::path(in.store().string() + "-journal")));
                     EXPECT_EQ(in.rows(), readFile(dir / "before.rows"));
                     EXPECT_TRUE(isDigest(in.bind()));
                   }};
}

// Committed before any swap began: the next attempt replaces the binding
// with the same one.
HVL_CRASH_CASE(ActivationBindingCutAfterItsCommit) {
  return CrashCase{"finalization.bind.committed", 1, prepareBinding, bind, [](const fs::path& dir) {
                     Restart restart(dir);
                     const FinalizationInputs& in = restart.in;
                     const std::string stored = in.bindingText();
                     const std::string digest = in.bind();
                     EXPECT_EQ(parseJson(stored)["binding_sha256"], digest);
                     EXPECT_EQ(in.bindingText(), stored);
                     EXPECT_EQ(in.count("x18b6_activation"), 1);
                   }};
}

HVL_CRASH_CASE(OutboxFinalizationCutBeforeItsCommit) {
  return CrashCase{"finalization.finalize.before-commit", 1, prepareFinalization, finalize, [](const fs::path& dir) {
                     Restart restart(dir);
                     const FinalizationInputs& in = restart.in;
                     // The cut left the transaction's journal; opening the store rolls it back.
                     EXPECT_TRUE(present(fs::path(in.store().string() + "-journal")));
                     EXPECT_EQ(in.outbox().clientCursor(), FinalizationScene::kCursor);
                     EXPECT_FALSE(present(fs::path(in.store().string() + "-journal")));
                     EXPECT_EQ(in.rows(), readFile(dir / "before.rows"));
                     EXPECT_EQ(OutboxFinalization::finalizeActivatedApplication(in.outbox(), readFile(dir / "binding")),
                               in.watermark);
                   }};
}

HVL_CRASH_CASE(OutboxFinalizationCutAfterItsCommit) {
  return CrashCase{"finalization.finalize.committed", 1, prepareFinalization, finalize, [](const fs::path& dir) {
                     Restart restart(dir);
                     const FinalizationInputs& in = restart.in;
                     EXPECT_EQ(in.outbox().clientCursor(), in.watermark);
                     EXPECT_FALSE(in.outbox().hasPending());
                     EXPECT_EQ(in.count("acknowledgments"), 1);
                     EXPECT_EQ(in.count("x18b6_activation"), 0);
                     EXPECT_EQ(failureOf([&] {
                                 OutboxFinalization::finalizeActivatedApplication(in.outbox(),
                                                                                  readFile(dir / "binding"));
                               }),
                               "FormatException: No unique pending publication");
                   }};
}

}  // namespace
}  // namespace hvl::test
