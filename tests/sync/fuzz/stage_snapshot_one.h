#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl::test {

// The first byte chooses what the rest is: a staged snapshot.json read as
// reconciliation reads it (0: as is, 1: legacy photographs prepared for
// review), or one server timestamp text (2). A snapshot's plant documents
// also go through the row conversion and back, which must give the same row.
// True when everything was accepted. Failures of the system's own kinds are
// the expected answers to bad input; anything else escapes and is a finding.
inline bool fuzzStageSnapshot(const uint8_t* data, size_t size) {
  using R = StageReconciliation;
  if (size == 0) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] % 3 == 2) return R::parseServerTimestamp(Json(std::string(bytes))).has_value();
    const Json manifest = parseJson(bytes, "Invalid JSON.", uniqueJsonKeys());
    const Json snapshot = R::snapshotFromVerifiedManifest(manifest, data[0] % 3 == 1);
    R::snapshotFingerprint(snapshot);
    R::_indexById(snapshot, "photos");
    int64_t revision = 0;
    const Json plants = R::_indexById(snapshot, "plants");
    for (const auto& [id, document] : plants.items()) {
      const Json row = R::_plantRowOf(document);
      if (R::_plantRowOf(R::_plantDocumentOf(row, ++revision)) != row)
        throw std::logic_error("plant row changed on its way through the document");
    }
    return true;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace hvl::test
