// The draft and failure files of a research job: their form, what load
// refuses, what discard removes, and the folder that holds them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/core/library_annex.h"
#include "app/platform/token.h"
#include "app/research/research_job.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// Both halves are needed: the record names the file and writeFile puts it on disk, because load
// drops a photograph whose file is missing. For category "leaf" in folder F, the record points at
// F/leaf.jpg and that file exists on return.
ResearchPhoto photoIn(const fs::path& folder, const std::string& category) {
  ResearchPhoto photo;
  photo.category = category;
  photo.sourceUrl = "https://images.example.test/" + category + ".jpg";
  photo.pageUrl = "https://pages.example.test/" + category;
  photo.author = "A. Gardener";
  photo.license = "CC BY 4.0";
  photo.licenseUrl = "https://creativecommons.org/licenses/by/4.0/";
  photo.file = folder / (category + ".jpg");
  photo.extension = "jpg";
  writeFile(photo.file, std::string(2000, '\xff'));
  return photo;
}

// Builds the draft and its photograph folder but writes no draft file; that is left to writeDraft,
// so a test can alter the draft first. The folder sits directly under the root, where discard is
// allowed to delete it.
ResearchDraft draftIn(const fs::path& root, const std::string& folderName = "ai-images-1700000000000000") {
  ResearchDraft draft;
  draft.plant = Plant::empty(newToken(), "device-1");
  draft.plant.setField(2, "Ilex opaca");
  draft.plant.setField(4, "American holly");
  draft.temporaryPhotos = root / folderName;
  fs::create_directories(draft.temporaryPhotos);
  // The order matters: the test that removes photos[0] expects "leaf" to be the one that remains.
  draft.photos = {photoIn(draft.temporaryPhotos, "whole"), photoIn(draft.temporaryPhotos, "leaf")};
  draft.warnings = "No suitable fruit photograph found. Add one manually if available.";
  return draft;
}

// Writes the text directly to the path load reads, so a test can store any folder it likes,
// including one outside the root.
void writeDraft(const fs::path& root, const ResearchDraft& draft) {
  writeFile(ResearchJobs::draftFile(root), ResearchJobs::draftText(draft));
}

TEST(ResearchDraftFile, IsCompactJsonWithItsKeysInOrderAndReadsBack) {
  TempDir root;
  ResearchDraft draft = draftIn(root.path());
  writeDraft(root.path(), draft);

  const std::string text = test::readFile(ResearchJobs::draftFile(root.path()));
  Json value = parseJson(text);
  std::vector<std::string> keys;
  // This walks the parsed object in its own order, so the check holds only while Json keeps keys
  // as they were written. A sorted map would give photos, plant, temporaryPhotos, warnings and
  // fail.
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"plant", "warnings", "temporaryPhotos", "photos"}));
  // A line break inside a string is escaped in JSON, so a raw one could come only from indented
  // output.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(value["temporaryPhotos"], draft.temporaryPhotos.string());

  std::optional<ResearchDraft> loaded = ResearchJobs::load(root.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->plant, draft.plant);
  EXPECT_EQ(loaded->photos, draft.photos);
  EXPECT_EQ(loaded->warnings, draft.warnings);
  EXPECT_EQ(loaded->temporaryPhotos, draft.temporaryPhotos);
}

TEST(ResearchDraftFile, LoadDropsAPhotographWhoseFileHasGone) {
  TempDir root;
  ResearchDraft draft = draftIn(root.path());
  writeDraft(root.path(), draft);
  // Removed after the draft is written, so the text still names two photographs and only the disk
  // differs.
  fs::remove(draft.photos[0].file);

  std::optional<ResearchDraft> loaded = ResearchJobs::load(root.path());
  ASSERT_TRUE(loaded);
  // Fatal on purpose: with an empty list, the index on the next line would be out of range.
  ASSERT_EQ(loaded->photos.size(), 1u);
  EXPECT_EQ(loaded->photos[0].category, "leaf");
}

