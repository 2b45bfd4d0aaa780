/*
 * Runs PhotoResearch::collect from end to end against a local test server and checks the saved
 * files, credits, warnings and requests. For each category the search tries the plant's toolbox
 * pages, then Wikimedia Commons and, for a whole plant, iNaturalist observations, moving on only
 * while no usable image has been found. A source that fails adds a warning and does not stop the
 * search. A test first registers pages and images with sources, then calls collect, then compares
 * the result with the server's request log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/research/photo_research.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_clock.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using peers::PhotoReply;
using peers::PhotoSources;
using Strings = std::vector<std::string>;

const std::string kToolbox = "plants.ces.ncsu.test";
const std::string kCommons = "commons.wikimedia.test";
const std::string kUpload = "upload.wikimedia.test";
const std::string kStatic = "static.inaturalist.test";
const std::string kInat = "api.inaturalist.test";

std::string https(const std::string& host, const std::string& path) { return "https://" + host + path; }

class PhotoCollect : public ::testing::Test {
 protected:
  void SetUp() override { standin.start(); }

  // Serves an image and gives its address.
  std::string image(const std::string& host, const std::string& path, std::string bytes) {
    sources.serve(host, path, PhotoReply::image(std::move(bytes)));
    return https(host, path);
  }
  PhotoSources::PageImage pageImage(const std::string& address, const std::string& caption) {
    PhotoSources::PageImage i;
    i.address = address;
    i.alt = caption;
    i.attribution = "NC State Extension";
    // The licence arrives as a link, and collect has to split it into the text, CC BY-NC 3.0, and
    // the address in its href.
    i.licenseHtml = "<a href=\"https://creativecommons.org/licenses/by-nc/3.0/\">CC BY-NC 3.0</a>";
    return i;
  }
  PhotoSources::CommonsFile commonsFile(const std::string& title, const std::string& thumb,
                                        const std::string& description) {
    // The artist comes wrapped in HTML, while the result is expected to carry the bare text "A.
    // Botanist".
    return {title,          thumb,
            thumb,          https(kCommons, "/wiki/" + title),
            description,    "<span>A. Botanist</span>",
            "CC BY-SA 4.0", "https://creativecommons.org/licenses/by-sa/4.0"};
  }
  PhotoResearchResult collect(const std::string& name, Strings categories, const std::string& kind = "Plant",
                              Strings sourceUrls = {}) {
    PhotoCollectOptions options;
    options.categories = std::move(categories);
    options.entryKind = kind;
    options.clock = &clock;
    options.onProgress = [this](int done, int total) { progress.emplace_back(done, total); };
    // The annex folder does not exist beforehand, so collect has to create it together with its
    // own subfolder.
    return PhotoResearch::collect(name, sourceUrls, parent.path() / "annex", options);
  }
  Strings pathsAsked(const std::string& host) {
    Strings out;
    // Keeps the order of the log, so comparing the whole list checks the sequence and the absence
    // of further requests at once.
    for (const auto& r : sources.requestsTo(host)) out.push_back(r.path);
    return out;
  }
  Strings valuesAsked(const std::string& host, const std::string& key) {
    Strings out;
    // A request without the key adds nothing, and one that repeats the key adds each value.
    for (const auto& r : sources.requestsTo(host))
      for (const auto& [k, v] : r.query)
        if (k == key) out.push_back(v);
    return out;
  }

  test::PhotoStandin standin;
  // Has to stay below standin: members are initialised in the order of declaration, and this
  // reference is bound to an object that standin holds.
  PhotoSources& sources = *standin.sources;
  test::TempDir parent{"hvl-photos"};
  // The result folder is named after this time, which lets a test state the exact path.
  test::TestClock clock{test::TestClock::kJanuary2026};
  std::vector<std::pair<int, int>> progress;
};

TEST_F(PhotoCollect, ToolboxFirstThenCommonsForWhatThePageLacks) {
  std::string habit = peers::makeJpeg(320, 240, 1), leaves = peers::makePng(160, 120, 2);
  std::string habitUrl = image(kToolbox, "/media/acer_habit.jpg", habit);
  sources.toolboxPage("acer-rubrum",
                      PhotoSources::toolboxHtml("Acer rubrum (Red Maple) | Plant Toolbox",
                                                {pageImage("/media/acer_habit.jpg", "Tree habit in a landscape")}));
  // Neither the title nor the description of this file speaks of leaves, so it scores zero for
  // leaf and is passed over although it is listed first.
  std::string autumnUrl = image(kUpload, "/thumb/autumn.jpg", peers::makeJpeg(320, 240, 3));
  std::string leavesUrl = image(kUpload, "/thumb/leaves.png", leaves);
  sources.commons("\"Acer rubrum\" leaf leaves",
                  PhotoReply::json(PhotoSources::commonsJson(
                      {commonsFile("File:Acer rubrum autumn.jpg", autumnUrl, "Red maple in October"),
                       commonsFile("File:Acer rubrum foliage.png", leavesUrl, "<p>Leaf <b>detail</b></p>")})));

  auto result = collect("Acer rubrum", {"whole", "leaf"});

  EXPECT_EQ(result.folder, parent.path() / "annex" / ("ai-images-" + std::to_string(test::TestClock::kJanuary2026)));
  ASSERT_EQ(result.photos.size(), 2u);
  // The page gives the image as a relative address, /media/acer_habit.jpg; the result has to hold
  // the absolute one, resolved against the host of the page.
  EXPECT_EQ(
      result.photos[0],
      (ResearchPhoto{"whole", habitUrl, https(kToolbox, "/plants/acer-rubrum/"), "NC State Extension", "CC BY-NC 3.0",
                     "https://creativecommons.org/licenses/by-nc/3.0/", result.folder / "whole.jpg", "jpg"}));
  EXPECT_EQ(result.photos[1],
            (ResearchPhoto{"leaf", leavesUrl, https(kCommons, "/wiki/File:Acer rubrum foliage.png"), "A. Botanist",
                           "CC BY-SA 4.0", "https://creativecommons.org/licenses/by-sa/4.0", result.folder / "leaf.png",
                           "png"}));
  EXPECT_EQ(test::readFile(result.folder / "whole.jpg"), habit);
  EXPECT_EQ(test::readFile(result.folder / "leaf.png"), leaves);
  EXPECT_EQ(result.warnings, Strings{});
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
  // The whole plant never reached Commons, the zero-score leaf file was never
  // downloaded, and nothing asked iNaturalist.
  EXPECT_EQ(valuesAsked(kCommons, "gsrsearch"), Strings{"\"Acer rubrum\" leaf leaves"});
  EXPECT_EQ(pathsAsked(kUpload), Strings{"/thumb/leaves.png"});
  EXPECT_TRUE(sources.requestsTo(kInat).empty());
}

TEST_F(PhotoCollect, TheSameImageIsSavedOnlyForItsFirstCategory) {
  image(kToolbox, "/media/both.jpg", peers::makeJpeg(320, 240, 4));
  sources.toolboxPage("acer-rubrum",
                      PhotoSources::toolboxHtml("Acer rubrum", {pageImage("/media/both.jpg", "Leaves and flowers")}));
  auto result = collect("Acer rubrum", {"leaf", "flower"});
  ASSERT_EQ(result.photos.size(), 1u);
  EXPECT_EQ(result.photos[0].category, "leaf");
  // No Commons answer was registered for flowers. That counts as an empty search and not as a
  // failed one, so the missing flower is the only warning.
  EXPECT_EQ(result.warnings, Strings{"No suitable flower photograph found. Add one manually if available."});
  // The caption fits both categories, yet the image is asked for once: flower drops it without a
  // second download.
  EXPECT_EQ(pathsAsked(kToolbox), (Strings{"/plants/acer-rubrum/", "/media/both.jpg"}));
}

TEST_F(PhotoCollect, SmallFilesAndOtherFormatsArePassedOverSilently) {
  // At 4006 bytes this is well above the size of the cut JPEG below, so only its format can be the
  // reason for refusal.
  std::string gif = "GIF89a" + std::string(4000, '\x01');
  // The first 999 bytes of a real JPEG still begin like one, so here only the size can be the
  // reason: one byte short of the 1000 that the demo test expects as a minimum.
  std::string tiny = peers::makeJpeg(320, 240, 5).substr(0, 999);
  std::string webp = peers::makeWebp(320, 240, 6);
  image(kToolbox, "/media/a.gif", gif);
  image(kToolbox, "/media/b.jpg", tiny);
  std::string good = image(kToolbox, "/media/c.webp", webp);
  // The two unusable files come first, so the good one is reached only if each refusal leads on to
  // the next candidate.
  sources.toolboxPage("acer-rubrum", PhotoSources::toolboxHtml(
                                         "Acer rubrum", {pageImage("/media/a.gif", "Whole plant habit in a landscape"),
                                                         pageImage("/media/b.jpg", "Whole plant specimen"),
                                                         pageImage("/media/c.webp", "Tree")}));
  auto result = collect("Acer rubrum", {"whole"});
  ASSERT_EQ(result.photos.size(), 1u);
  EXPECT_EQ(result.photos[0].sourceUrl, good);
  EXPECT_EQ(result.photos[0].extension, "webp");
  EXPECT_EQ(test::readFile(result.photos[0].file), webp);
  EXPECT_EQ(result.warnings, Strings{});
  EXPECT_EQ(pathsAsked(kToolbox), (Strings{"/plants/acer-rubrum/", "/media/a.gif", "/media/b.jpg", "/media/c.webp"}));
  EXPECT_EQ(fs::directory_iterator(result.folder)->path().filename(), "whole.webp");
}

TEST_F(PhotoCollect, AZeroScoreWholeCandidateIsTakenWithAWarning) {
  image(kToolbox, "/media/plain.jpg", peers::makeJpeg(320, 240, 7));
  // The caption repeats the name and mentions no plant part, which gives a score of zero. For
  // whole such an image is still accepted, with a warning that asks for a check by eye.
  sources.toolboxPage("acer-rubrum",
                      PhotoSources::toolboxHtml("Acer rubrum", {pageImage("/media/plain.jpg", "Acer rubrum")}));
  auto result = collect("Acer rubrum", {"whole", "leaf"});
  ASSERT_EQ(result.photos.size(), 1u);
  EXPECT_EQ(result.photos[0].category, "whole");
  EXPECT_EQ(result.warnings,
            (Strings{"The whole candidate from NC State has no part-specific description; verify its identity "
                     "visually before saving.",
                     "No suitable leaf photograph found. Add one manually if available."}));
}

TEST_F(PhotoCollect, AGenusNameReadsTheGenusPageAndTakesAnySpeciesObservation) {
  sources.toolboxPage("ilex", PhotoSources::toolboxHtml("Holly (Ilex) | Plant Toolbox", {}));
  // The observation below lists square.jpg, but only medium.jpg is served, so collect has to
  // change the size in the address before it downloads.
  std::string observed = image(kStatic, "/photos/77/medium.jpg", peers::makeJpeg(320, 240, 8));
  sources.observations("Ilex",
                       PhotoReply::json(PhotoSources::observationsJson(
                           {{4242, "Ilex opaca", {{https(kStatic, "/photos/77/square.jpg"), "(c) Obs", "cc-by"}}}})));

  // The "spp." is dropped: Ilex alone forms the page address, the Commons search and the taxon
  // name. An observation of Ilex opaca is accepted because the name asked for covers the whole
  // genus.
  auto result = collect("Ilex spp.", {"whole"});

  ASSERT_EQ(result.photos.size(), 1u);
  // An observation brings a licence code but no licence address, so that field stays empty.
  EXPECT_EQ(result.photos[0], (ResearchPhoto{"whole", observed, "https://www.inaturalist.test/observations/4242",
                                             "(c) Obs", "cc-by", "", result.folder / "whole.jpg", "jpg"}));
  EXPECT_EQ(result.warnings,
            (Strings{"This is a genus-level name. Photographs may depict different species within the genus and must "
                     "be checked individually.",
                     "iNaturalist observation selected for whole plant; review the photograph before accepting."}));
  EXPECT_EQ(pathsAsked(kToolbox), Strings{"/plants/ilex/"});
  EXPECT_EQ(valuesAsked(kCommons, "gsrsearch"), Strings{"\"Ilex\" plant habit"});
  EXPECT_EQ(valuesAsked(kInat, "taxon_name"), Strings{"Ilex"});
}

TEST_F(PhotoCollect, ADiseaseGetsNoObservationFallback) {
  // This observation fits the name, so the empty request log below shows that the entry kind stops
  // the fallback, not a lack of data.
  sources.observations("Phytophthora ramorum",
                       PhotoReply::json(PhotoSources::observationsJson(
                           {{1, "Phytophthora ramorum", {{https(kStatic, "/photos/1/square.jpg"), "(c) X", "cc0"}}}})));
  auto result = collect("Phytophthora ramorum", {"whole"}, "Disease");
  EXPECT_TRUE(result.photos.empty());
  EXPECT_EQ(result.warnings, Strings{"No suitable whole photograph found. Add one manually if available."});
  // The kind also changes the search words: a plant would be searched for with "plant habit".
  EXPECT_EQ(valuesAsked(kCommons, "gsrsearch"), Strings{"\"Phytophthora ramorum\" disease symptoms plant"});
  EXPECT_TRUE(sources.requestsTo(kInat).empty());
  EXPECT_TRUE(sources.requestsTo(kToolbox).empty());  // only plants have a toolbox page of their own
}

TEST_F(PhotoCollect, FailuresBecomeWarningsAndTheSearchGoesOn) {
  sources.serve(kToolbox, "/plants/acer-rubrum/", PhotoReply::failure(500));
  // Nothing is served at this address, so the Commons search succeeds and the download then ends
  // in HTTP 404.
  std::string missing = https(kUpload, "/thumb/missing.jpg");
  sources.commons(
      "\"Acer rubrum\" plant habit",
      PhotoReply::json(PhotoSources::commonsJson({commonsFile("File:Acer rubrum habit.jpg", missing, "Tree habit")})));
  sources.commons("\"Acer rubrum\" leaf leaves", PhotoReply::failure(503));
  sources.observations("Acer rubrum", PhotoReply::failure(500));

  auto result = collect("Acer rubrum", {"whole", "leaf"});

  EXPECT_TRUE(result.photos.empty());
  // The order follows the search: whole tries the toolbox page, Commons and iNaturalist before it
  // gives up, then leaf asks Commons. The toolbox failure appears once, although two categories
  // were wanted. Leaf has no iNaturalist warning, because that fallback is used for whole only.
  EXPECT_EQ(
      result.warnings,
      (Strings{
          "NC State photo page unavailable: HttpException: HTTP 500, uri = " + https(kToolbox, "/plants/acer-rubrum/"),
          "Unable to download whole candidate from Wikimedia Commons: HttpException: HTTP 404, uri = " + missing,
          "iNaturalist fallback unavailable: HttpException: HTTP 500, uri = " +
              PhotoResearch::inaturalistQueryUrl("Acer rubrum"),
          "No suitable whole photograph found. Add one manually if available.",
          "Wikimedia Commons leaf search unavailable: HttpException: HTTP 503, uri = " +
              PhotoResearch::commonsQueryUrl("Acer rubrum", "leaf", "Plant"),
          "No suitable leaf photograph found. Add one manually if available."}));
  // Progress counts finished categories, whether or not a photograph was found for them.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
}

TEST_F(PhotoCollect, AnAnswerThatIsNoJsonObjectIsASearchFailure) {
  sources.toolboxPage("acer-rubrum", PhotoSources::toolboxHtml("Acer rubrum", {}));
  // This reply is valid JSON but an array, while the next one is no JSON at all. Both count as
  // failed searches, and each category also gets its "No suitable" warning, which makes four.
  sources.commons("\"Acer rubrum\" flowers", PhotoReply::json("[1, 2]"));
  sources.commons("\"Acer rubrum\" fruit berries", PhotoReply::html("<html>maintenance</html>"));
  auto result = collect("Acer rubrum", {"flower", "fruit"});
  ASSERT_EQ(result.warnings.size(), 4u);
  EXPECT_EQ(result.warnings[0],
            "Wikimedia Commons flower search unavailable: FormatException: Expected a JSON object.");
  // Only the beginning is compared, since the text after it depends on the JSON parser.
  EXPECT_EQ(result.warnings[2].rfind("Wikimedia Commons fruit search unavailable: FormatException: ", 0), 0u);
}

TEST_F(PhotoCollect, OnlyTheFirstSevenCandidatesOfAListAreTried) {
  std::vector<PhotoSources::PageImage> images;
  // Equal captions give equal scores, so the order on the page decides and number 8 comes last.
  for (int i = 1; i <= 8; ++i) images.push_back(pageImage("/media/" + std::to_string(i) + ".jpg", "Tree habit"));
  // Only the eighth image exists, so a photograph in the result would mean that the limit of seven
  // was passed.
  image(kToolbox, "/media/8.jpg", peers::makeJpeg(320, 240, 9));  // 1 to 7 are missing
  sources.toolboxPage("acer-rubrum", PhotoSources::toolboxHtml("Acer rubrum", images));
  auto result = collect("Acer rubrum", {"whole"});
  EXPECT_TRUE(result.photos.empty());
  Strings asked = pathsAsked(kToolbox);
  EXPECT_EQ(asked.size(), 8u);  // the page and seven images
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/media/8.jpg"), 0);
  EXPECT_EQ(std::count_if(result.warnings.begin(), result.warnings.end(),
                          [](const std::string& w) {
                            // A search with rfind from position 0 can match only at the start,
                            // which makes this a prefix test.
                            return w.rfind("Unable to download whole candidate from NC State: ", 0) == 0;
                          }),
            7);
}

TEST_F(PhotoCollect, AtMostThreeToolboxPagesAndOnlyThoseWhoseTitleNamesThePlant) {
  image(kToolbox, "/media/oak.jpg", peers::makeJpeg(320, 240, 10));
  std::string glory = image(kToolbox, "/media/glory.jpg", peers::makeJpeg(320, 240, 11));
  sources.toolboxPage("acer-rubrum", PhotoSources::toolboxHtml("Acer rubrum", {}));
  sources.toolboxPage("quercus-alba", PhotoSources::toolboxHtml("Quercus alba", {pageImage("/media/oak.jpg", "Tree")}));
  sources.toolboxPage("acer-rubrum-october-glory", PhotoSources::toolboxHtml("Acer rubrum 'October Glory'",
                                                                             {pageImage("/media/glory.jpg", "Tree")}));
  sources.toolboxPage("late", PhotoSources::toolboxHtml("Acer rubrum", {}));
  // In turn: a foreign host, which is ignored; the plant's own page, read once although the name
  // leads to it as well; a page titled for another plant, whose image is not used; the page that
  // supplies the photograph; and one page too many. The oak page still uses up one of the three
  // reads.
  Strings urls = {"https://example.test/plants/acer-rubrum/", https(kToolbox, "/plants/acer-rubrum/"),
                  https(kToolbox, "/plants/quercus-alba/"), https(kToolbox, "/plants/acer-rubrum-october-glory/"),
                  https(kToolbox, "/plants/late/")};

  auto result = collect("Acer rubrum", {"whole"}, "Plant", urls);

  ASSERT_EQ(result.photos.size(), 1u);
  EXPECT_EQ(result.photos[0].sourceUrl, glory);
  EXPECT_EQ(result.photos[0].pageUrl, https(kToolbox, "/plants/acer-rubrum-october-glory/"));
  EXPECT_EQ(pathsAsked(kToolbox), (Strings{"/plants/acer-rubrum/", "/plants/quercus-alba/",
                                           "/plants/acer-rubrum-october-glory/", "/media/glory.jpg"}));
  EXPECT_EQ(result.warnings, Strings{});
}

TEST_F(PhotoCollect, EveryCallGetsAFolderOfItsOwn) {
  // Both calls read the same time and would arrive at the same folder name, so the second has to
  // find another one instead of sharing the first folder.
  test::TestClock frozen{test::TestClock::kJanuary2026};
  PhotoCollectOptions options;
  // An empty list differs from leaving categories unset: it names nothing to search for, while
  // unset gives six photographs in the demo test.
  options.categories = Strings{};
  options.clock = &frozen;
  auto first = PhotoResearch::collect("Acer rubrum", {}, parent.path(), options);
  auto second = PhotoResearch::collect("Acer rubrum", {}, parent.path(), options);
  EXPECT_NE(first.folder, second.folder);
  EXPECT_TRUE(fs::is_directory(first.folder));
  EXPECT_TRUE(fs::is_directory(second.folder));
}

TEST_F(PhotoCollect, AFolderThatCannotBeMadeFailsTheCall) {
  // A file in the place of the folder means no directory can be made beneath it. The empty request
  // log shows that the folder comes before the first request.
  test::writeFile(parent.path() / "annex", "a file where the folder should go");
  EXPECT_ANY_THROW(collect("Acer rubrum", {"whole"}));
  EXPECT_TRUE(sources.requests().empty());
}

TEST_F(PhotoCollect, TheDemoAnswersAnyNameWithRealImages) {
  sources.enableDemo();
  PhotoCollectOptions options;
  auto plant = PhotoResearch::collect("Magnolia grandiflora", {}, parent.path(), options);
  ASSERT_EQ(plant.photos.size(), 6u);
  for (const auto& photo : plant.photos) {
    SCOPED_TRACE(photo.category);
    // Works out the format again from the saved bytes, so the extension has to agree with the
    // content and not just with the address.
    EXPECT_EQ(PhotoResearch::extensionForBytes(test::readFile(photo.file)), photo.extension);
    EXPECT_GE(fs::file_size(photo.file), 1000u);
  }
  // An insect has no toolbox page of its own, so both photographs must come from the other
  // sources.
  options.entryKind = "Insect";
  options.categories = Strings{"whole", "leaf"};
  auto insect = PhotoResearch::collect("Popillia japonica", {}, parent.path(), options);
  EXPECT_EQ(insect.photos.size(), 2u);
}

}  // namespace
}  // namespace hvl
