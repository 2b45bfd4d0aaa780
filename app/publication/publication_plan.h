#pragma once

#include <vector>

#include "app/base/json.h"
#include "app/publication/publication_batch.h"

namespace hvl {

// The request plan of a batch: one item per change, all plant items first,
// then all photo items, each keeping its order in the payload, and each with
// the request id SHA-256("<batch digest>:<position>") so a resent request
// carries the same id. Rebuilt on every call, never stored. Enqueue builds it
// once so that a batch whose plan cannot be built is refused before it is
// queued; the archived publication reads its items from here.
//
// Plant item: {kind "plant", id, expected_revision, plant, request_id}.
// Photo item: {kind "photo", id, plant_id, category, sha256, bytes, citation,
//              file_name, request_id}.
// Every refusal is a FormatError.
class PublicationPlan {
 public:
  PublicationPlan() = delete;
  static std::vector<Json> plan(const PublicationBatch& batch);
};

}  // namespace hvl