TEST(ResearchDraftFile, AbsentMembersReadAsEmptyAndTheFolderAsTheRoot) {
  TempDir root;
  Plant plant = Plant::empty(newToken(), "device-1");
  Json value = Json::object();
  value["plant"] = plant.toJson();
  writeFile(ResearchJobs::draftFile(root.path()), jsonText(value));

  std::optional<ResearchDraft> loaded = ResearchJobs::load(root.path());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->photos.empty());
  EXPECT_EQ(loaded->warnings, "");
  // With no folder stored, load falls back to the root. Discard therefore has to refuse the root
  // itself, which a later test checks.
  EXPECT_EQ(loaded->temporaryPhotos, root.path());
  // No draft file is an ordinary state and gives an empty optional, whereas a malformed one
  // throws.
  EXPECT_FALSE(ResearchJobs::load(root / "nowhere"));
}

// The name becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits or underscores.
struct MalformedCase {
  const char* name;
  std::string text;
};

class MalformedDraft : public ::testing::TestWithParam<MalformedCase> {};

// None of the malformed texts names ai-images-5, so discard has no ground to delete it and must
// leave it, even though its name resembles a draft folder's.
TEST_P(MalformedDraft, LoadFailsAndDiscardStillRemovesItWithoutItsFolder) {
  TempDir root;
  const fs::path folder = root / "ai-images-5";
  fs::create_directories(folder);
  writeFile(folder / "whole.jpg", "x");
  writeFile(ResearchJobs::draftFile(root.path()), GetParam().text);
  ResearchJobs::writeFailure(root.path(), "Bad state: earlier");

  // Load must run first, while the bad file is still there. Discard then has to cope with the same
  // text without letting the failure out.
  EXPECT_THROW(ResearchJobs::load(root.path()), Failure);
  ResearchJobs::discard(root.path());
  EXPECT_FALSE(fs::exists(ResearchJobs::draftFile(root.path())));
  EXPECT_FALSE(fs::exists(ResearchJobs::failureFile(root.path())));
  EXPECT_TRUE(fs::exists(folder / "whole.jpg"));
  EXPECT_FALSE(ResearchJobs::load(root.path()));
}

// A valid plant, so that a case which splices it in can fail only through its other member.
const std::string kPlant = jsonText(Plant::empty("0123456789abcdef0123456789abcdef", "d").toJson());

