/*
 * Checks which folders, files and origins the application accepts, together with the file-system
 * calls for moving, publishing, flushing and identifying files. The GuardsTest cases change a
 * workspace on disk and compare the exact message of HvlProductionStorage, where "(passed)" stands
 * for no failure. Admission is state that lasts between calls: requireLibrary refuses until a
 * workspace has been admitted, so most sequences begin with admit. The NAS tests rest on another
 * shared state, an identity override that has to be cleared afterwards. The remaining tests need
 * only a temporary folder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/base/errors.h"
#include "app/core/production_guards.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"
#include "edition_constants.h"
#include "tests/support/failures.h"
#include "tests/support/workspace.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

using test::stateMessage;

// GoogleTest builds a new fixture object for each test, so every test gets its own
// WorkspaceFixture.
class GuardsTest : public ::testing::Test {
 protected:
  test::WorkspaceFixture ws;
};

TEST_F(GuardsTest, RequireLibraryBeforeAdmissionFails) {
  // The library folder exists, so only the missing admission can explain the refusal. The path
  // that does not exist gets the same message, which shows that admission is checked before the
  // path.
  ws.makeLibraryFolder();
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireLibrary(ws.library()); }),
            "Production workspace has not been admitted.");
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireLibrary("/nowhere"); }),
            "Production workspace has not been admitted.");
}

TEST_F(GuardsTest, AdmitsTheExpectedWorkspaceOnly) {
  EXPECT_EQ(stateMessage([&] { ws.admit(); }), "(passed)");
  EXPECT_EQ(HvlProductionStorage::requireWorkspace(), ws.workspace());

  fs::path other = ws.home().supportFolder() / "Elsewhere";
  fs::create_directory(other);
  // The marker is correct here, so the refusal is about the place alone.
  test::writeFile(other / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::admitWorkspace(other); }),
            "Workspace is outside the approved production application directory.");
}

TEST_F(GuardsTest, MarkerRules) {
  // Each case starts from a good marker, which write then changes or replaces.
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> write;
    const char* result;
  };
  const std::string value = "HVL_PRODUCTION_WORKSPACE_V1";
  // The value has 27 characters, so the 1025-byte case adds 998 spaces. Trailing blanks are
  // allowed in the second case, so here it is the size that is refused.
  const Case cases[] = {
      {"exact", [&](const fs::path& m) { test::writeFile(m, value); }, "(passed)"},
      {"trailing line feed and spaces", [&](const fs::path& m) { test::writeFile(m, value + "  \n"); }, "(passed)"},
      {"other text", [&](const fs::path& m) { test::writeFile(m, "HVL_PRODUCTION_WORKSPACE_V2"); },
       "Production storage identity marker differs."},
      {"1025 bytes", [&](const fs::path& m) { test::writeFile(m, value + std::string(1025 - value.size(), ' ')); },
       "Production storage identity marker differs."},
      {"missing", [&](const fs::path& m) { fs::remove(m); }, "Production storage identity marker differs."},
      {"link to a good marker",
       [&](const fs::path& m) {
         fs::remove(m);
         // The target lies beside the workspace folder and holds the exact text, so the marker is
         // refused for being a link and not for its content.
         test::writeFile(m.parent_path().parent_path() / "good.txt", value);
         fs::create_symlink(m.parent_path().parent_path() / "good.txt", m);
       },
       "Production storage identity marker differs."},
      {"folder",
       [&](const fs::path& m) {
         fs::remove(m);
         fs::create_directory(m);
       },
       "Production storage identity marker differs."},
  };
  const fs::path marker = ws.workspace() / "HVL_WORKSPACE.txt";
  for (const Case& c : cases) {
    // Also clears away a link or folder left by an earlier case. remove_all deletes a link itself
    // and leaves its target alone.
    fs::remove_all(marker);
    test::writeFile(marker, value);
    c.write(marker);
    // An earlier successful admission does not help a later case: the marker is checked again on
    // each admit.
    EXPECT_EQ(stateMessage([&] { ws.admit(); }), c.result) << c.label;
  }
}

TEST_F(GuardsTest, RefusesLinkedWorkspaceAndLinkedParent) {
  // The workspace itself a link to a real, marked folder.
  fs::path real = ws.home().root() / "real-workspace";
  // The rename keeps the folder with its marker, so the link at the workspace path is the only
  // thing that changes.
  fs::rename(ws.workspace(), real);
  fs::create_directory_symlink(real, ws.workspace());
  EXPECT_EQ(stateMessage([&] { ws.admit(); }), "Production storage directory missing or linked.");
  // Deletes the link only. The real folder then moves back, and admission has to succeed before
  // the library checks can mean anything.
  fs::remove(ws.workspace());
  fs::rename(real, ws.workspace());
  ws.admit();

  // A library folder reached through a linked parent inside the library.
  ws.makeLibraryFolder();
  // The untouched library passes first, so the failures below come from the single change made
  // before each.
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireLibrary(ws.library()); }), "(passed)");
  fs::path photos = ws.library() / "photos";
  fs::remove(photos);
  fs::create_directory(ws.home().root() / "photos-elsewhere");
  fs::create_directory_symlink(ws.home().root() / "photos-elsewhere", photos);
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireLibrary(ws.library()); }),
            "Production storage directory missing or linked.");
  // A plain folder is put back so that the next refusal can only come from the database.
  fs::remove(photos);
  fs::create_directory(photos);

  // The database a link.
  fs::rename(ws.library() / "plants.sqlite", ws.home().root() / "db.sqlite");
  // The link leads to the real database, moved out of the library, and is refused even though its
  // target is good.
  fs::create_symlink(ws.home().root() / "db.sqlite", ws.library() / "plants.sqlite");
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireLibrary(ws.library()); }),
            "Production library database missing or linked.");
}

TEST_F(GuardsTest, RedirectedParentIsRefused) {
  ws.admit();
  // A folder whose own kind is plain but which is reached through a link.
  fs::path real = ws.home().root() / "outside";
  fs::create_directories(real / "photos");
  fs::create_directory_symlink(real, ws.home().root() / "via");
  // The last folder, photos, is a plain one, so looking at the final name alone would accept it. A
  // link earlier in the path has its own message, different from that for a folder that is itself
  // missing or linked.
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireDirectory(ws.home().root() / "via" / "photos"); }),
            "Redirected production storage rejected.");
}

TEST_F(GuardsTest, PathGuardsNameTheirLocation) {
  ws.admit();
  // No such folder exists, but the message is about the location, so the path is compared before
  // the disk is looked at.
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireLibrary(ws.workspace() / "other"); }),
            "Production library location differs.");
  // This test has made no library folder, and the path is accepted all the same. Once an ordinary
  // file stands in its place, the same path is refused.
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireActiveLibraryPath(ws.library()); }), "(passed)");
  test::writeFile(ws.library(), "not a folder");
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireActiveLibraryPath(ws.library()); }),
            "Invalid production active library location.");
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireActiveLibraryPath(ws.workspace() / "x"); }),
            "Production active library path differs.");
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireTransactionRoot(ws.workspace() / "x"); }),
            "Production activation transaction path differs.");
  // The transaction root is worked out from the library path alone.
  EXPECT_EQ(HvlProductionStorage::transactionRootOf(ws.library()), ws.transactionRoot());
}

TEST_F(GuardsTest, GenerationsAndIdentityCopy) {
  ws.admit();
  ws.makeLibraryFolder();
  const fs::path tx = ws.transactionRoot();
  const fs::path next = tx / "R19_Transaction" / "next";
  fs::create_directories(next);
  // The two folders candidate and stray are filled in the same way, so only the name under the
  // transaction root can decide between them.
  test::WorkspaceFixture::makeGeneration(tx / "candidate");
  fs::create_directories(tx / "stray");
  test::WorkspaceFixture::makeGeneration(tx / "stray");

  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireGeneration(tx / "candidate", tx); }), "(passed)");
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireGeneration(tx / "stray", tx); }),
            "Generation is outside the approved production transaction.");
  // A folder that is accepted as a generation is not thereby a place to copy the identity to. Of
  // the folders tried here, only next inside R19_Transaction is.
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::copyGenerationIdentity(tx / "candidate", ws.library(), tx); }),
            "Production generation copy destination differs.");

  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::copyGenerationIdentity(next, ws.library(), tx); }), "(passed)");
  EXPECT_EQ(test::readFile(next / "HVL_PRODUCTION_LIBRARY.txt"), "HVL_PRODUCTION_LIBRARY_V1");

  // Never over an existing marker, whatever it holds.
  test::writeFile(next / "HVL_PRODUCTION_LIBRARY.txt", "keep me");
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::copyGenerationIdentity(next, ws.library(), tx); }),
            "Refusing to overwrite production generation identity.");
  // Reading the file back shows that the refusal came before anything was written.
  EXPECT_EQ(test::readFile(next / "HVL_PRODUCTION_LIBRARY.txt"), "keep me");
}

TEST_F(GuardsTest, PendingActivationBlocksTheStore) {
  ws.admit();
  ws.makeLibraryFolder();
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::checkPendingActivation(ws.library()); }), "(passed)");
  fs::create_directories(ws.transactionRoot());
  // A dangling link counts as present.
  fs::create_symlink(ws.home().root() / "gone", ws.transactionRoot() / "X17D_Pending.json");
  EXPECT_EQ(stateMessage([&] { HvlProductionStorage::checkPendingActivation(ws.library()); }),
            "Disposable application activation requires explicit recovery.");
}

TEST(NasConfiguration, HostAndOriginRules) {
  EXPECT_TRUE(HvlNasConfiguration::validHost(std::string(edition::syncHost)));
  // In order: a capital letter, an empty label, a leading hyphen, the bare domain, a foreign
  // domain and an underscore.
  for (const std::string& bad :
       std::vector<std::string>{"Sync." + std::string(edition::domain), "sync..x." + std::string(edition::domain),
                                "-sync." + std::string(edition::domain), std::string(edition::domain),
                                "sync.example.org", "sync_x." + std::string(edition::domain)})
    EXPECT_FALSE(HvlNasConfiguration::validHost(bad)) << bad;

  const std::string origin = HvlNasConfiguration::syncOrigin();
  const std::string host(edition::syncHost);
  std::string upper = host;
  for (char& c : upper) c = char(toupper(c));
  EXPECT_TRUE(HvlNasConfiguration::acceptsSyncOrigin(origin));
  // A written default port counts as none; the path counts as written.
  for (const std::string& good : std::vector<std::string>{"https://" + host + ":443/", "https://" + upper + "/"})
    EXPECT_TRUE(HvlNasConfiguration::acceptsSyncOrigin(good)) << good;
  // Some of these, such as /a/.. and /./, would turn into the good origin if the path were
  // normalised first, and a URL without its final slash is refused as well. User information is
  // refused even when it is empty, as in a lone @ before the host.
  for (const std::string& bad : std::vector<std::string>{
           "https://" + host, "https://" + host + ":443", "https://" + host + "?a", "https://" + host + "#x",
           "https://" + host + "/a/..", "https://" + host + "/./", "https://" + host + "//",
           "https://" + host + "/sync", "https://" + host + "/?a=1", "https://u@" + host + "/",
           "https://@" + host + "/", "http://" + host + "/", "https://" + host + ":8443/", "https://" + host + "/#x",
           "https://" + std::string(edition::authHost) + "/", "not a url"})
    EXPECT_FALSE(HvlNasConfiguration::acceptsSyncOrigin(bad)) << bad;
}

TEST(NasConfiguration, StandaloneOrIncompleteIdentityIsRefused) {
  // Clears the override in a destructor, so that it is gone however the test ends. Otherwise later
  // tests in the same process would see this identity.
  struct Reset {
    ~Reset() { HvlNasConfiguration::overrideForTesting(std::nullopt); }
  } reset;
  HvlNasConfiguration::overrideForTesting(HvlNasConfiguration::Identity{true, "a", "b", ""});
  EXPECT_EQ(stateMessage([] { HvlNasConfiguration::requireNasConfiguration(); }),
            "Standalone applications do not use NAS synchronization.");
  // Both hosts are the edition's own, so the 63-character text is what leaves this identity
  // incomplete.
  HvlNasConfiguration::overrideForTesting(HvlNasConfiguration::Identity{
      false, std::string(edition::authHost), std::string(edition::syncHost), std::string(63, 'a')});
  // The origin is not handed out for a bad identity: syncOrigin makes the check itself.
  EXPECT_EQ(stateMessage([] { HvlNasConfiguration::syncOrigin(); }),
            "Explicit independent production NAS identity required.");
}

TEST(FileSystem, MoveNeverReplacesAndPublishRecordIsExclusive) {
  test::TempDir dir;
  test::writeFile(dir / "a", "new");
  test::writeFile(dir / "b", "old");
  // Caught by hand instead of with EXPECT_THROW because the error number matters: EEXIST says that
  // the target was already there.
  try {
    platform::moveNoReplace(dir / "a", dir / "b");
    FAIL();
  } catch (const FileSystemError& e) {
    EXPECT_EQ(e.osError(), EEXIST);
  }
  EXPECT_EQ(test::readFile(dir / "b"), "old");
  // A refused move leaves both files as they were.
  EXPECT_EQ(test::readFile(dir / "a"), "new");

  platform::publishRecord(dir / "record.json", "{}", "Record");
  EXPECT_EQ(test::readFile(dir / "record.json"), "{}");
  // After a successful publish no .pending file remains beside the record.
  EXPECT_TRUE(platform::isAbsent(dir / "record.json.pending"));
  // The third argument opens the message, and the existing record is kept even though the new
  // content differs.
  EXPECT_EQ(stateMessage([&] { platform::publishRecord(dir / "record.json", "[]", "Record"); }),
            "Record requires recovery.");
  EXPECT_EQ(test::readFile(dir / "record.json"), "{}");

  EXPECT_THROW(platform::createExclusive(dir / "b", "x"), FileSystemError);
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_THROW(platform::createExclusive(dir / "dangling", "x"), FileSystemError);
  // Creating through the dangling link would have made its target appear, so the absence of
  // nowhere shows that the link was not followed.
  EXPECT_TRUE(platform::isAbsent(dir / "nowhere"));
}

// A batch flush opens every file the way a single flush does: never through
// a link, and a missing file fails the batch rather than being skipped.
TEST(FileSystem, FlushingManyFilesRefusesALinkOrAMissingFile) {
  test::TempDir dir;
  test::writeFile(dir / "a", "1");
  test::writeFile(dir / "b", "2");
  fs::create_symlink(dir / "a", dir / "link");
  EXPECT_NO_THROW(platform::flushFiles({dir / "a", dir / "b"}));
  // The first file is good, so one bad entry later in the list is enough to fail the batch.
  EXPECT_THROW(platform::flushFiles({dir / "a", dir / "link"}), FileSystemError);
  EXPECT_THROW(platform::flushFiles({dir / "a", dir / "gone"}), FileSystemError);
}

// Once a file's times are older than its settle time, a rewrite of the same
// length moves them, so its identity tells the rewrite.
TEST(FileSystem, ARewriteAfterTheSettleTimeMovesTheIdentity) {
  test::TempDir dir;
  const fs::path file = dir / "photo.jpg";
  // The outcome depends on timing, so a single lucky round would prove little. The content
  // alternates between two letters at a fixed 4096 bytes, which keeps the length the same from
  // round to round.
  for (int round = 0; round < 20; ++round) {
    test::writeFile(file, std::string(4096, char('a' + round % 2)));
    const std::optional<platform::FileIdentity> written = platform::regularFileIdentity(file);
    ASSERT_TRUE(written);
    const int64_t settle = platform::settleNs(file, *written);
    // The wait has to lie between 1 and 100 milliseconds for a file that was just written.
    EXPECT_GE(settle, 1'000'000);
    EXPECT_LE(settle, 100'000'000);
    // Without this wait the rewrite could fall within the same time stamp as the first write and
    // leave the identity unchanged.
    std::this_thread::sleep_for(std::chrono::nanoseconds(settle));
    const std::optional<platform::FileIdentity> read = platform::regularFileIdentity(file);
    // Opening for both input and output does not cut the file, so one byte is replaced and the
    // size stays the same. The temporary stream closes at the end of the statement, before the
    // identity is read again.
    std::fstream(file, std::ios::in | std::ios::out | std::ios::binary).write("z", 1);
    EXPECT_NE(platform::regularFileIdentity(file), read) << "round " << round;
  }
  // Times of whole seconds come from a file system of coarse stamps.
  platform::FileIdentity coarse = *platform::regularFileIdentity(file);
  // Both times are exact multiples of a billion nanoseconds, which is what makes them look coarse.
  // The wait then has to be two seconds or more, against at most 100 milliseconds above.
  coarse.modifiedNs = 1'700'000'000'000'000'000;
  coarse.changedNs = 1'700'000'002'000'000'000;
  EXPECT_GE(platform::settleNs(file, coarse), 2'000'000'000);
}

TEST(FileSystem, KindsAreReadWithoutFollowingLinks) {
  test::TempDir dir;
  test::writeFile(dir / "f", "x");
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "f", dir / "lf");
  fs::create_symlink(dir / "d", dir / "ld");
  EXPECT_EQ(platform::kindOf(dir / "f"), platform::EntryKind::file);
  EXPECT_EQ(platform::kindOf(dir / "d"), platform::EntryKind::directory);
  // A link is reported as a link, whether it leads to a file or to a folder.
  EXPECT_EQ(platform::kindOf(dir / "lf"), platform::EntryKind::link);
  EXPECT_EQ(platform::kindOf(dir / "ld"), platform::EntryKind::link);
  EXPECT_EQ(platform::kindOf(dir / "none"), platform::EntryKind::absent);
  EXPECT_TRUE(platform::resolvesToItself(dir / "d"));
  EXPECT_FALSE(platform::resolvesToItself(dir / "ld"));
  // Here the path ends in a dot, which names the folder behind the link, but it still runs through
  // the link and so does not resolve to itself.
  EXPECT_FALSE(platform::resolvesToItself(dir / "ld" / "."));
}

TEST(PlainEntries, ALinkIsRefusedHoweverItsPathIsWritten) {
  test::TempDir dir;
  fs::create_directories(dir / "d" / "inner");
  test::writeFile(dir / "f", "x");
  fs::create_directory_symlink(dir / "d", dir / "ld");
  fs::create_symlink(dir / "f", dir / "lf");
  const std::string passed = "(passed)", noDirectory = "FormatException: Required directory missing or linked",
                    noFile = "FormatException: Required file missing or linked",
                    outside = "FormatException: Directory resolves outside expected location",
                    production = "Production storage directory missing or linked.";
  struct Case {
    std::string path;
    std::string directory;  // requirePlainDirectory
    std::string file;       // requirePlainFile
    std::string storage;    // the production storage's folder guard
  };
  // A final slash or dot makes the system look at the folder behind a link, so a check on the path
  // as written would take ld/ for a plain folder. All spellings of ld must therefore give the same
  // refusal. The folder ld/inner is plain itself and only reached through the link, so it gets the
  // message about resolving elsewhere. The path f/ names neither a file nor a folder.
  const Case cases[] = {
      {"d", passed, noFile, passed},
      {"d/", passed, noFile, passed},
      {"d/.", passed, noFile, passed},
      {"ld", noDirectory, noFile, production},
      {"ld/", noDirectory, noFile, production},
      {"ld//", noDirectory, noFile, production},
      {"ld/.", noDirectory, noFile, production},
      {"ld/./", noDirectory, noFile, production},
      {"ld/inner", outside, noFile, "Redirected production storage rejected."},
      {"f", noDirectory, passed, production},
      {"f/", noDirectory, noFile, production},
      {"lf", noDirectory, noFile, production},
      {"lf/", noDirectory, noFile, production},
      {"none/", noDirectory, noFile, production},
  };
  for (const Case& c : cases) {
    // Joined as text, so that the slashes and dots of the case reach the guards as written.
    const fs::path path = dir.path().string() + "/" + c.path;
    EXPECT_EQ(test::failureOf([&] { requirePlainDirectory(path); }), c.directory) << c.path;
    EXPECT_EQ(test::failureOf([&] { requirePlainFile(path); }), c.file) << c.path;
    EXPECT_EQ(stateMessage([&] { HvlProductionStorage::requireDirectory(path); }), c.storage) << c.path;
  }
  // A dangling link is present, also when written as a folder.
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_FALSE(platform::isAbsent(dir / "dangling/"));
  // With no link there, the final slash does not turn an absent name into a present one.
  EXPECT_TRUE(platform::isAbsent(dir / "gone/"));
}

}  // namespace
}  // namespace hvl
