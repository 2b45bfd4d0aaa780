/*
 * Pins down the rules behind the photo search, each as a table of inputs and expected results:
 * which addresses may be used, how a taxon name becomes a page slug, when a text names the taxon,
 * how a caption scores, and which leading bytes give which file extension. The loops name the
 * current row through SCOPED_TRACE, so a failure shows which row broke and a new row needs no new
 * code.
 */
#include "app/research/photo_research.h"

#include <gtest/gtest.h>

#include <string>

namespace hvl {
namespace {

// Hosts must match in full; only the university domain admits subdomains, at any depth. Because
// the dot before the domain belongs to the test, evilncsu.test fails, and because the domain must
// stand at the end, ncsu.test.evil.test fails too.
TEST(PhotoResearchRules, AllowListTakesOnlyPlainHttpsOnTheImageHosts) {
  struct Case {
    const char* url;
    bool safe;
  };
  const Case cases[] = {
      {"https://plants.ces.ncsu.test/media/images/acer.jpg", true},
      {"https://content.ces.ncsu.test/media/acer.jpg", true},  // any host of the university domain
      {"https://deep.a.b.ncsu.test/x.png", true},
      {"https://ncsu.test/x.jpg", false},      // the domain itself is no image host
      {"https://evilncsu.test/x.jpg", false},  // needs the dot before the domain
      {"https://ncsu.test.evil.test/x.jpg", false},
      {"https://upload.wikimedia.test/a/ab/Acer.jpg", true},
      {"https://UPLOAD.Wikimedia.TEST/a/ab/Acer.jpg", true},         // host compared in lower case
      {"https://commons.wikimedia.test/wiki/File:Acer.jpg", false},  // the API host serves no images
      {"https://static.inaturalist.test/photos/1/medium.jpg", true},
      {"https://open-data.inaturalist.test/photos/1/medium.jpg", true},
      {"https://api.inaturalist.test/photos/1/medium.jpg", false},
      {"http://upload.wikimedia.test/a.jpg", false},
      {"https://user@upload.wikimedia.test/a.jpg", false},
      {"https://user:pw@upload.wikimedia.test/a.jpg", false},
      {"https://upload.wikimedia.test:443/a.jpg", false},  // an explicit port, even the default one
      {"https://upload.wikimedia.test:8443/a.jpg", false},
      {"https://images.hvl.test/a.jpg", false},
      {"upload.wikimedia.test/a.jpg", false},
      {"https://upload.wikimedia.test/a b.jpg", false},  // does not parse
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PhotoResearch::safePhotoUrl(c.url), c.safe);
  }
}

TEST(PhotoResearchRules, AllowListFollowsTheHostsItIsGiven) {
  // The strings are assigned by position, so their order must follow the members of
  // PhotoSourceHosts. The list replaces the default one: upload.wikimedia.test, accepted without a
  // list, is refused below.
  PhotoSourceHosts real{"plants.ces.ncsu.edu",    "ncsu.edu",
                        "commons.wikimedia.org",  "upload.wikimedia.org",
                        "api.inaturalist.org",    "www.inaturalist.org",
                        "static.inaturalist.org", "inaturalist-open-data.s3.amazonaws.com"};
  EXPECT_TRUE(PhotoResearch::safePhotoUrl("https://www.ces.ncsu.edu/wp-content/x.jpg", real));
  EXPECT_TRUE(PhotoResearch::safePhotoUrl("https://inaturalist-open-data.s3.amazonaws.com/photos/1/medium.jpg", real));
  EXPECT_FALSE(PhotoResearch::safePhotoUrl("https://s3.amazonaws.com/photos/1/medium.jpg", real));
  EXPECT_FALSE(PhotoResearch::safePhotoUrl("https://upload.wikimedia.test/a.jpg", real));
}

TEST(PhotoResearchRules, SlugOfTheToolboxPage) {
  struct Case {
    const char* name;
    const char* slug;
  };
  // Letters are lowered, and each run of blanks, punctuation or the × sign becomes one hyphen,
  // with none left at the ends: the quoted P.J.M. with its dots gives p-j-m.
  const Case cases[] = {
      {"Acer rubrum", "acer-rubrum"},
      {"  Ilex spp. ", "ilex"},
      {"Ilex SPP", "ilex"},
      {"Ilex\tspp.", "ilex"},
      {"Prunus × yedoensis", "prunus-yedoensis"},
      {"Rhododendron 'P.J.M.'", "rhododendron-p-j-m"},
      {"Cornus florida var. rubra", "cornus-florida-var-rubra"},
      {"Sppinus", "sppinus"},  // "spp" only as a word of its own
      {"Quercusspp.", "quercusspp"},
      {"Ilex spp. opaca", "ilex-spp-opaca"},  // only a final "spp" is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PhotoResearch::slug(c.name), c.slug);
  }
  EXPECT_EQ(PhotoResearch::toolboxPageUrl("Ilex spp."), "https://plants.ces.ncsu.test/plants/ilex/");
}

TEST(PhotoResearchRules, TaxonMatch) {
  struct Case {
    const char* name;
    const char* text;
    bool match;
  };
  // Name and text are reduced to words before comparing, so case, hyphens and repeated blanks do
  // not count. A name that leaves no words, such as three dots, matches nothing; otherwise it
  // would be found in every text.
  const Case cases[] = {
      {"Acer rubrum", "Acer rubrum | North Carolina Extension Gardener Plant Toolbox", true},
      {"Acer rubrum", "ACER-RUBRUM (red maple)", true},
      {"  Acer   rubrum ", "red maple, acer rubrum", true},
      {"Acer rubrum", "Acer saccharum", false},
      {"Acer rubrum", "Acer  rubrum", true},  // runs of blanks count as one
      {"Acer rubrum", "Acerrubrum", false},
      {"Ilex spp.", "Ilex opaca (American holly)", true},
      {"Ilex spp.", "File:Ilex-crenata.jpg", true},
      {"Ilex spp.", "Ilexa opaca", false},  // the genus as a whole word
      {"Ilex spp", "holly", false},
      {"", "anything", false},
      {"...", "anything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.text);
    EXPECT_EQ(PhotoResearch::exactTaxon(c.name, c.text), c.match);
  }
}

TEST(PhotoResearchRules, CaptionScoreByKindAndCategory) {
  struct Case {
    const char* category;
    const char* caption;
    const char* kind;
    int score;
  };
  // A score is the sum over the keywords found, without regard to case. The row depends on the
  // kind, so scores compare only within one kind: the same caption gives 4 for a weed and 5 for a
  // kind that reads the plant row.
  const Case cases[] = {
      {"whole", "Whole plant HABIT", "Plant", 7},  // "whole plant" 5 + "habit" 2
      {"leaf", "Leaves and a leaf", "Plant", 4},
      {"fruit", "A seed pod among berries", "Plant", 7},
      {"propagation", "Germinating seeds", "Plant", 2},  // keywords match inside words
      {"whole", "Whole plant", "Weed", 4},               // the weed row: "whole" 2 + "plant" 2
      {"whole", "Whole plant", "Shrub", 5},              // a kind not listed reads the plant row
      {"whole", "Adult beetle on a leaf", "Insect", 4},
      {"propagation", "Life cycle of the moth", "Insect", 5},
      {"flower", "Flower in bloom", "Disease", 0},
      {"flower", "", "Plant", 0},
      {"roots", "root and leaf", "Plant", 0},  // no such category
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.category + ": " + c.caption);
    EXPECT_EQ(PhotoResearch::captionScore(c.category, c.caption, c.kind), c.score);
  }
}

TEST(PhotoResearchRules, FileTypeByLeadingBytes) {
  // Takes ints because values above 127 would be a narrowing error in a list of signed chars. The
  // rest up to size is filled with zero bytes.
  auto bytes = [](std::initializer_list<int> head, size_t size) {
    std::string out;
    for (int b : head) out += char(b);
    out.resize(size, '\0');
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> extension;
  };
  // Rows with inner zero bytes give their length explicitly, as a string built from the bare
  // literal would end at the first zero. The two jpeg rows have the same head: 12 bytes are
  // enough, 11 are not.
  const Case cases[] = {
      {"jpeg", bytes({255, 216, 255, 224}, 12), "jpg"},
      {"png", bytes({137, 80, 78, 71, 13, 10, 26, 10}, 12), "png"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8L", 16), "webp"},
      {"riff but not webp", std::string("RIFF\x10\0\0\0AVI LIST", 16), std::nullopt},
      {"gif", std::string("GIF89a\x01\0\x01\0\0\0", 12), std::nullopt},
      {"jpeg under 12 bytes", bytes({255, 216, 255, 224}, 11), std::nullopt},
      {"html", "<!DOCTYPE html><html></html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PhotoResearch::extensionForBytes(c.bytes), c.extension);
  }
}

}  // namespace
}  // namespace hvl