// Absent members are accepted but wrongly typed ones are refused, and the plant is the one member
// that must be present. WarningsNotText, for example, becomes {"plant":{...},"warnings":3}: the
// plant reads well and the number 3 causes the failure.
INSTANTIATE_TEST_SUITE_P(
    Drafts, MalformedDraft,
    ::testing::Values(MalformedCase{"TornFile", R"({"plant":{"id":"0123)"}, MalformedCase{"NotAnObject", R"([1,2])"},
                      MalformedCase{"PlantMissing", R"({"warnings":"","photos":[]})"},
                      MalformedCase{"PlantNotAnObject", R"({"plant":"Ilex"})"},
                      MalformedCase{"WarningsNotText", R"({"plant":)" + kPlant + R"(,"warnings":3})"},
                      MalformedCase{"FolderNotText", R"({"plant":)" + kPlant + R"(,"temporaryPhotos":[]})"},
                      MalformedCase{"PhotosNotAList", R"({"plant":)" + kPlant + R"(,"photos":{}})"},
                      MalformedCase{
                          "PhotoMemberNotText",
                          R"({"plant":)" + kPlant +
                              R"(,"photos":[{"category":"whole","sourceUrl":1,"pageUrl":"",)"
                              R"("author":"","license":"","licenseUrl":"","file":"/x","extension":"jpg"}]})"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST(ResearchDraftDiscard, RemovesTheDraftItsFolderAndTheFailureFile) {
  TempDir root;
  ResearchDraft draft = draftIn(root.path());
  writeDraft(root.path(), draft);
  ResearchJobs::writeFailure(root.path(), "Bad state: earlier");

  ResearchJobs::discard(root.path());
  EXPECT_FALSE(fs::exists(draft.temporaryPhotos));
  EXPECT_FALSE(fs::exists(ResearchJobs::draftFile(root.path())));
  EXPECT_FALSE(fs::exists(ResearchJobs::failureFile(root.path())));
  EXPECT_TRUE(fs::exists(root.path()));
  ResearchJobs::discard(root.path());  // nothing left: no failure
}

// Whatever the draft names, discard deletes only a plain folder strictly
// inside the root.
TEST(ResearchDraftDiscard, NeverDeletesAFolderOutsideTheRootTheRootItselfOrALink) {
  TempDir root, elsewhere;
  const fs::path outside = elsewhere / "keep";
  fs::create_directories(outside);
  writeFile(outside / "precious.jpg", "x");
  const fs::path linked = root / "ai-images-linked";
  fs::create_directory_symlink(outside, linked);
  writeFile(root / "other.txt", "x");

  // The path through "sub/../.." begins with the root's text yet climbs out: for a root /t/r it
  // resolves to /t. A plain prefix comparison would let it through. Each pass writes a new draft
  // because discard removes the last one.
  for (const fs::path& folder :
       {outside, root.path(), linked, fs::path(root / "sub/../.."), fs::path(root / ResearchJobs::unusedPhotosName)}) {
    SCOPED_TRACE(folder.string());
    ResearchDraft draft;
    draft.plant = Plant::empty(newToken(), "d");
    draft.temporaryPhotos = folder;
    writeDraft(root.path(), draft);
    ResearchJobs::discard(root.path());
    EXPECT_TRUE(fs::exists(outside / "precious.jpg"));
    EXPECT_TRUE(fs::exists(root / "other.txt"));
    // is_symlink looks at the link itself, where exists would follow it to the target. The link
    // must survive as well as what it points to.
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_FALSE(fs::exists(ResearchJobs::draftFile(root.path())));
  }
}

TEST(ResearchFailureFile, IsReplacedWholeAndRemoved) {
  TempDir root;
  EXPECT_FALSE(ResearchJobs::readFailure(root.path()));
  ResearchJobs::writeFailure(root.path(), "FormatException: Research response was incomplete.");
  ResearchJobs::writeFailure(root.path(), "Bad state: second");
  // An empty optional compares unequal to the text, so a missing file fails here without being
  // dereferenced.
  EXPECT_EQ(ResearchJobs::readFailure(root.path()), "Bad state: second");
  EXPECT_FALSE(fs::exists(root / ResearchJobs::failureTemporaryName));
  ResearchJobs::removeFailure(root.path());
  // The second call finds no file and must still succeed.
  ResearchJobs::removeFailure(root.path());
  EXPECT_FALSE(ResearchJobs::readFailure(root.path()));
}

TEST(ResearchSources, AreTheHttpsTextsOfTheListInOrder) {
  struct Case {
    std::optional<std::string> field;
    std::vector<std::string> sources;
  };
  // Text that is not a JSON list gives no sources rather than a failure. In the last case six
  // entries shrink to two: the http and ftp addresses, the number and the null are skipped, and b
  // stays ahead of a because nothing is sorted.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"not json", {}},
      {R"({"a":"https://x.test/"})", {}},
      {R"("https://x.test/")", {}},
      {R"(["https://b.test/p","http://plain.test/",3,null,"ftp://f.test/","https://a.test/"])",
       {"https://b.test/p", "https://a.test/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.value_or("<absent>"));
    Plant plant = Plant::empty(newToken(), "d");
    // For nullopt the field is left unset, which tests absence rather than an empty text.
    if (c.field) plant.fields.set("_research_sources", *c.field);
    EXPECT_EQ(ResearchJobs::researchSourcesOf(plant), c.sources);
  }
}

TEST(LibraryAnnex, IsMadeBesideTheLibraryOnFirstUseAndMustBeAPlainFolder) {
  TempDir workspace;
  const fs::path library = workspace / "library";
  fs::create_directories(library);
  const fs::path annex = LibraryAnnex::require(library);
  EXPECT_EQ(annex, workspace / "HVL_LibraryAnnex");
  EXPECT_TRUE(fs::is_directory(annex));
  // A second call accepts the existing folder and returns the same path.
  EXPECT_EQ(LibraryAnnex::require(library), annex);

  TempDir other;
  // The name must be free before the link can be made; remove succeeds because the annex is still
  // empty.
  fs::remove(annex);
  fs::create_directory_symlink(other.path(), annex);
  // Written out by hand because EXPECT_THROW checks only the type, and the message matters here
  // too.
  try {
    LibraryAnnex::require(library);
    FAIL() << "a linked annex was accepted";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "Redirected production storage rejected.");
  }
  // Removes the link and not the folder it points to, freeing the name for an ordinary file, which
  // must also be refused.
  fs::remove(annex);
  writeFile(annex, "not a folder");
  EXPECT_THROW(LibraryAnnex::require(library), StateError);
}

}  // namespace
}  // namespace hvl
