/*
 * Hands ready-made answers of three photo sources to the parse functions of PhotoResearch and
 * compares the PhotoCandidate records that come back: an HTML page of the plant toolbox, a Commons
 * query answer and an iNaturalist observations answer. Well-formed JSON comes from the
 * PhotoSources builders, while malformed JSON is written out by hand. Each parser also receives
 * the address its answer came from, which serves as pageUrl when nothing more exact is known.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/research/html_document.h"
#include "app/research/photo_research.h"
#include "tests/peers/photo_sources.h"

namespace hvl {
namespace {

using peers::PhotoSources;

// The closing slash matters: images/bark.webp resolves below acer-rubrum/, and without the slash
// it would replace that last path segment.
const std::string kPage = "https://plants.ces.ncsu.test/plants/acer-rubrum/";

// A toolbox page as the site writes it: lazy-loaded images, licence fragments
// with links, captions in figures, and images the allow-list must drop.
const char* kToolboxHtml = R"(<!DOCTYPE html>
<html><head><title>Acer rubrum (Red Maple) | North Carolina Extension Gardener Plant Toolbox</title></head>
<body>
<header><img src="https://cdn.hvl.test/logo.png" alt="Extension logo"></header>
<figure class="plant-image">
  <img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" data-src=" /media/images/acer_form.jpg "
       data-original="/media/wrong.jpg" alt="Tree form" title="Fall colour"
       data-attrib=" Jane Roe &amp; Co. " data-license='&lt;a href="https://creativecommons.org/licenses/by/2.0/"&gt;CC BY 2.0&lt;/a&gt;'>
  <figcaption>Whole tree in a <b>landscape</b></figcaption>
</figure>
<div><img data-original="https://content.ces.ncsu.test/leaf.png" data-caption="Leaves" data-license=""></div>
<div><img data-lazy-src="images/bark.webp" alt="Bark"><p>no figure here</p></div>
<img src="https://images.hvl.test/flower.jpg" alt="Flower from elsewhere">
<img data-src="   " src="/media/ignored.jpg" alt="blank lazy address">
<img alt="no address at all">
</body></html>)";

// Seven images go in and three come out. The logo and the flower fail on their host, one image has
// a blank data-src, and one has no address. The tree image also shows the order of the address
// attributes: data-src is taken ahead of data-original and of the placeholder in src.
TEST(ToolboxPage, CandidatesInDocumentOrderWithTheirProvenance) {
  auto found = PhotoResearch::parseNC(kPage, kToolboxHtml);
  ASSERT_EQ(found.size(), 3u);

  // The caption joins alt, title and figcaption text with blanks. The licence attribute holds
  // escaped HTML, so once decoded it yields both the licence name, from the link's text, and the
  // licence address, from its href.
  EXPECT_EQ(found[0], (PhotoCandidate{"https://plants.ces.ncsu.test/media/images/acer_form.jpg", kPage,
                                      "Tree form Fall colour Whole tree in a landscape", "Jane Roe & Co.", "CC BY 2.0",
                                      "https://creativecommons.org/licenses/by/2.0/", "NC State"}));
  // An empty licence fragment and no author fall back to the fixed texts; the
  // parent without a figcaption adds nothing but a blank that trimming drops.
  EXPECT_EQ(found[1], (PhotoCandidate{"https://content.ces.ncsu.test/leaf.png", kPage, "Leaves", "Unknown",
                                      "Rights not specified", "", "NC State"}));
  // A relative address is resolved against the page.
  EXPECT_EQ(found[2].imageUrl, "https://plants.ces.ncsu.test/plants/acer-rubrum/images/bark.webp");
  EXPECT_EQ(found[2].caption, "Bark");
}

TEST(ToolboxPage, FirstPresentAddressAttributeWinsEvenWhenBlank) {
  // A blank data-src hides src: the image is skipped, not read from src.
  auto found = PhotoResearch::parseNC(kPage, R"(<img data-src="" src="/a.jpg"><img src="/b.jpg">)");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].imageUrl, "https://plants.ces.ncsu.test/b.jpg");
}

TEST(ToolboxPage, BrokenMarkupAndMalformedUtf8StillYieldImages) {
  // The title holds two bytes that never occur in UTF-8, the alt text ends in the first half of a
  // two-byte character, and body, figure, figcaption and i are never closed.
  std::string html =
      "<html><head><title>Acer rubrum \xff\xfe</title><body><p><figure><img data-src='/x.jpg' alt='a\xc3'"
      "><figcaption>Leaf <i>close-up";
  HtmlDocument document(html);
  EXPECT_TRUE(PhotoResearch::exactTaxon("Acer rubrum", document.first("title").text()));
  auto found = PhotoResearch::parseNC(kPage, html);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].imageUrl, "https://plants.ces.ncsu.test/x.jpg");
  // A search instead of an equality, because the caption may also contain whatever the broken alt
  // text was turned into.
  EXPECT_NE(found[0].caption.find("Leaf close-up"), std::string::npos);
}

const std::string kQuery = "https://commons.wikimedia.test/w/api.php?action=query";

TEST(CommonsAnswer, PagesInAnswerOrderFilteredByNameAndHost) {
  PhotoSources::CommonsFile good{"File:Acer rubrum leaves.jpg",
                                 "https://upload.wikimedia.test/thumb/a/ab/Acer.jpg/1200px-Acer.jpg",
                                 "https://upload.wikimedia.test/a/ab/Acer.jpg",
                                 "https://commons.wikimedia.test/wiki/File:Acer_rubrum_leaves.jpg",
                                 "<p>Red maple <b>foliage</b> in May</p>",
                                 "<a href=\"//commons.wikimedia.test/wiki/User:Roe\">J. Roe</a>",
                                 "CC BY-SA 4.0",
                                 "https://creativecommons.org/licenses/by-sa/4.0"};
  PhotoSources::CommonsFile otherTaxon = good;
  otherTaxon.title = "File:Acer saccharum.jpg";
  // This copy keeps good's description address, which still contains Acer_rubrum, so a name in
  // that address is not enough to match.
  otherTaxon.descriptionHtml = "Sugar maple";
  PhotoSources::CommonsFile foreignThumb = good;
  foreignThumb.title = "File:Acer rubrum bark.jpg";
  // The file's own address is still on an allowed host, yet the file is dropped: a refused
  // thumbnail is not replaced by the original, which serves only when no thumbnail is given.
  foreignThumb.thumbUrl = "https://images.hvl.test/Acer.jpg";
  PhotoSources::CommonsFile bare{
      "File:Acer rubrum flower.jpg", "", "https://upload.wikimedia.test/b/Acer2.jpg", "", "", "", "", ""};
  Json answer = parseJson(PhotoSources::commonsJson({bare, good, otherTaxon, foreignThumb}));

  auto found = PhotoResearch::parseCommons("Acer rubrum", answer, kQuery);
  ASSERT_EQ(found.size(), 2u);
  // Without a thumbnail the file's own address; without a description page
  // the query; without metadata the fixed texts.
  EXPECT_EQ(found[0],
            (PhotoCandidate{"https://upload.wikimedia.test/b/Acer2.jpg", kQuery, "File:Acer rubrum flower.jpg ",
                            "Unknown", "Rights not specified", "", "Wikimedia Commons"}));
  // Description and author arrive as HTML and are reduced to their text. Title and description are
  // joined by a blank that is not trimmed, which is why the caption of the bare file above ends in
  // one.
  EXPECT_EQ(found[1], (PhotoCandidate{good.thumbUrl, good.descriptionUrl,
                                      "File:Acer rubrum leaves.jpg Red maple foliage in May", "J. Roe", "CC BY-SA 4.0",
                                      "https://creativecommons.org/licenses/by-sa/4.0", "Wikimedia Commons"}));
}

TEST(CommonsAnswer, OddShapesGiveNoCandidates) {
  // Each text breaks off at a different level: no query, no pages, a page that is a number, an
  // empty imageinfo, an imageinfo that is a string. Each must give an empty list and not an
  // exception.
  for (const char* text : {R"({"batchcomplete":""})", R"({"query":{}})", R"({"query":{"pages":{"1":5}}})",
                           R"({"query":{"pages":{"1":{"title":"Acer rubrum","imageinfo":[]}}}})",
                           R"({"query":{"pages":{"1":{"title":"Acer rubrum","imageinfo":"x"}}}})"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(PhotoResearch::parseCommons("Acer rubrum", parseJson(text), kQuery).empty());
  }
}

const std::string kObservations = "https://api.inaturalist.test/v1/observations?taxon_name=x";

TEST(ObservationsAnswer, StrictNameFirstTwoPhotosMediumSize) {
  // Observation 11 falls to the strict name comparison, since a variety is not the species.
  // Observation 12 has three photos and only the first two are taken. The third entry is on a
  // foreign host, and the last has no id and an empty licence.
  std::vector<PhotoSources::Observation> observations = {
      {11, "Acer rubrum var. trilobum", {{"https://static.inaturalist.test/photos/1/square.jpg", "(c) A", "cc-by"}}},
      {12,
       "Acer rubrum",
       {{"https://static.inaturalist.test/photos/2/square.jpg", "(c) B", "cc-by-nc"},
        {"https://open-data.inaturalist.test/photos/3/square.jpeg", std::nullopt, std::nullopt},
        {"https://static.inaturalist.test/photos/4/square.jpg", "(c) B", "cc-by"}}},
      {std::nullopt, "ACER RUBRUM", {{"https://images.hvl.test/photos/5/square.jpg", "(c) C", ""}}},
      {std::nullopt, "Acer rubrum", {{"https://static.inaturalist.test/photos/6/square.jpg", "(c) D", ""}}},
  };
  auto found = PhotoResearch::parseINaturalist("Acer rubrum", parseJson(PhotoSources::observationsJson(observations)),
                                               kObservations);
  const std::string caption = "Acer rubrum observation photo — whole plant must be verified visually";
  ASSERT_EQ(found.size(), 3u);
  // Only the size word in the address changes, square to medium; the extension stays, .jpg here
  // and .jpeg in the next photo.
  EXPECT_EQ(found[0], (PhotoCandidate{"https://static.inaturalist.test/photos/2/medium.jpg",
                                      "https://www.inaturalist.test/observations/12", caption, "(c) B", "cc-by-nc", "",
                                      "iNaturalist"}));
  EXPECT_EQ(found[1], (PhotoCandidate{"https://open-data.inaturalist.test/photos/3/medium.jpeg",
                                      "https://www.inaturalist.test/observations/12", caption, "Unknown",
                                      "All rights reserved / not specified", "", "iNaturalist"}));
  EXPECT_EQ(found[2].pageUrl, kObservations);  // no id
  EXPECT_EQ(found[2].license, "All rights reserved / not specified");
}

// Comparing a genus name for equality would turn down every species, so the genus word decides
// instead: Ilex opaca passes and Prunus serotina does not.
TEST(ObservationsAnswer, GenusNameSkipsTheStrictComparison) {
  Json answer = parseJson(PhotoSources::observationsJson(
      {{1, "Ilex opaca", {{"https://static.inaturalist.test/photos/1/square.jpg", "(c) A", "cc0"}}},
       {2, "Prunus serotina", {{"https://static.inaturalist.test/photos/2/square.jpg", "(c) B", "cc0"}}}}));
  auto found = PhotoResearch::parseINaturalist("Ilex spp.", answer, kObservations);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].imageUrl, "https://static.inaturalist.test/photos/1/medium.jpg");
}

TEST(ObservationsAnswer, APhotoThatIsNoObjectKeepsItsPlace) {
  // The limit of two counts places in the photos array before looking at what they hold: the
  // string takes the first, photo 2 the second, and photo 3 is cut off. In observation 8 the taxon
  // is a string, not an object with a name, so it yields nothing and raises no error.
  Json answer = parseJson(R"({"results":[{"id":7,"taxon":{"name":"Acer rubrum"},"photos":[
      "junk", {"url":"https://static.inaturalist.test/photos/2/square.jpg"},
      {"url":"https://static.inaturalist.test/photos/3/square.jpg"}]},
      {"id":8,"taxon":"Acer rubrum","photos":[{"url":"https://static.inaturalist.test/photos/9/square.jpg"}]}]})");
  auto found = PhotoResearch::parseINaturalist("Acer rubrum", answer, kObservations);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].imageUrl, "https://static.inaturalist.test/photos/2/medium.jpg");
}

}  // namespace
}  // namespace hvl
