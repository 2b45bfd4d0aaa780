#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/core/photo_presentation.h"
#include "app/core/plant.h"

namespace hvl {

// A read model over a set of photographs and their stored placements: which
// photograph is primary, the display order, and each entry's thumbnail.
// Immutable once built; users build a new one whenever they reload photographs.
class PhotoGalleryView {
 public:
  // The placements are the complete snapshot of `rows` over `photos`; its
  // format errors pass to the caller.
  PhotoGalleryView(const std::vector<Photo>& photos, const Presentations& rows);

  // False for an id the model does not know.
  bool isPrimary(const std::string& photoId) const;
  // Every photograph, by plant_id, then category key (both in code-unit
  // order), then display order.
  std::vector<Photo> orderedPhotos() const;
  // Entry id to that entry's primary photograph of category "whole".
  std::map<std::string, Photo> wholePlantThumbnails() const;

  const std::vector<Photo>& photos() const { return _photos; }
  const PhotoPresentation* placement(const std::string& photoId) const;

 private:
  const std::vector<Photo> _photos;
  std::unordered_map<std::string, PhotoPresentation> _placements;
};

}  // namespace hvl
