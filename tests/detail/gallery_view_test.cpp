#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/core/ui/photo_gallery_view.h"

namespace hvl::test {
namespace {

Photo photo(const std::string& id, const std::string& plant, const std::string& category, int64_t updatedAt = 10) {
  return Photo(id, plant, category, id + ".png", updatedAt);
}

std::vector<std::string> idsOf(const std::vector<Photo>& photos) {
  std::vector<std::string> ids;
  for (const Photo& p : photos) ids.push_back(p.id());
  return ids;
}

TEST(PhotoGalleryView, OrdersByEntryThenCategoryKeyThenDisplayOrder) {
  // Stored order puts w2 before w1 within the whole group of entry "a".
  std::vector<Photo> photos = {photo("w1", "a", "whole", 1), photo("w2", "a", "whole", 2),
                               photo("b1", "a", "bark_stem"), photo("f1", "b", "flower"), photo("l1", "a", "leaf")};
  Presentations rows = {{"w2", 0, true, 5}, {"w1", 1, false, 5}};
  PhotoGalleryView view(photos, rows);
  EXPECT_EQ(idsOf(view.orderedPhotos()), (std::vector<std::string>{"b1", "l1", "w2", "w1", "f1"}));
  EXPECT_TRUE(view.isPrimary("w2"));
  EXPECT_FALSE(view.isPrimary("w1"));
  // Every group has a primary, stored or not; an id outside the model has none.
  EXPECT_TRUE(view.isPrimary("b1"));
  EXPECT_FALSE(view.isPrimary("elsewhere"));
  EXPECT_EQ(view.photos().size(), 5u);
}

TEST(PhotoGalleryView, ThumbnailsWithoutPlacementsTakeTheEarliestWholePhotograph) {
  std::vector<Photo> photos = {photo("z", "a", "whole", 7), photo("m", "a", "whole", 3), photo("k", "a", "whole", 3),
                               photo("q", "b", "leaf", 1), photo("r", "c", "whole", 9)};
  PhotoGalleryView view(photos, {});
  auto thumbnails = view.wholePlantThumbnails();
  ASSERT_EQ(thumbnails.size(), 2u);         // entry b has no whole-plant photograph
  EXPECT_EQ(thumbnails.at("a").id(), "k");  // smallest updated_at, tie by id
  EXPECT_EQ(thumbnails.at("c").id(), "r");
}

TEST(PhotoGalleryView, PlacementFormatErrorsPassToTheCaller) {
  std::vector<Photo> photos = {photo("w1", "a", "whole")};
  Presentations rows = {{"w1", 0, true, 1}, {"w1", 1, true, 1}};
  try {
    PhotoGalleryView view(photos, rows);
    FAIL() << "a duplicate placement was accepted";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "Duplicate photograph presentation metadata.");
  }
}

}  // namespace
}  // namespace hvl::test
