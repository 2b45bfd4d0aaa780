/*
 * Checks the JSON form of a research photograph, alone and in a list, by writing it, reading it
 * back and feeding the readers malformed values. The single reader is strict about its members,
 * while the list reader also leaves out photographs whose file no longer exists.
 */
#include <gtest/gtest.h>

#include "app/base/json.h"
#include "app/core/type_error.h"
#include "app/research/research_photo.h"
#include "tests/support/temp_home.h"

namespace hvl::test {
namespace {

// The values are positional, in the same order as the JSON keys checked below. The file is only
// named here, so a test that needs it on disk writes it first.
ResearchPhoto sample(const std::filesystem::path& file, const std::string& category = "leaf") {
  return ResearchPhoto{category,
                       "https://upload.example/leaf.jpg",
                       "https://commons.example/wiki/File:Leaf.jpg",
                       ResearchPhoto::kUnknownAuthor,
                       "Rights not specified",
                       "",
                       file,
                       "jpg"};
}

TEST(ResearchPhoto, JsonFormHasTheEightStringKeysInOrderAndReadsBack) {
  TempDir dir;
  writeFile(dir / "leaf.jpg", "bytes");
  const ResearchPhoto photo = sample(dir / "leaf.jpg");
  const Json json = photo.toJson();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) {
    keys.push_back(it.key());
    EXPECT_TRUE(it->is_string()) << it.key();
  }
  // This order is not alphabetical, so the check also needs Json to keep its keys as they were
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "sourceUrl", "pageUrl", "author", "license", "licenseUrl",
                                            "file", "extension"}));
  EXPECT_EQ(json["file"], (dir / "leaf.jpg").string());
  EXPECT_EQ(ResearchPhoto::fromJson(parseJson(jsonText(json))), photo);
}

TEST(ResearchPhoto, ListReaderDropsPhotographsWhoseFileHasGone) {
  TempDir dir;
  writeFile(dir / "leaf.jpg", "bytes");
  writeFile(dir / "fruit.jpg", "bytes");
  // Of the three, gone.jpg was never written, so two come back, in their old order.
  const Json list = ResearchPhoto::toJsonList(
      {sample(dir / "leaf.jpg"), sample(dir / "gone.jpg", "flower"), sample(dir / "fruit.jpg", "fruit")});
  const std::vector<ResearchPhoto> read = ResearchPhoto::readList(list);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].category, "leaf");
  EXPECT_EQ(read[1].category, "fruit");
  EXPECT_EQ(read[0].author, "Unknown");
  // A null value reads as an empty list, whereas an object is refused with a TypeError in the next
  // test.
  EXPECT_TRUE(ResearchPhoto::readList(Json()).empty());
}

TEST(ResearchPhoto, RefusesMembersThatAreNotStrings) {
  TempDir dir;
  Json json = sample(dir / "leaf.jpg").toJson();
  // Each copy differs from a valid photograph in one member, so that member is what gets it
  // refused.
  Json missing = json;
  missing.erase("licenseUrl");
  Json number = json;
  number["extension"] = 5;
  for (const Json& bad : {missing, number, Json::array(), Json("text")})
    EXPECT_THROW(ResearchPhoto::fromJson(bad), TypeError) << jsonText(bad);
  EXPECT_THROW(ResearchPhoto::readList(Json::object()), TypeError);
}

}  // namespace
}  // namespace hvl::test
