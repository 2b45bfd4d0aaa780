/*
 * Joins photographs to their stored placements once, at construction, and answers lookups from
 * that copy. The constructor indexes the placements by photo id; `placement()` looks them up
 * there, and the primary test, the sort and the thumbnail map go through it.
 */
#include "app/core/ui/photo_gallery_view.h"

#include <algorithm>
#include <tuple>

#include "app/base/text.h"

namespace hvl {

PhotoGalleryView::PhotoGalleryView(const std::vector<Photo>& photos, const Presentations& rows) : _photos(photos) {
  for (PhotoPresentation& placement : PhotoPresentationTransfer::snapshot(rows, _photos)) {
    // The key is copied out first, because the placement that holds it is moved in the same call.
    std::string id = placement.photo_id;
    _placements.insert_or_assign(std::move(id), std::move(placement));
  }
}

const PhotoPresentation* PhotoGalleryView::placement(const std::string& photoId) const {
  auto found = _placements.find(photoId);
  return found == _placements.end() ? nullptr : &found->second;
}

bool PhotoGalleryView::isPrimary(const std::string& photoId) const {
  const PhotoPresentation* found = placement(photoId);
  return found && found->is_primary;
}

std::vector<Photo> PhotoGalleryView::orderedPhotos() const {
  std::vector<Photo> ordered = _photos;
  auto orderOf = [this](const Photo& photo) {
    const PhotoPresentation* found = placement(photo.id());
    return found ? found->display_order : int64_t(0);
  };
  // The sort is stable, so photographs of one entry and category with equal display orders, or
  // with no placement (counted as 0), keep the order they were given in.
  std::stable_sort(ordered.begin(), ordered.end(), [&](const Photo& a, const Photo& b) {
    if (int c = text::compareUtf16(a.plant_id(), b.plant_id()); c != 0) return c < 0;
    if (int c = text::compareUtf16(a.category(), b.category()); c != 0) return c < 0;
    return orderOf(a) < orderOf(b);
  });
  return ordered;
}

std::map<std::string, Photo> PhotoGalleryView::wholePlantThumbnails() const {
  std::map<std::string, Photo> thumbnails;
  for (const Photo& photo : _photos)
    if (photo.category() == "whole" && isPrimary(photo.id())) thumbnails.insert_or_assign(photo.plant_id(), photo);
  return thumbnails;
}

}  // namespace hvl
