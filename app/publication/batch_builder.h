#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/publication/publication_batch.h"

namespace hvl {

// Builds the fingerprinted batch of every difference between an approved
// baseline snapshot and an approved result snapshot. The snapshot validation
// and fingerprints are PublicationSnapshot's (app/sync); this is the batch
// half. Both operations are pure: every refusal is a FormatError raised before
// anything is returned, and the same inputs always give the same payload text.
class BatchBuilder {
 public:
  static constexpr const char* fileBackedFormat = "tvn-x10a-file-backed-publication-v1";
  static constexpr const char* inlineFormat = "tvn-x10a-disposable-publication-v1";
  // Running total of distinct inline photograph bytes.
  static constexpr int64_t inlineMediaLimit = 16777216;

  BatchBuilder() = delete;

  // The only batch the system writes. `media` maps photo id to
  // {sha256, bytes, file_name} of the staged copy in the media ledger.
  static PublicationBatch prepareFileBacked(const std::string& baselineFingerprint, const Json& baseline,
                                            int64_t expectedCursor, const Json& result, const Json& media);

  // The inline form, only ever read back from an older store. `mediaBytes`
  // maps a SHA-256 digest to the photograph's bytes, one byte value (0..255)
  // per JSON array element.
  static PublicationBatch prepare(const std::string& baselineFingerprint, const Json& mediaBytes, const Json& baseline,
                                  int64_t expectedCursor, const Json& result);

  // A file name the media ledger may hold: 1-255 of [A-Za-z0-9_.-], not "."
  // or "..", not ending in ".".
  static bool isStagedFileName(const Json& value);
};

}  // namespace hvl
