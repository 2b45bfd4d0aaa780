/*
 * Exercises the download of a server snapshot into a local library: preparing verifies and stages
 * the snapshot, applying brings it into the library and moves the cursor. The tests change the
 * server side and the local side of a DownloadSite separately, run the two steps, and compare
 * entries and photograph bytes read back from the library. Apply needs a staged candidate from an
 * earlier successful prepare, and a refusal has to leave library and cursor as they were. Two
 * further tests work on an OpenedLibrary without a server: one checks that operations exclude each
 * other, the other which left-over folders the clean-up deletes.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/nas_library.h"
#include "tests/publication/download_fixture.h"
#include "tests/sync/activation_fixture.h"

namespace hvl::test {
namespace {

namespace fs = std::filesystem;

// What the library holds, by entry id: common name (deleted entries marked)
// and each photograph's bytes by photo id.
struct LibraryView {
  std::map<std::string, std::string> entries;
  std::map<std::string, std::string> photos;
};

// Asks for deleted entries too, so a deletion shows as a marked entry instead of a missing one.
// Photographs share one map across entries, so their ids must be unique in the whole library.
LibraryView viewOf(PlantStorage& store) {
  LibraryView view;
  for (const Plant& plant : store.allPlants(true)) {
    view.entries[plant.id] = plant.deleted ? "(deleted)" : plant.common;
    for (const Photo& photo : store.photos(plant.id)) view.photos[photo.id()] = readFile(store.photoFile(photo));
  }
  return view;
}

// Reads the cursor from the database itself, so a test can compare the stored value with the one
// NasLibrary holds in memory. The row with id 1 must exist.
int64_t libraryCursor(PlantStorage& store) {
  return store._operation([&] {
    SQLite::Statement row(store.db(), "SELECT cursor FROM x13_sync_state WHERE id=1");
    row.executeStep();
    return row.getColumn(0).getInt64();
  });
}

// Returns bare names, not paths, and looks at the folder's own entries only as listNames gives
// them.
std::vector<std::string> namesWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& name : platform::listNames(dir))
    if (text::startsWith(name, prefix)) found.push_back(name);
  return found;
}

// The server's first state, downloaded into the empty library.
void syncFirstState(DownloadSite& site) {
  // The ids name the part each entry plays later: s-change and s-delete are altered on the server,
  // s-local and s-localdel in the library, and s-keep on neither side, though its photographs are.
  site.serverPlant("s-keep", "Acer rubrum", "Red maple");
  site.serverPlant("s-change", "Quercus alba", "White oak");
  site.serverPlant("s-delete", "Ulmus americana", "American elm");
  site.serverPlant("s-local", "Betula nigra", "River birch");
  site.serverPlant("s-localdel", "Cornus florida", "Dogwood");
  site.serverPhoto("p-keep", "s-keep", "leaf", DownloadSite::image(1));
  site.serverPhoto("p-replace", "s-keep", "flower", DownloadSite::image(2));
  site.serverPhoto("p-delete", "s-change", "leaf", DownloadSite::image(3));
  site.prepare();
  site.apply();
}

// The id must exist, because the result of byId is dereferenced unchecked. The caller gets a copy,
// so an edit reaches the library only through save.
Plant entry(DownloadSite& site, const std::string& id) { return *site.store().byId(id); }

// GoogleTest builds a new fixture object for each test, so every TEST_F starts with its own server
// and library.
class DownloadApplyTest : public ::testing::Test {
 protected:
  DownloadSite site;
};

TEST_F(DownloadApplyTest, MergesBothSidesAndAFreshStartOpensAtTheAppliedCursor) {
  syncFirstState(site);
  const int64_t first = site.server().latestSeq();
  EXPECT_EQ(site.nas().cursor, first);
  EXPECT_EQ(viewOf(site.store()).photos.at("p-replace"), DownloadSite::image(2));

  // Local: a new entry, a changed one and a deleted one, none the server touches.
  Plant added = Plant::empty(newToken(), site.store().deviceId());
  // The id is a fresh token, so the later lookup has to go through added.id rather than a literal.
  added.latin = "Asimina triloba";
  added.common = "Pawpaw";
  site.store().save(added, "create");
  Plant local = entry(site, "s-local");
  local.common = "Changed here";
  site.store().save(local, "update");
  Plant gone = entry(site, "s-localdel");
  site.store().erase(gone);
  // Server: the same three kinds for other entries, and photographs added,
  // replaced and deleted through its events.
  site.serverPlant("s-change", "Quercus alba", "Changed there");
  site.server().deletePlant("s-delete", "other-device");
  site.serverPlant("s-new", "Cercis canadensis", "Redbud");
  site.serverPhoto("p-new", "s-new", "flower", DownloadSite::image(4));
  // Same photo id with other bytes: image(2) ends in "cc" and image(5) in "fffff", so a stale file
  // cannot pass for the replacement.
  site.serverPhoto("p-replace", "s-keep", "flower", DownloadSite::image(5));
  site.server().deletePhoto("p-delete", "other-device");

  const std::string summary = site.prepare();
  EXPECT_TRUE(text::startsWith(summary, "Verified TEST NAS snapshot: ")) << summary;
  // The count is 0 because serverPhoto gives each photograph a credit and a source.
  EXPECT_NE(summary.find("cursor " + std::to_string(site.server().latestSeq()) + ". 0 photographs require"),
            std::string::npos)
      << summary;
  // An assertion that ends the test here, since the apply below has nothing to work on without a
  // staged candidate.
  ASSERT_TRUE(site.nas().stagedCandidate);
  const std::string report = site.apply();
  const int64_t second = site.server().latestSeq();
  EXPECT_EQ(report, "PASS: Authenticated TEST NAS snapshot applied. Cursor " + std::to_string(second) +
                        ". 0 photographs retained for local attribution review. Completed transaction preserved.\n"
                        "0 photograph mutation receipt(s) reconciled.");
  EXPECT_FALSE(site.nas().stagedCandidate);
  EXPECT_FALSE(site.nas().blocked);
  EXPECT_FALSE(site.nas().busy);
  // The cursor is checked twice, in memory and in the database, because the next start has only
  // what was stored.
  EXPECT_EQ(site.nas().cursor, second);
  EXPECT_EQ(libraryCursor(site.store()), second);

  const LibraryView view = viewOf(site.store());
  EXPECT_EQ(view.entries.at(added.id), "Pawpaw");
  EXPECT_EQ(view.entries.at("s-local"), "Changed here");
  EXPECT_EQ(view.entries.at("s-localdel"), "(deleted)");
  EXPECT_EQ(view.entries.at("s-change"), "Changed there");
  EXPECT_EQ(view.entries.at("s-keep"), "Red maple");
  EXPECT_EQ(view.entries.at("s-new"), "Redbud");
  // Either outcome of a server deletion is accepted, entry gone or entry marked. The contains test
  // comes first so that at() is not reached for a missing key, where it would throw.
  EXPECT_TRUE(!view.entries.contains("s-delete") || view.entries.at("s-delete") == "(deleted)");
  EXPECT_EQ(view.photos.at("p-keep"), DownloadSite::image(1));
  EXPECT_EQ(view.photos.at("p-replace"), DownloadSite::image(5));
  EXPECT_EQ(view.photos.at("p-new"), DownloadSite::image(4));
  EXPECT_FALSE(view.photos.contains("p-delete"));

  // What the apply leaves beside the library: the baseline files of both
  // cursors, the accepted records, one stage (the committed snapshot's) and
  // the newest archived transaction only.
  const fs::path ws = site.workspace();
  // The underscore after the cursor belongs to the prefix: without it, cursor 1 would also match
  // the files of cursor 12.
  EXPECT_EQ(namesWith(ws, "TVN_X12_X21B11_persistent_rc_baseline_" + std::to_string(second) + "_").size(), 2u);
  EXPECT_EQ(namesWith(ws, "TVN_X12_X21B11_persistent_accepted_").size(), 2u);
  EXPECT_TRUE(namesWith(ws, "TVN_X14_").empty());
  EXPECT_EQ(namesWith(ws, "TVN_X17_STAGE_").size(), 1u);
  EXPECT_EQ(namesWith(ws, "StepR19_X17D_TVN_X12_X21B11_persistent_history_").size(), 1u);
  EXPECT_TRUE(platform::isAbsent(ws / "StepR19_X17D_TVN_X12_X21B11_persistent"));
  // Compares the full list including its order, so one stray file left in the library folder fails
  // the test.
  EXPECT_EQ(
      platform::listNames(site.library()),
      (std::vector<std::string>{"HVL_PRODUCTION_LIBRARY.txt", "X12_DISPOSABLE_ONLY.txt", "photos", "plants.sqlite"}));

  // Taken as text before the restart, because restart destroys the NasLibrary that holds the
  // snapshot. References to the old store end with it too, which is why the checks below call
  // site.store() again.
  const std::string accepted = jsonText(site.nas().acceptedSnapshot);
  site.restart();
  EXPECT_EQ(site.nas().cursor, second);
  EXPECT_EQ(jsonText(site.nas().acceptedSnapshot), accepted);
  EXPECT_FALSE(site.nas().blocked);
  EXPECT_EQ(viewOf(site.store()).entries, view.entries);
  EXPECT_EQ(viewOf(site.store()).photos, view.photos);
}

// Plain TEST instead of the fixture, as each case needs a site of its own and builds it inside the
// loop.
TEST(DownloadApplyConflicts, StopThePreparationAndChangeNothing) {
  struct Case {
    const char* label;
    std::function<void(DownloadSite&)> change;
    const char* message;
  };
  // Each case makes a local change that cannot be reconciled with the server's state. In the last
  // one the server does nothing at all: its surviving copy of p-keep is enough for the conflict.
  const Case cases[] = {
      {"entry changed on both sides",
       [](DownloadSite& site) {
         Plant plant = entry(site, "s-change");
         plant.common = "Changed here";
         site.store().save(plant, "update");
         site.serverPlant("s-change", "Quercus alba", "Changed there");
       },
       "Concurrent change conflict"},
      {"photograph deleted here but replaced there",
       [](DownloadSite& site) {
         site.store().deletePhoto("s-keep", "flower", "p-replace");
         site.serverPhoto("p-replace", "s-keep", "flower", DownloadSite::image(9));
       },
       "Local deletion conflicts with surviving remote photograph"},
      {"photograph deleted here and kept there",
       [](DownloadSite& site) { site.store().deletePhoto("s-keep", "leaf", "p-keep"); },
       "Local deletion conflicts with surviving remote photograph"},
  };
  for (const Case& c : cases) {
    DownloadSite site;
    syncFirstState(site);
    c.change(site);
    const int64_t cursor = site.nas().cursor;
    // Taken after the case's change, so the comparison below also proves that the refused
    // preparation kept the local edit or deletion.
    const LibraryView before = viewOf(site.store());
    try {
      site.prepare();
      // ADD_FAILURE records the failure without leaving the block, so the state checks below still
      // run. An exception that is not a FormatError escapes the catch and fails the test.
      ADD_FAILURE() << c.label << ": prepared";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), c.message) << c.label;
    }
    EXPECT_FALSE(site.nas().stagedCandidate) << c.label;
    EXPECT_FALSE(site.nas().busy) << c.label;
    EXPECT_FALSE(site.nas().blocked) << c.label;
    EXPECT_EQ(site.nas().cursor, cursor) << c.label;
    EXPECT_EQ(viewOf(site.store()).entries, before.entries) << c.label;
    EXPECT_EQ(viewOf(site.store()).photos, before.photos) << c.label;
    // With nothing staged, a later apply has to refuse as well.
    EXPECT_THROW(site.apply(), StateError) << c.label;
  }
}

TEST_F(DownloadApplyTest, ApplyRefusesWithoutACurrentReviewAndChangesNothing) {
  syncFirstState(site);
  site.serverPlant("s-next", "Liriodendron tulipifera", "Tulip tree");
  // Turns the outcome into text so that each refusal is one comparison. Both returns must have the
  // same type for the lambda's type to be deduced, hence the explicit std::string.
  const auto refusal = [&] {
    try {
      site.apply();
      return std::string("(applied)");
    } catch (const StateError& e) {
      return e.message();
    }
  };
  // The apply inside syncFirstState used up its candidate, so nothing is staged although the
  // server has a newer entry.
  EXPECT_EQ(refusal(), "Current authenticated review required") << "nothing staged";
  site.prepare();
  const auto baselines = namesWith(site.workspace(), "TVN_X12_X21B11_persistent_rc_baseline_");
  site.authorized = false;
  EXPECT_EQ(refusal(), "Current authenticated review required") << "session changed";
  // Each condition is put back before the next is set, so every refusal has a single cause.
  site.authorized = true;
  site.nas().busy = true;
  EXPECT_EQ(refusal(), "Current authenticated review required") << "busy";
  try {
    site.prepare();
    ADD_FAILURE() << "prepared while busy";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Download unavailable");
  }
  EXPECT_TRUE(site.nas().stagedCandidate) << "a refused preparation keeps what was staged";
  site.nas().busy = false;
  site.nas().blocked = true;
  EXPECT_EQ(refusal(), "Current authenticated review required") << "blocked";
  EXPECT_THROW(site.prepare(), StateError) << "blocked";
  site.nas().blocked = false;
  // Compared with the list taken right after the preparation: the refused applies wrote no
  // baseline file.
  EXPECT_EQ(namesWith(site.workspace(), "TVN_X12_X21B11_persistent_rc_baseline_"), baselines);
  EXPECT_TRUE(site.nas().stagedCandidate);
  // The candidate staged before all the refusals is still usable, with no new preparation.
  EXPECT_TRUE(text::startsWith(site.apply(), "PASS: Authenticated TEST NAS snapshot applied."));
}

TEST_F(DownloadApplyTest, ASessionChangeDuringThePreparationStagesNothing) {
  syncFirstState(site);
  site.serverPlant("s-next", "Liriodendron tulipifera", "Tulip tree");
  // The authorization callback reads this flag when called, so it answers false from the start of
  // the preparation.
  site.authorized = false;
  EXPECT_ANY_THROW(site.prepare());
  EXPECT_FALSE(site.nas().stagedCandidate);
  EXPECT_FALSE(site.nas().busy);
  EXPECT_FALSE(site.nas().blocked);
}

TEST_F(DownloadApplyTest, PhotographsWithoutAttributionNeedTheExplicitApproval) {
  syncFirstState(site);
  // Built by hand because serverPhoto would add credit and source. Left without metadata, this
  // photograph is the one counted for attribution review.
  peers::SyncServiceState::Photo photo;
  photo.id = "p-legacy";
  photo.plantId = "s-keep";
  photo.category = "fruit";
  site.server().putPhoto(photo, DownloadSite::image(7), "other-device");
  const std::string summary = site.prepare();
  EXPECT_NE(summary.find(". 1 photographs require attribution review."), std::string::npos) << summary;

  const auto baselines = namesWith(site.workspace(), "TVN_X12_X21B11_persistent_rc_baseline_");
  try {
    site.apply(false);
    ADD_FAILURE() << "applied without the approval";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Explicit approval required for local-only legacy photographs");
  }
  EXPECT_EQ(namesWith(site.workspace(), "TVN_X12_X21B11_persistent_rc_baseline_"), baselines);
  EXPECT_FALSE(site.nas().blocked);
  EXPECT_TRUE(site.nas().stagedCandidate);

  // Applies the same staged candidate again; only the approval differs from the refused call.
  const std::string report = site.apply(true);
  EXPECT_NE(report.find(". 1 photographs retained for local attribution review."), std::string::npos) << report;
  EXPECT_EQ(viewOf(site.store()).photos.at("p-legacy"), DownloadSite::image(7));
}

TEST(DownloadApplyRunner, AdmitsOneOperationAtATimeOnAnOpenLibrary) {
  OpenedLibrary lib;
  DownloadApply& runner = *lib.nas->downloadApply;
  const auto refusal = [&] {
    try {
      runner._exclusive([] { return 0; });
      return std::string("(ran)");
    } catch (const StateError& e) {
      return e.message();
    }
  };
  std::string inner;
  // The inner call runs while the outer one holds the runner, so it must be refused rather than
  // wait. Afterwards running must be false again.
  runner._exclusive([&] {
    inner = refusal();
    return 0;
  });
  EXPECT_EQ(inner, "Synchronization operation already running");
  EXPECT_FALSE(runner.running);
  // Maintenance leaves the library not open for operations, so the runner refuses until the reopen
  // below.
  lib.nas->storage().beginDisposableMaintenance();
  EXPECT_EQ(refusal(), "An open disposable library is required");
  EXPECT_FALSE(runner.running);
  lib.nas->storage().reopenDisposableMaintenance();
  EXPECT_EQ(refusal(), "(ran)");

  ReconciledCandidate candidate{
      "/nowhere/candidate", std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), 3, 0};
  EXPECT_THROW(
      try {
        // The first two digests repeat the candidate's second and third, but the third, made of
        // d's, equals none of them, so the approval does not fit.
        runner.activate(std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd'), candidate);
      } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), "Candidate approval differs");
        // Rethrown so that EXPECT_THROW still sees the exception after its message was checked.
        throw;
      },
      FormatError);
  EXPECT_FALSE(runner.running);
}

}  // namespace
}  // namespace hvl::test

namespace hvl::test {
namespace {

// A marked disposable folder with a little content.
fs::path disposable(const fs::path& workspace, const std::string& name, const std::string& marker,
                    const std::string& text) {
  const fs::path dir = workspace / name;
  writeFile(dir / marker, text);
  writeFile(dir / "inner" / "file.bin", "content of " + name);
  return dir;
}

TEST(DisposableFolders, RemovesWhatFinishedRunsLeftAndKeepsWhatIsStillNeeded) {
  OpenedLibrary lib;
  const fs::path ws = lib.ws.workspace();
  // Digest of the very text written to ready_1/snapshot.json below; this match is what marks that
  // stage as the committed one.
  const std::string evidence = sha256Hex("{\"committed\":true}");
  const fs::path oldStage =
      disposable(ws, "TVN_X17_STAGE_X21B12_old", "X17_STAGE_ONLY.txt", "TVN_X17_VERIFIED_STAGE_ONLY_V1");
  const fs::path committedStage =
      disposable(ws, "TVN_X17_STAGE_X21B12_committed", "X17_STAGE_ONLY.txt", "TVN_X17_VERIFIED_STAGE_ONLY_V1");
  writeFile(committedStage / "ready_1" / "snapshot.json", "{\"committed\":true}");
  const fs::path candidate =
      disposable(ws, "TVN_X14_X21B12_old", "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  const fs::path staged =
      disposable(ws, "TVN_X14_X21B12_staged", "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  // The marker file has the right name but other text, so the folder does not count as disposable.
  const fs::path unmarked = disposable(ws, "TVN_X14_X21B12_unmarked", "X14_CANDIDATE_ONLY.txt", "something else");
  const fs::path ledger =
      disposable(ws, "TVN_X18B_X21B12_old", "X18B_STREAMING_ONLY.txt", "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1");
  const fs::path outside = lib.ws.home().root() / "outside";
  writeFile(outside / "kept.txt", "not ours");
  // Deleting the candidate has to remove the link itself and leave its target, which the kept.txt
  // check below confirms.
  fs::create_directory_symlink(outside, candidate / "link");
  // A tree of files below, with links to the outside deeper down.
  for (const char* file : {"photos/a.jpg", "photos/b.jpg", "photos/more/c.jpg", "plants.sqlite"})
    writeFile(candidate / "inner" / file, std::string("bytes of ") + file);
  fs::create_directory_symlink(outside, candidate / "inner" / "photos" / "folder-link");
  fs::create_symlink(outside / "kept.txt", candidate / "inner" / "photos" / "more" / "file-link");
  const std::string history = "StepR19_X17D_TVN_X12_X21B11_persistent_history_";
  std::vector<fs::path> archives;
  for (const char* token : {"b", "a", "c"}) {
    archives.push_back(
        disposable(ws, history + token, "R19_DISPOSABLE_ONLY.txt", "TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V1"));
    writeFile(archives.back() / "X17D_Completed.json", "{}");
  }
  const fs::path unmarkedArchive = disposable(ws, history + "z", "R19_DISPOSABLE_ONLY.txt", "other");

  // While a transaction root exists nothing is touched.
  fs::create_directory(lib.ws.transactionRoot());
  // Listed with the transaction root already in place, so the root itself makes no difference in
  // the comparison.
  const auto before = listingWithDigests(ws);
  // The last argument names a path inside the staged folder; the folder around it is what must
  // survive.
  removeDisposableFolders(lib.ws.library(), evidence, {staged / "candidate"});
  EXPECT_EQ(listingWithDigests(ws), before);
  fs::remove(lib.ws.transactionRoot());

  // A ledger stays while any outbox folder exists.
  fs::create_directory(ws / "TVN_X10B_X21B12_outbox");
  // This call may already remove other folders. The checks after the next call see the result of
  // both.
  removeDisposableFolders(lib.ws.library(), evidence, {staged / "candidate"});
  EXPECT_TRUE(fs::exists(ledger));
  fs::remove(ws / "TVN_X10B_X21B12_outbox");
  removeDisposableFolders(lib.ws.library(), evidence, {staged / "candidate"});

  EXPECT_FALSE(fs::exists(oldStage));
  EXPECT_TRUE(fs::exists(committedStage / "ready_1" / "snapshot.json")) << "the committed snapshot's stage";
  EXPECT_FALSE(fs::exists(candidate));
  EXPECT_TRUE(fs::exists(staged / "inner" / "file.bin")) << "the staged candidate's folder";
  EXPECT_TRUE(fs::exists(unmarked / "inner" / "file.bin")) << "a folder without its marker";
  EXPECT_FALSE(fs::exists(ledger));
  EXPECT_EQ(readFile(outside / "kept.txt"), "not ours") << "a link was followed";
  // Only the newest archive (by its evidence) stays.
  EXPECT_EQ(fs::exists(archives[0]) + fs::exists(archives[1]) + fs::exists(archives[2]), 1);
  // Index 2 is the archive with token c, whose evidence file was written last.
  EXPECT_TRUE(fs::exists(archives[2])) << "the newest archive";
  EXPECT_TRUE(fs::exists(unmarkedArchive));
}

}  // namespace
}  // namespace hvl::test
