/*
 * Runs the start-up steps against real folders in a temporary home: preparing a marked workspace,
 * creating the first library in it and opening that library. Refusals are checked by their exact
 * message and by what is left on disk, and failed starts also by the diagnostic file and the debug
 * lines. startLibrary joins the steps in their working order, so a refused start can be played
 * after a good one. Two smaller groups check which arguments count as a managed health request and
 * how the update preference is read back.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <map>

#include "app/base/errors.h"
#include "app/core/production_guards.h"
#include "app/core/startup.h"
#include "app/core/storage.h"
#include "app/platform/debug.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/nas_library.h"
#include "app/update/application_update_preference.h"
#include "app/update/health_session.h"
#include "tests/support/failures.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

using test::stateMessage;

class StartupTest : public ::testing::Test {
 protected:
  test::TempHome home;
  // canonical() throws on a missing path, so it is applied to the data folder and the last name is
  // appended afterwards. The members initialise in declaration order: home first, then support,
  // then workspace, each built from the one before.
  fs::path support = fs::canonical(home.root() / "data") / "Hortavel";
  fs::path workspace = support / "HVL_ProductionWorkspace";
  // Only the support folder is made. The workspace stays absent, so that each test can arrange it
  // or let the start create it.
  void SetUp() override { fs::create_directories(support); }
};

TEST_F(StartupTest, FirstStartCreatesTheMarkedWorkspaceAndItsLibrary) {
  EXPECT_EQ(startup::prepareWorkspace(support), workspace);
  EXPECT_EQ(test::readFile(workspace / "HVL_WORKSPACE.txt"), "HVL_PRODUCTION_WORKSPACE_V1");
  // Listing the whole support folder also shows that no working file or folder is left beside the
  // workspace.
  EXPECT_EQ(platform::listNames(support), std::vector<std::string>{"HVL_ProductionWorkspace"});
  HvlProductionStorage::admitWorkspace(workspace);

  // True means that this call created the library; the second start below expects false.
  EXPECT_TRUE(startup::ensureFirstLibrary(workspace));
  const fs::path library = workspace / "TVN_X12_X21B11_persistent";
  // The exact list fails on a leftover working file as well as on a missing one.
  EXPECT_EQ(
      platform::listNames(library),
      (std::vector<std::string>{"HVL_PRODUCTION_LIBRARY.txt", "X12_DISPOSABLE_ONLY.txt", "photos", "plants.sqlite"}));
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireLibrary(library); }), "(passed)");
  // Second start: both are left as they are.
  test::writeFile(library / "photos" / "keep.jpg", "x");
  EXPECT_EQ(startup::prepareWorkspace(support), workspace);
  EXPECT_FALSE(startup::ensureFirstLibrary(workspace));
  // A library built anew in the same place would have lost this file.
  EXPECT_TRUE(fs::exists(library / "photos" / "keep.jpg"));
}

TEST_F(StartupTest, NoLibraryIsCreatedOverTracesOfRecovery) {
  startup::prepareWorkspace(support);
  for (const char* trace : {"StepR19_X17D_TVN_X12_X21B11_persistent", "TVN_X10B_X21B12_abc",
                            "TVN_X12_X21B11_persistent_rc_baseline_3_x.json", "HVL_PendingBaseline_x.json"}) {
    // The file is empty and not a folder, so the name alone has to hold back the creation.
    test::writeFile(workspace / trace, "");
    EXPECT_FALSE(startup::ensureFirstLibrary(workspace)) << trace;
    EXPECT_TRUE(platform::isAbsent(workspace / "TVN_X12_X21B11_persistent")) << trace;
    // Each trace is removed again so that the next one is tested on its own.
    fs::remove(workspace / trace);
  }
}

TEST_F(StartupTest, RefusesWorkspacesThatAreNotPlainMarkedFolders) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    const char* message;
  };
  // Lies outside the support folder, so the link case points to a place the start does not manage.
  const fs::path elsewhere = home.root() / "elsewhere";
  const Case cases[] = {
      {"a file", [&] { test::writeFile(workspace, "x"); }, "Release candidate workspace is not a directory."},
      {"a link to a marked folder",
       [&] {
         fs::create_directories(elsewhere);
         // The target carries the right marker text, which leaves the link itself as the only
         // reason to refuse.
         test::writeFile(elsewhere / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
         fs::create_directory_symlink(elsewhere, workspace);
       },
       "Release candidate workspace is not a directory."},
      {"no marker", [&] { fs::create_directories(workspace); }, "Release candidate workspace marker differs."},
      {"other marker text",
       [&] {
         fs::create_directories(workspace);
         // Only the last character differs (V0 for V1), so a check of the prefix alone would not
         // pass this test.
         test::writeFile(workspace / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V0");
       },
       "Release candidate workspace marker differs."},
      {"marker is a link",
       [&] {
         fs::create_directories(workspace);
         // The text is right here too; the marker is refused for being a link, not for its
         // content.
         test::writeFile(home.root() / "m.txt", "HVL_PRODUCTION_WORKSPACE_V1");
         fs::create_symlink(home.root() / "m.txt", workspace / "HVL_WORKSPACE.txt");
       },
       "Release candidate workspace marker differs."},
  };
  for (const Case& c : cases) {
    // remove_all on a link deletes the link and not its target, so the target folder needs its own
    // removal in the next line.
    fs::remove_all(workspace);
    fs::remove_all(elsewhere);
    c.arrange();
    // The text is kept only when the marker is a plain file. A missing or linked marker gives an
    // empty string, and the comparison after the refusal is then skipped.
    const std::string before = platform::kindOf(workspace / "HVL_WORKSPACE.txt") == platform::EntryKind::file
                                   ? test::readFile(workspace / "HVL_WORKSPACE.txt")
                                   : "";
    EXPECT_EQ(stateMessage([&] { startup::prepareWorkspace(support); }), c.message) << c.label;
    if (!before.empty()) {
      // A refusal must not repair the marker: V0 has to be still V0 afterwards.
      EXPECT_EQ(test::readFile(workspace / "HVL_WORKSPACE.txt"), before) << "rewritten: " << c.label;
    }
  }
}

TEST_F(StartupTest, DiagnosticNamesTheFailureAndItsMessage) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so the previous sink is put back before the test ends.
  auto previous = platform::setDebugSink([&](std::string_view line) { lines.emplace_back(line); });
  std::exception_ptr error;
  try {
    // Thrown and caught for real, so that the functions below get the same kind of exception
    // pointer as a failed start does.
    need(false, "Release candidate workspace marker differs.");
  } catch (...) {
    error = std::current_exception();
  }
  // The time is in microseconds since 1970: 1797618800 seconds is 2026-12-18 18:33:20 in UTC, and
  // the remaining 123000 microseconds show as .123. No folder is passed, yet the file is expected
  // in the support folder.
  startup::writeDiagnostic(error, 1797618800123000LL);
  startup::reportToDebugOutput(error);
  platform::setDebugSink(previous);

  const std::string text = test::readFile(support / "HVL_StartupDiagnostic.txt");
  std::vector<std::string> rows;
  size_t start = 0;
  // Collects only lines that end in a newline: "a\nb" would give just "a".
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    rows.push_back(text.substr(start, nl - start));
  // Fatal on purpose, because the rows are indexed next and a short file would be read past its
  // end.
  ASSERT_GE(rows.size(), 5u);
  EXPECT_EQ(rows[0], "HVL production startup failure");
  EXPECT_EQ(rows[1], "Time: 2026-12-18T18:33:20.123");
  EXPECT_EQ(rows[2], "Type: StateError");
  EXPECT_EQ(rows[3], "Release candidate workspace marker differs.");
  EXPECT_EQ(lines, (std::vector<std::string>{"HVL_V048_STARTUP_ERROR: StateError",
                                             "HVL_V048_STARTUP_DETAIL: Release candidate workspace marker differs."}));
  // The message for the user carries the "Bad state: " prefix, which the diagnostic file and the
  // debug lines leave out.
  EXPECT_EQ(startup::blockedMessage(error),
            "Production startup blocked.\n\nError type: StateError\nDetails: Bad state: Release candidate workspace "
            "marker differs.\n\nPreserve the existing workspace.");

  std::exception_ptr format = std::make_exception_ptr(FormatError("bad"));
  // For a FormatError the text "bad" is not what follows the type: the next line is the type name
  // again.
  EXPECT_NE(startup::diagnosticText(format, 0).find("\nType: FormatException\nFormatException\n"), std::string::npos);
}

// The logic steps of the start-up road, from the workspace to the opened
// library, with its failure path: diagnostic and debug lines.
std::unique_ptr<NasLibrary> startLibrary(const fs::path& support, std::exception_ptr& failure) {
  // Declared outside the try block, so the scope is still alive while the handler writes the
  // diagnostic.
  platform::TemporaryFolderScope scope(platform::originalTemporaryFolder());
  try {
    const fs::path workspace = startup::prepareWorkspace(support);
    scope.set(workspace);
    HvlProductionStorage::admitWorkspace(workspace);
    startup::ensureFirstLibrary(workspace);
    return NasLibrary::openPersistent();
  } catch (...) {
    // Set only on failure. A caller tells the two outcomes apart by the null result and then reads
    // the reason here.
    failure = std::current_exception();
    startup::writeDiagnostic(failure, nowMicros());
    startup::reportToDebugOutput(failure);
    return nullptr;
  }
}

// Maps each relative path to its content, with "/" standing for a folder. Comparing two such maps
// shows an added, removed or changed entry, whatever order the directory walk had.
std::map<std::string, std::string> filesUnder(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    out[fs::relative(entry.path(), dir).string()] = entry.is_directory() ? "/" : test::readFile(entry.path());
  return out;
}

TEST_F(StartupTest, AnEmptiedLibraryBesideItsPhotographsStopsTheStartUntouched) {
  const fs::path library = workspace / "TVN_X12_X21B11_persistent";
  {
    // The inner block ends the life of the opened library before its lock is released and its
    // database replaced.
    std::exception_ptr failure;
    auto opened = startLibrary(support, failure);
    ASSERT_NE(opened, nullptr) << describeFailure(failure);
    Plant p = Plant::empty("0123456789abcdef0123456789abcdef", opened->storage().deviceId());
    p.setField(2, "Acer rubrum");
    opened->storage().save(p, "create");
    // This photograph is what turns an empty database into a refusal instead of a fresh library.
    opened->storage().addPhoto(p, "whole", "bytes", "jpg", "");
    opened->storage().close();
  }
  // The first start ran in this same process. Its lock and storage state are dropped so that the
  // second start begins as a new process would.
  NasLibrary::releaseWorkspaceLockForTesting();
  HvlProductionStorage::resetForTesting();
  test::writeFile(library / "plants.sqlite", "");
  // Taken after the database was emptied, so the comparison covers the damaged state and not the
  // good one.
  const auto before = filesUnder(library);

  std::vector<std::string> lines;
  auto previous = platform::setDebugSink([&](std::string_view line) { lines.emplace_back(line); });
  std::exception_ptr failure;
  EXPECT_EQ(startLibrary(support, failure), nullptr);
  platform::setDebugSink(previous);

  // The database must still have no bytes: even writing a schema into it would show up here.
  EXPECT_EQ(filesUnder(library), before);
  // Searched for as a part of the text, because the time line above it comes from the current
  // clock.
  EXPECT_NE(test::readFile(support / "HVL_StartupDiagnostic.txt")
                .find("\nType: StateError\nLibrary database is empty but photographs exist.\n"),
            std::string::npos);
  EXPECT_EQ(lines, (std::vector<std::string>{"HVL_V048_STARTUP_ERROR: StateError",
                                             "HVL_V048_STARTUP_DETAIL: Library database is empty but photographs "
                                             "exist."}));
  EXPECT_NE(startup::blockedMessage(failure).find("\nDetails: Bad state: Library database is empty but photographs "
                                                  "exist.\n"),
            std::string::npos);
  // Released after the refused start as well, so that no lock carries over into a later test.
  NasLibrary::releaseWorkspaceLockForTesting();
}

TEST(ManagedHealth, NeedsTheManagedFolderAndExactlyOneOption) {
  const fs::path current = ApplicationHealth::managedCurrentFolder();
  // The session part is 32 lower-case hexadecimal digits; the refusals below change its case, its
  // length or the number of options.
  const std::string option = "--hvl-guarded-health-session=0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(ApplicationHealth::isManagedHealthRequest({option}, current));
  // The same option is refused one folder higher, so the option alone is not enough.
  EXPECT_FALSE(ApplicationHealth::isManagedHealthRequest({option}, current.parent_path()));
  EXPECT_FALSE(ApplicationHealth::isManagedHealthRequest({option, option}, current));
  EXPECT_FALSE(ApplicationHealth::isManagedHealthRequest({}, current));
  EXPECT_FALSE(ApplicationHealth::isManagedHealthRequest(
      {"--hvl-guarded-health-session=0123456789ABCDEF0123456789abcdef"}, current));
  // One digit more makes 33, which shows that the whole argument is matched and not just its
  // beginning.
  EXPECT_FALSE(ApplicationHealth::isManagedHealthRequest({option + "0"}, current));
  // The test program does not run from the managed folder.
  EXPECT_FALSE(ApplicationHealth::isManagedHealthRequest({option}));
}

TEST(UpdatePreference, ReadsOnlyExactValues) {
  std::map<std::string, std::string> settings;
  // The preference reaches its store through these two functions, so a map can stand in for the
  // real settings.
  ApplicationUpdatePreference preference(
      [&](const std::string& key) -> std::optional<std::string> {
        auto it = settings.find(key);
        return it == settings.end() ? std::nullopt : std::optional(it->second);
      },
      [&](const std::string& key, const std::string& value) { settings[key] = value; });
  // Nothing is stored yet, and a missing value counts as switched on.
  EXPECT_TRUE(preference.load());
  preference.save(false);
  EXPECT_EQ(settings["application_update_check_at_startup"], "false");
  EXPECT_FALSE(preference.load());
  // Another spelling is an error; it is neither read as true nor replaced by the default.
  settings["application_update_check_at_startup"] = "TRUE";
  EXPECT_EQ(stateMessage([&] { preference.load(); }), "Invalid automatic update preference.");
}

}  // namespace
}  // namespace hvl
