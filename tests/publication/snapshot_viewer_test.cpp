/*
 * Checks that a disposable desktop preview is found in the temporary folder, loaded read-only, and
 * refused when any guarded property is broken. The fixture writes a valid copy into a private
 * temporary folder and redirects the platform's temporary folder there. Most tests damage that
 * copy, run the search and the load as one attempt, and compare the resulting sentence. The
 * refusal table holds one kind of damage per entry and runs each as a test of its own on a fresh
 * copy. Further tests cover the folder's location and name, rows the codecs reject, and database
 * handles left open.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/base/errors.h"
#include "app/platform/folders.h"
#include "app/publication/test_snapshot_data.h"
#include "tests/support/snapshot_copy_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {
namespace fs = std::filesystem;

// Expected texts as describeFailure gives them, with the exception's kind in front. Several kinds
// of damage share a sentence on purpose, so the test's name and not the text tells which rule was
// hit.
const std::string kNotExactlyOne = "FormatException: Expected exactly one guarded disposable desktop preview in Temp.";
const std::string kUnsafeLocation = "FormatException: Refusing an unsafe snapshot location.";
const std::string kIncomplete = "FormatException: Incomplete or unguarded disposable snapshot.";
const std::string kInventory = "FormatException: Unexpected photo provenance inventory.";
const std::string kUnreviewed = "FormatException: Unreviewed or duplicate photo provenance.";
const std::string kDatabase = "FormatException: Disposable database validation failed.";
const std::string kCounts = "FormatException: Unexpected disposable library counts.";
const std::string kUnsafePhoto = "FormatException: Missing or unsafe disposable photo.";

// Every file below a folder with its bytes (links by their target).
std::map<std::string, std::string> contentsOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator lists a link to a folder without descending into it, so content behind a link is
  // not counted as part of the tree.
  for (auto& item : fs::recursive_directory_iterator(root)) {
    std::string key = fs::relative(item.path(), root).string();
    // Links are tested first because is_regular_file follows them and would record the target's
    // bytes instead of the link.
    if (item.is_symlink())
      out[key] = "-> " + fs::read_symlink(item.path()).string();
    else if (item.is_regular_file())
      out[key] = readFile(item.path());
    else
      out[key] = "<dir>";
  }
  return out;
}

// Each test gets its own valid copy below its own temporary folder, so damage done in one test
// cannot reach another.
class SnapshotViewerTest : public ::testing::Test {
 protected:
  fs::path temp() const { return dir.path() / "temp"; }
  fs::path copy() const { return temp() / "TVN_L6_DesktopPreview_20251201"; }
  void SetUp() override {
    fs::create_directories(temp());
    SnapshotCopy::write(copy());
  }
  // Runs the search and then the load, as both can refuse a copy. Whatever is thrown becomes text,
  // so an unexpected exception shows up as a differing sentence and not as an aborted test.
  static std::string attempt() {
    try {
      TestSnapshotData::load(TestSnapshotData::findTestCopy());
      return "loaded";
    } catch (...) {
      return describeFailure(std::current_exception());
    }
  }

  // Declared before the scope because the scope's path is built from it. Destruction runs the
  // other way round, so the redirection ends before the folder object does.
  TempDir dir{"hvl-snapshot"};
  platform::TemporaryFolderScope scope{dir.path() / "temp"};
};

TEST_F(SnapshotViewerTest, LoadsTheCopyInOrderWithGroupedPhotographsAndWritesNothing) {
  auto before = contentsOf(dir.path());
  TestSnapshotData data = TestSnapshotData::load(TestSnapshotData::findTestCopy());
  // The comparison covers the whole private folder and not just the copy, so a journal or lock
  // file left beside it would be noticed too.
  EXPECT_EQ(contentsOf(dir.path()), before);

  ASSERT_EQ(data.entries.size(), 94u);
  // ASCII case folded: "quercus" sorts after "Pinus" and before "Salix".
  for (size_t i = 1; i < data.entries.size(); ++i) {
    std::string a = data.entries[i - 1].latin, b = data.entries[i].latin;
    for (auto* s : {&a, &b})
      for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_LT(a, b);
  }
  EXPECT_EQ(data.entries.back().latin, "Salix sp. 87");
  // Summing over the entries shows that the 97 photographs are all reachable through the entry
  // they belong to, the deleted entry included.
  size_t deleted = 0, photographs = 0;
  for (const Plant& entry : data.entries) {
    deleted += entry.deleted;
    photographs += data.photographsOf(entry.id).size();
  }
  EXPECT_EQ(deleted, 1u);
  EXPECT_EQ(photographs, 97u);

  // This entry has two photographs, which makes both the grouping and the order inside the group
  // visible.
  const auto& second = data.photographsOf(SnapshotCopy::entryId(1));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].id(), SnapshotCopy::photoId(1));
  EXPECT_EQ(second[0].credit(), "R. Field");
  EXPECT_EQ(second[0].source(), "Herbarium scan 12");
  EXPECT_EQ(second[1].id(), SnapshotCopy::photoId(95));
  EXPECT_EQ(second[1].category(), "leaf");
  EXPECT_EQ(second[1].credit(), "");  // NULL in the older schema
  EXPECT_EQ(data.photoFolder, copy() / "photos");
}

TEST_F(SnapshotViewerTest, ProvenanceListOfExactlyTheLimitIsRead) {
  std::string text = readFile(copy() / "original_photo_metadata.json");
  // Spaces after the JSON value do not change what it means, so the list stays valid while the
  // file grows to exactly the limit. The table below has the counterpart that is one byte larger.
  // The original text must be shorter than the limit, as the subtraction is unsigned.
  text.append(TestSnapshotData::maxProvenanceBytes - text.size(), ' ');
  writeFile(copy() / "original_photo_metadata.json", text);
  EXPECT_EQ(attempt(), "loaded");
}

struct Refusal {
  // Becomes part of the test's name, so it must be unique and consist of characters gtest accepts
  // there.
  const char* name;
  // Receives the temporary folder as well as the copy, because some damage happens beside the
  // copy: a second candidate, or the target of a link.
  std::function<void(const fs::path& temp, const fs::path& copy)> spoil;
  std::string expected;
};

// Changes the parsed list and writes it back, so the file remains valid JSON and the refusal
// concerns its content.
void rewriteProvenance(const fs::path& copy, const std::function<void(Json&)>& change) {
  Json list = parseJson(readFile(copy / "original_photo_metadata.json"));
  change(list);
  writeFile(copy / "original_photo_metadata.json", jsonText(list));
}

// A photo row renamed together with its file, so only the name rule can refuse it.
void renamePhoto(const fs::path& copy, const std::string& name) {
  fs::rename(copy / "photos" / SnapshotCopy::fileName(5), copy / "photos" / name);
  SnapshotCopy::execute(copy, "UPDATE photos SET file_name='" + name + "' WHERE id='" + SnapshotCopy::photoId(5) + "'");
}

// The entries follow the load from the outside in: finding the copy, its files, the provenance
// list, the database, the counts and last the photo files. A missing marker means the folder is
// not found at all, whereas a marker without its sentence is found and then refused as incomplete.
// The list must hold exactly 97 records, so 96 and 98 are both tried.
const Refusal kRefusals[] = {
    {"NoCopy", [](auto&, auto& c) { fs::remove_all(c); }, kNotExactlyOne},
    {"TwoCopies", [](auto& t, auto&) { SnapshotCopy::write(t / "TVN_L6_DesktopPreview_second"); }, kNotExactlyOne},
    {"MarkerMissing", [](auto&, auto& c) { fs::remove(c / "NO_PRODUCTION_APPLY.txt"); }, kNotExactlyOne},
    {"CopyFolderIsALink",
     [](auto& t, auto& c) {
       // The real folder moves out of the temporary folder and a link takes its name. The expected
       // sentence is about the location, so the link is still found as a candidate and refused
       // only afterwards.
       fs::rename(c, t.parent_path() / "elsewhere");
       fs::create_directory_symlink(t.parent_path() / "elsewhere", c);
     },
     kUnsafeLocation},
    {"MarkerLacksTheSentence",
     [](auto&, auto& c) { writeFile(c / "NO_PRODUCTION_APPLY.txt", "Disposable preview.\n"); }, kIncomplete},
    {"MarkerIsALink",
     [](auto& t, auto& c) {
       // The marker keeps its full text behind the link, so being a link is the only thing wrong
       // with it.
       fs::rename(c / "NO_PRODUCTION_APPLY.txt", t / "marker.txt");
       fs::create_symlink(t / "marker.txt", c / "NO_PRODUCTION_APPLY.txt");
     },
     kIncomplete},
    {"DatabaseMissing", [](auto&, auto& c) { fs::remove(c / "plants.sqlite"); }, kIncomplete},
    {"ProvenanceMissing", [](auto&, auto& c) { fs::remove(c / "original_photo_metadata.json"); }, kIncomplete},
    {"PhotosFolderIsALink",
     [](auto& t, auto& c) {
       fs::rename(c / "photos", t / "photos-elsewhere");
       fs::create_directory_symlink(t / "photos-elsewhere", c / "photos");
     },
     kIncomplete},
    {"ProvenanceOneByteOverTheLimitIsNotParsed",
     [](auto&, auto& c) {
       // Not JSON at all: refused by its size before any parsing.
       writeFile(c / "original_photo_metadata.json", std::string(TestSnapshotData::maxProvenanceBytes + 1, '{'));
     },
     kIncomplete},
    {"ProvenanceNotAnArray", [](auto&, auto& c) { writeFile(c / "original_photo_metadata.json", R"({"photos":[]})"); },
     kInventory},
    {"ProvenanceOf96", [](auto&, auto& c) { rewriteProvenance(c, [](Json& l) { l.erase(l.size() - 1); }); },
     kInventory},
    {"ProvenanceOf98",
     [](auto&, auto& c) {
       rewriteProvenance(c, [](Json& l) { l.push_back({{"id", "extra"}, {"attribution_review_required", true}}); });
     },
     kInventory},
    {"ReviewFlagIsText",
     [](auto&, auto& c) { rewriteProvenance(c, [](Json& l) { l[40]["attribution_review_required"] = "true"; }); },
     kUnreviewed},
    {"ReviewFlagFalse",
     [](auto&, auto& c) { rewriteProvenance(c, [](Json& l) { l[3]["attribution_review_required"] = false; }); },
     kUnreviewed},
    {"ProvenanceIdNotText", [](auto&, auto& c) { rewriteProvenance(c, [](Json& l) { l[7]["id"] = 7; }); }, kUnreviewed},
    {"ProvenanceEntryNotAnObject", [](auto&, auto& c) { rewriteProvenance(c, [](Json& l) { l[9] = "photo"; }); },
     kUnreviewed},
    {"DuplicateProvenanceId", [](auto&, auto& c) { rewriteProvenance(c, [](Json& l) { l[2]["id"] = l[1]["id"]; }); },
     kUnreviewed},
    {"LiveLibrarySchema", [](auto&, auto& c) { SnapshotCopy::execute(c, "PRAGMA user_version=3"); }, kDatabase},
    {"ForeignKeyBroken",
     [](auto&, auto& c) {
       // The new owner id belongs to no entry, while the number of photographs stays as it was.
       SnapshotCopy::execute(
           c, "UPDATE photos SET plant_id='" + std::string(32, 'f') + "' WHERE id='" + SnapshotCopy::photoId(4) + "'");
     },
     kDatabase},
    {"NoDeletedEntry", [](auto&, auto& c) { SnapshotCopy::execute(c, "UPDATE plants SET deleted=0"); }, kCounts},
    {"TwoDeletedEntries",
     [](auto&, auto& c) {
       // The copy already has one deleted entry, so this makes two where exactly one is expected.
       SnapshotCopy::execute(c, "UPDATE plants SET deleted=1 WHERE id='" + SnapshotCopy::entryId(30) + "'");
     },
     kCounts},
    {"EntryMissing",
     [](auto&, auto& c) {
       // The photographs go first so that no row refers to the missing entry. Otherwise the
       // database validation would refuse the copy before the counts are compared.
       SnapshotCopy::execute(c, "DELETE FROM photos WHERE plant_id='" + SnapshotCopy::entryId(50) +
                                    "'; DELETE FROM plants WHERE id='" + SnapshotCopy::entryId(50) + "'");
     },
     kCounts},
    {"PhotographWithoutProvenance",
     [](auto&, auto& c) {
       // The number of rows stays 97, but the new id has no record in the provenance list.
       SnapshotCopy::execute(
           c, "UPDATE photos SET id='" + std::string(32, 'e') + "' WHERE id='" + SnapshotCopy::photoId(12) + "'");
     },
     kCounts},
    {"FileNameWithExtension", [](auto&, auto& c) { renamePhoto(c, SnapshotCopy::fileName(5) + ".jpg"); }, kUnsafePhoto},
    {"FileNameInUpperCase",
     [](auto&, auto& c) {
       std::string upper = SnapshotCopy::fileName(5);
       for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       renamePhoto(c, upper);
     },
     kUnsafePhoto},
    {"FileNameLeavesThePhotoFolder",
     [](auto&, auto& c) {
       // The path leads to a file that exists, so the refusal cannot come from a missing file.
       SnapshotCopy::execute(
           c, "UPDATE photos SET file_name='../plants.sqlite' WHERE id='" + SnapshotCopy::photoId(5) + "'");
     },
     kUnsafePhoto},
    {"PhotoFileMissing", [](auto&, auto& c) { fs::remove(c / "photos" / SnapshotCopy::fileName(60)); }, kUnsafePhoto},
    {"PhotoFileIsALink",
     [](auto& t, auto& c) {
       // The photograph is intact and reachable through the link; only the link itself is refused.
       fs::rename(c / "photos" / SnapshotCopy::fileName(60), t / "photo");
       fs::create_symlink(t / "photo", c / "photos" / SnapshotCopy::fileName(60));
     },
     kUnsafePhoto},
};

// Adds the table's parameter to the fixture, so the plain tests above stay unparameterised and
// both kinds share the same copy.
class SnapshotRefusalTest : public SnapshotViewerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SnapshotRefusalTest, RefusesTheCopyWithItsSentence) {
  GetParam().spoil(temp(), copy());
  EXPECT_EQ(attempt(), GetParam().expected);
}

// Names the tests after the table's entries; without this, gtest would number them.
INSTANTIATE_TEST_SUITE_P(Copies, SnapshotRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SnapshotViewerTest, RefusesAFolderOutsideTheTemporaryFolderOrWithAnotherName) {
  // The name fits but the folder lies beside the temporary folder. The second folder below is the
  // reverse: the right place with L5 instead of L6 in its name.
  fs::path outside = dir.path() / "TVN_L6_DesktopPreview_outside";
  SnapshotCopy::write(outside);
  fs::path renamed = temp() / "TVN_L5_DesktopPreview_x";
  SnapshotCopy::write(renamed);
  for (const fs::path& folder : {outside, renamed}) {
    try {
      // Loads the folder directly, without the search, so load has to check location and name by
      // itself.
      TestSnapshotData::load(folder);
      ADD_FAILURE() << folder;
    } catch (const FormatError& error) {
      EXPECT_EQ(error.message(), "Refusing an unsafe snapshot location.") << folder;
    }
  }
}

TEST_F(SnapshotViewerTest, RowsTheRecordCodecsRefuseEndTheLoad) {
  // Attribution over 4096 characters, as the store's codec refuses it.
  SnapshotCopy::execute(
      copy(), "UPDATE photos SET credit=printf('%.*c', 4097, 'x') WHERE id='" + SnapshotCopy::photoId(3) + "'");
  EXPECT_EQ(attempt(), "FormatException: Invalid photograph credit metadata.");
  // The first statement clears the oversized credit, which would otherwise still be what ends the
  // load.
  SnapshotCopy::execute(copy(), "UPDATE photos SET credit=NULL; UPDATE plants SET updated_at='soon' WHERE id='" +
                                    SnapshotCopy::entryId(8) + "'");
  // Just the failure is required here; the sentence for a time that is not a number is left open.
  EXPECT_NE(attempt(), "loaded");
}

// Open descriptors of this process on the copy's database.
int openDatabaseHandles(const fs::path& database) {
  int count = 0;
  // Linux lists each open descriptor here as a link to its file, so the count depends on /proc
  // being available.
  for (auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor can be closed between listing and reading, so an unreadable link is skipped
    // instead of ending the count.
    fs::path target = fs::read_symlink(fd.path(), error);
    // Comparing the beginning of the path also counts SQLite's side files, whose names extend the
    // database's.
    if (!error && target.string().starts_with(database.string())) ++count;
  }
  return count;
}

TEST_F(SnapshotViewerTest, TheDatabaseIsClosedAfterALoadAndAfterARefusal) {
  // The links under /proc show resolved paths, so the path is made canonical; otherwise a
  // temporary folder behind a link would always give a count of zero.
  const fs::path database = fs::canonical(copy() / "plants.sqlite");
  EXPECT_EQ(attempt(), "loaded");
  EXPECT_EQ(openDatabaseHandles(database), 0);
  SnapshotCopy::execute(copy(), "UPDATE plants SET deleted=0");
  // The counts can only be refused after the database has been read, so this failure happens while
  // a connection has been in use.
  EXPECT_EQ(attempt(), kCounts);
  EXPECT_EQ(openDatabaseHandles(database), 0);
}

}  // namespace
}  // namespace hvl::test
