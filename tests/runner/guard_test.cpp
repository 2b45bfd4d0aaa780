// The start-up guard's checks, run in this process against folders of the
// test's own (the runner's spawned tests use the edition's real locations).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "edition_constants.h"
#include "runner/command_line.h"
#include "runner/installation_lock.h"
#include "runner/startup_guard.h"
#include "tests/support/temp_home.h"

namespace hvl::runner {
namespace {

namespace fs = std::filesystem;
using test::present;
using test::TempDir;
using test::writeFile;

// Thirty-two lower-case hex digits. The tests derive bad tokens from it by dropping a digit,
// adding one, appending a line end or upper-casing it, and that last change has an effect because
// the digits include a to f.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Each row sets up its case at the same path, calls the function once, then checks the answer and
// what is left on disk. With consume set, a match deletes the file; a refusal must leave the path
// as it was.
TEST(FileHoldsExactly, AcceptsOnlyAPlainSingleLinkFileWithTheExactBytes) {
  enum class Setup { file, link, directory, secondLink, fifo, missing };
  struct Case {
    const char* name;
    Setup setup;
    std::string content;
    std::string expected;
    bool consume;
    bool result;
    bool remains;
  };
  // Content and expected text are equal in the row that uses this, so the length of 129, one over
  // the limit of 128, is the one thing that can cause the refusal.
  const std::string long129(129, 'a');
  const Case cases[] = {
      {"exact", Setup::file, kToken, kToken, false, true, true},
      {"exact, consumed", Setup::file, kToken, kToken, true, true, false},
      {"line end", Setup::file, kToken + "\n", kToken, true, false, true},
      {"same size, other bytes", Setup::file, std::string(32, 'f'), kToken, true, false, true},
      {"shorter", Setup::file, kToken.substr(1), kToken, false, false, true},
      {"over 128 bytes", Setup::file, long129, long129, true, false, true},
      {"link to an exact file", Setup::link, kToken, kToken, true, false, true},
      {"directory", Setup::directory, "", "", true, false, true},
      {"second hard link", Setup::secondLink, kToken, kToken, true, false, true},
      {"fifo", Setup::fifo, "", "", true, false, true},
      {"missing", Setup::missing, "", kToken, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir / "guard.file";
    switch (c.setup) {
      case Setup::file:
        writeFile(path, c.content);
        break;
      case Setup::link:
        // The target holds the exact bytes, so a function that followed the link would answer
        // true.
        writeFile(dir / "target", c.content);
        fs::create_symlink(dir / "target", path);
        break;
      case Setup::directory:
        fs::create_directory(path);
        break;
      case Setup::secondLink:
        writeFile(path, c.content);
        // The bytes still match, but the file now has two names, and deleting one of them would
        // leave its contents reachable through the other.
        fs::create_hard_link(path, dir / "other");
        break;
      case Setup::fifo:
        // Opening a fifo for reading blocks until a writer comes unless the open is non-blocking,
        // so this row could hang rather than fail if the file type were not dealt with.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Setup::missing:
        break;
    }
    EXPECT_EQ(FileHoldsExactly(path, c.expected, c.consume), c.result);
    EXPECT_EQ(present(path), c.remains);
    if (c.setup == Setup::link) {
      EXPECT_TRUE(present(dir / "target"));
    }
  }
}

TEST(GuardLocations, EditionFoldersLieUnderTheSystemRoot) {
  const fs::path root = fs::path(std::string(edition::systemRoot)).lexically_normal();
  GuardLocations locations = GuardLocations::edition();
  EXPECT_EQ(locations.managedRoot, root / "HVL" / "v0.4.8" / "ManagedInstallation");
  EXPECT_EQ(locations.fixtureTemp, root / "HVL" / "v0.4.8-build" / "Temp");
}

TEST(IsUpdateRecoveryClear, OnlyAProvablyAbsentMarkerIsClear) {
  TempDir dir;
  // The executable itself is not created. Its path serves to find the folder in which the marker
  // is looked for.
  const std::string executable = (dir / "halvenor").string();
  const fs::path marker = dir / "hvl-update-recovery.required";
  EXPECT_TRUE(IsUpdateRecoveryClear(executable));

  writeFile(marker, "");
  EXPECT_FALSE(IsUpdateRecoveryClear(executable));
  fs::remove(marker);
  fs::create_directory(marker);
  EXPECT_FALSE(IsUpdateRecoveryClear(executable));
  fs::remove(marker);
  // A check that follows links, such as fs::exists, would report this marker as absent and so
  // clear the start.
  fs::create_symlink(dir / "nowhere", marker);
  EXPECT_FALSE(IsUpdateRecoveryClear(executable)) << "a dangling link is still present";
  fs::remove(marker);
  EXPECT_TRUE(IsUpdateRecoveryClear(executable));

  EXPECT_FALSE(IsUpdateRecoveryClear((dir / "gone" / "halvenor").string())) << "a missing folder proves nothing";
  EXPECT_FALSE(IsUpdateRecoveryClear("halvenor"));
}

// A managed root and a disposable temp folder under a test folder.
class GuardedOption : public ::testing::Test {
 protected:
  GuardedOption()
      : _locations{_dir.path() / "HVL" / "v0.4.8" / "ManagedInstallation",
                   _dir.path() / "HVL" / "v0.4.8-build" / "Temp"} {
    fs::create_directories(_locations.fixtureTemp);
  }

  fs::path current() const { return _locations.managedRoot / "current"; }
  std::string productionExecutable() const { return (current() / "halvenor").string(); }

  // Writes the complete set a production session needs: the installation text in the root, and
  // marker, token and permit in current. No folder is created beforehand, so writeFile has to make
  // the missing parents.
  void makeManagedRoot() {
    writeFile(_locations.managedRoot / "HVL_INSTALLATION.txt", "HVL_V048_MANAGED_PRODUCTION_INSTALLATION_V1");
    writeFile(current() / "hvl-update-recovery.required", "");
    writeFile(current() / "health.token", kToken);
    writeFile(current() / "hvl-update-health.permit", kToken);
  }

  // A fixture folder with every file a start of that kind needs.
  fs::path makeFixture(const std::string& relative, const std::string& marker, bool withToken = true) {
    fs::path folder = _locations.fixtureTemp / relative;
    writeFile(folder / "DISPOSABLE_ONLY.txt", marker);
    writeFile(folder / "hvl-update-recovery.required", "");
    if (withToken) writeFile(folder / "health.token", kToken);
    writeFile(folder / "hvl-update-health.permit", kToken);
    return folder;
  }

  // Passes the test's own locations in place of the edition's. The halvenor file is not created by
  // these tests, so acceptance rests on its path and on the files around it.
  bool accept(const std::string& tail, const fs::path& executable) {
    return AcceptGuardedHealthOption(tail, executable.string(), _locations);
  }

  // Must stay declared before _locations, because members are initialised in declaration order and
  // the constructor builds _locations from this folder's path.
  TempDir _dir;
  GuardLocations _locations;
};

// Built from kToken at start-up, which works because globals of one source file are initialised in
// the order of their definitions; this and kProbe must stay below it.
const std::string kSession = "--hvl-guarded-health-session=" + kToken;
const std::string kProbe = "--hvl-guarded-health-probe=" + kToken;

// The permit is what makes a session single-use. The first call deletes it and leaves token and
// marker alone, so the second call, with the same arguments, fails for lack of the permit.
TEST_F(GuardedOption, ProductionSessionConsumesThePermitOnce) {
  makeManagedRoot();
  EXPECT_TRUE(accept(kSession, productionExecutable()));
  EXPECT_FALSE(present(current() / "hvl-update-health.permit"));
  EXPECT_TRUE(present(current() / "health.token"));
  EXPECT_TRUE(present(current() / "hvl-update-recovery.required"));
  EXPECT_FALSE(accept(kSession, productionExecutable()));
}

// Starts from a tree that would be accepted and spoils one thing per row, so a refusal can be put
// down to that one proof.
TEST_F(GuardedOption, ProductionSessionNeedsEveryProof) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& root);
  };
  const Case cases[] = {
      {"root marker with a line end",
       [](const fs::path& root) {
         writeFile(root / "HVL_INSTALLATION.txt", "HVL_V048_MANAGED_PRODUCTION_INSTALLATION_V1\n");
       }},
      {"root marker missing", [](const fs::path& root) { fs::remove(root / "HVL_INSTALLATION.txt"); }},
      {"recovery marker missing",
       [](const fs::path& root) { fs::remove(root / "current" / "hvl-update-recovery.required"); }},
      {"recovery marker is a folder",
       [](const fs::path& root) {
         fs::remove(root / "current" / "hvl-update-recovery.required");
         fs::create_directory(root / "current" / "hvl-update-recovery.required");
       }},
      {"token differs",
       [](const fs::path& root) { writeFile(root / "current" / "health.token", std::string(32, 'a')); }},
      {"token with a line end",
       [](const fs::path& root) { writeFile(root / "current" / "health.token", kToken + "\n"); }},
      {"permit with a second link",
       [](const fs::path& root) {
         fs::create_hard_link(root / "current" / "hvl-update-health.permit", root / "permit-copy");
       }},
      {"current is a link",
       [](const fs::path& root) {
         // The files stay reachable under the same names as before; the refusal comes from current
         // being a link and not from a missing file.
         fs::rename(root / "current", root / "real-current");
         fs::create_directory_symlink(root / "real-current", root / "current");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows change the tree in ways that rewriting the files would not undo, such as a folder in
    // the marker's place or current as a link. remove_all deletes a link without following it.
    fs::remove_all(_locations.managedRoot);
    makeManagedRoot();
    c.spoil(_locations.managedRoot);
    EXPECT_FALSE(accept(kSession, productionExecutable()));
    fs::path permit =
        _locations.managedRoot / (fs::is_symlink(current()) ? "real-current" : "current") / "hvl-update-health.permit";
    EXPECT_TRUE(present(permit)) << "a rejected option deletes nothing";
  }
}

TEST_F(GuardedOption, ProbeIsNeverAcceptedAtTheProductionPath) {
  makeManagedRoot();
  EXPECT_FALSE(accept(kProbe, productionExecutable()));
  EXPECT_TRUE(present(current() / "hvl-update-health.permit"));
}

TEST_F(GuardedOption, MalformedOptionsAreRejectedAndDeleteNothing) {
  makeManagedRoot();
  // Both the production tree and this fixture are complete, so the malformed tail is the sole
  // reason for a refusal in either place.
  fs::path fixture = makeFixture("HVL_5F4C4C_" + kToken, "HVL_V048_APPLICATION_HEALTH_FIXTURE");
  std::string upper = kToken;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Dropping one digit leaves 31 and adding one makes 33, either side of the required 32. The rows
  // with a trailing space or a second argument show that the tail is matched as a whole, not by
  // its beginning.
  const std::string tails[] = {
      "--hvl-guarded-health-session=" + upper,
      "--hvl-guarded-health-session=" + kToken.substr(1),
      "--hvl-guarded-health-session=" + kToken + "0",
      kSession + " ",
      kSession + " --second",
      "--hvl-guarded-health-session=",
      "\"" + kSession + "\"",
      "--HVL-guarded-health-session=" + kToken,
      "",
  };
  for (const auto& tail : tails) {
    SCOPED_TRACE(tail);
    EXPECT_FALSE(accept(tail, productionExecutable()));
    EXPECT_FALSE(accept(tail, fixture / "halvenor"));
  }
  EXPECT_FALSE(AcceptGuardedHealthOption(std::nullopt, productionExecutable(), _locations));
  EXPECT_TRUE(present(current() / "hvl-update-health.permit"));
  EXPECT_TRUE(present(fixture / "hvl-update-health.permit"));
}

// Folder prefix, marker text and option kind have to agree: HVL_5F4C4C_ with the application
// marker for a session, HVL_5F4C5G_ with the guarded marker for a probe. The rows mix these, then
// vary the folder's name and depth.
TEST_F(GuardedOption, FixtureFoldersMatchTheirOptionKind) {
  struct Case {
    const char* name;
    std::string relative;
    std::string marker;
    std::string tail;
    bool withToken;
    bool accepted;
  };
  const std::string hex = "fedcba9876543210fedcba9876543210";
  const Case cases[] = {
      {"session fixture", "HVL_5F4C4C_" + hex, "HVL_V048_APPLICATION_HEALTH_FIXTURE", kSession, true, true},
      {"probe fixture without token file", "HVL_5F4C5G_" + hex, "HVL_V048_GUARDED_HEALTH_FIXTURE", kProbe, false, true},
      {"session without token file", "HVL_5F4C4C_" + hex, "HVL_V048_APPLICATION_HEALTH_FIXTURE", kSession, false,
       false},
      {"session in a probe folder", "HVL_5F4C5G_" + hex, "HVL_V048_APPLICATION_HEALTH_FIXTURE", kSession, true, false},
      {"probe in a session folder", "HVL_5F4C4C_" + hex, "HVL_V048_GUARDED_HEALTH_FIXTURE", kProbe, true, false},
      {"session with the probe marker", "HVL_5F4C4C_" + hex, "HVL_V048_GUARDED_HEALTH_FIXTURE", kSession, true, false},
      {"upper-case folder token", "HVL_5F4C4C_FEDCBA9876543210FEDCBA9876543210", "HVL_V048_APPLICATION_HEALTH_FIXTURE",
       kSession, true, false},
      {"short folder token", "HVL_5F4C4C_" + hex.substr(1), "HVL_V048_APPLICATION_HEALTH_FIXTURE", kSession, true,
       false},
      {"nested below a fixture", "HVL_5F4C4C_" + hex + "/inner", "HVL_V048_APPLICATION_HEALTH_FIXTURE", kSession, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = makeFixture(c.relative, c.marker, c.withToken);
    EXPECT_EQ(accept(c.tail, folder / "halvenor"), c.accepted);
    EXPECT_EQ(present(folder / "hvl-update-health.permit"), !c.accepted);
    // Several rows share a folder name. Without this the session without a token file would find
    // the health.token left by the first row and be accepted.
    fs::remove_all(_locations.fixtureTemp);
    fs::create_directories(_locations.fixtureTemp);
  }
}

TEST_F(GuardedOption, OutsideTheTempFolderNothingIsAccepted) {
  fs::path folder = makeFixture("HVL_5F4C4C_" + kToken, "HVL_V048_APPLICATION_HEALTH_FIXTURE");
  fs::path elsewhere = _dir.path() / "elsewhere" / ("HVL_5F4C4C_" + kToken);
  fs::create_directories(elsewhere.parent_path());
  // The link has a valid folder name and leads to a complete fixture, yet its path lies outside
  // the temp folder.
  fs::create_directory_symlink(folder, elsewhere);
  EXPECT_FALSE(accept(kSession, elsewhere / "halvenor"));
  EXPECT_FALSE(accept(kSession, folder / "halvenor.exe"));
  EXPECT_TRUE(present(folder / "hvl-update-health.permit"));

  // The temp folder itself must not be a link.
  fs::rename(_locations.fixtureTemp, _dir.path() / "real-temp");
  // The path used next is spelled as before the rename and the permit is still in place, so the
  // link at the temp folder is what causes the refusal.
  fs::create_directory_symlink(_dir.path() / "real-temp", _locations.fixtureTemp);
  EXPECT_FALSE(accept(kSession, _locations.fixtureTemp / ("HVL_5F4C4C_" + kToken) / "halvenor"));
}

TEST_F(GuardedOption, OwnershipRootNeedsItsOwnMarker) {
  // This form has two levels: an owner folder with its own marker, and current below it with the
  // usual session files. Letters, a digit, a hyphen and an underscore after the prefix are
  // accepted.
  const std::string owner = "HVL_5F4C2D_install-1_A";
  fs::path folder = makeFixture(owner + "/current", "HVL_V048_APPLICATION_HEALTH_FIXTURE");
  const fs::path ownerMarker = _locations.fixtureTemp / owner / "DISPOSABLE_ONLY.txt";

  writeFile(ownerMarker, "HVL_V048_APPLICATION_HEALTH_FIXTURE");
  EXPECT_FALSE(accept(kSession, folder / "halvenor")) << "a wrong owner marker rejects";
  EXPECT_TRUE(present(folder / "hvl-update-health.permit"));
  EXPECT_FALSE(accept(kProbe, folder / "halvenor")) << "probes have no ownership form";

  writeFile(ownerMarker, "HVL_V048_INSTALL_OWNERSHIP_FIXTURE");
  EXPECT_TRUE(accept(kSession, folder / "halvenor"));
  EXPECT_FALSE(present(folder / "hvl-update-health.permit"));

  // The dot in the name is what fails here, as both markers hold the right text.
  fs::path badName = makeFixture("HVL_5F4C2D_bad.name/current", "HVL_V048_APPLICATION_HEALTH_FIXTURE");
  writeFile(_locations.fixtureTemp / "HVL_5F4C2D_bad.name" / "DISPOSABLE_ONLY.txt",
            "HVL_V048_INSTALL_OWNERSHIP_FIXTURE");
  EXPECT_FALSE(accept(kSession, badName / "halvenor"));
}

TEST(InstallationLock, OneHolderPerFolder) {
  TempDir dir;
  const std::string executable = (dir / "halvenor").string();
  InstallationLock first;
  ASSERT_TRUE(AcquireInstallationLock(first, executable));
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(AcquireInstallationLock(first, executable)) << "a holder with a handle refuses";

  InstallationLock second;
  // Both holders live in one process, where classic fcntl record locks do not conflict, so a lock
  // of that kind alone would let the second one in.
  EXPECT_FALSE(AcquireInstallationLock(second, executable));
  EXPECT_FALSE(second.hasHandle());
  first.release();
  EXPECT_TRUE(AcquireInstallationLock(second, executable));
  // The file outlives the release and stays empty: the lock is held on the file and does not lie
  // in its existence or contents.
  EXPECT_EQ(fs::file_size(dir / "installation.lock"), 0u);
}

TEST(InstallationLock, RefusesAnythingButAPlainSingleLinkFile) {
  struct Case {
    const char* name;
    void (*setup)(const fs::path& lock);
  };
  const Case cases[] = {
      {"folder", [](const fs::path& lock) { fs::create_directory(lock); }},
      {"link to a file",
       [](const fs::path& lock) {
         writeFile(lock.parent_path() / "target", "");
         fs::create_symlink(lock.parent_path() / "target", lock);
       }},
      {"dangling link", [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "nowhere", lock); }},
      {"second hard link",
       [](const fs::path& lock) {
         writeFile(lock, "");
         fs::create_hard_link(lock, lock.parent_path() / "copy");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir / "installation.lock");
    InstallationLock holder;
    EXPECT_FALSE(AcquireInstallationLock(holder, (dir / "halvenor").string()));
    EXPECT_FALSE(holder.hasHandle());
    // An open that creates missing files would follow the dangling link and make nowhere in the
    // folder.
    EXPECT_FALSE(present(dir / "nowhere")) << "nothing is created through a link";
  }
}

TEST(CommandLine, TailAndEntryArguments) {
  const char* none[] = {"halvenor", nullptr};
  EXPECT_EQ(commandLineTail(1, none), std::nullopt);
  const char* one[] = {"halvenor", "--hvl-update-lock-probe", nullptr};
  EXPECT_EQ(commandLineTail(2, one), "--hvl-update-lock-probe");
  const char* two[] = {"halvenor", "--hvl-update-lock-probe", "x", nullptr};
  EXPECT_EQ(commandLineTail(3, two), "--hvl-update-lock-probe x");

  struct Case {
    std::string argument;
    std::string expected;
  };
  const std::string astral = "\xF0\x9F\x8C\xBF";  // one character, two UTF-16 units
  // Results are cut to 32767 UTF-16 units. 32766 + 2 makes 32768, so the cut falls inside the pair
  // and the whole result is empty; 32765 + 2 makes 32767, so the pair fits and just y is lost. A
  // broken sequence also empties the whole argument: the ab before it is not kept.
  const Case cases[] = {
      {"Bl\xC3\xA4tter", "Bl\xC3\xA4tter"},
      {"", ""},
      {"\xFF\xFE", ""},
      {"ab\xC3", ""},
      {"\xED\xA0\x80", ""},  // an encoded surrogate
      {std::string(32768, 'x'), std::string(32767, 'x')},
      {std::string(32766, 'x') + astral, ""},  // the cut splits the pair
      {std::string(32765, 'x') + astral + "y", std::string(32765, 'x') + astral},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUtf8(c.argument), c.expected) << c.argument.substr(0, 20);

  // The program name is dropped. The invalid third entry becomes an empty string and is not left
  // out, so later arguments keep their positions.
  const char* args[] = {"halvenor", "a", "\xFF", "", nullptr};
  EXPECT_EQ(EntryArgumentsFromCommandLine(4, args), (std::vector<std::string>{"a", "", ""}));
}

}  // namespace
}  // namespace hvl::runner
