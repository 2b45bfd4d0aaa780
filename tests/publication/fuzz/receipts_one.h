#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/publication/change_feed.h"
#include "app/publication/publication_batch.h"
#include "app/publication/receipt_validation.h"
#include "app/sync/publication_snapshot.h"

namespace hvl::test {

// One input is one JSON object holding what the validation of a finished
// publication weighs: {"payload", "baseline", "cursor", "receipts", "pages",
// "watermark", "reconciled"}. The payload is the batch text itself when it is
// a string. The feed counts as approved, so its fingerprint is taken from the
// pages given and the rules behind it are reached. True when the receipts are
// accepted. Failures of the system's own kinds are the expected answers to bad
// input; anything else escapes and is a finding.
inline bool fuzzReceipts(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const Json input = parseJson(bytes, "Invalid JSON object", uniqueJsonKeys());
    needFormat(input.is_object(), "Invalid JSON object");
    const Json empty;
    auto part = [&](std::string_view key) -> const Json& {
      const Json* value = jsonMember(input, key);
      return value ? *value : empty;
    };
    const Json& payload = part("payload");
    const PublicationBatch batch(payload.is_string() ? payload.get<std::string>() : jsonText(payload));
    std::vector<Json> pages;
    if (part("pages").is_array())
      for (const Json& page : part("pages")) pages.push_back(page);
    const int64_t cursor = jsonInt64(jsonMember(input, "cursor")).value_or(0);
    const int64_t watermark = jsonInt64(jsonMember(input, "watermark")).value_or(0);
    const Json& reconciled = part("reconciled");
    if (reconciled.is_object()) PublicationSnapshot::fileBackedSnapshotFingerprint(reconciled);
    ReceiptValidation::_validateReconciledRecords(ChangeFeed::fingerprint(pages), part("baseline"), cursor, batch,
                                                  pages, reconciled, part("receipts"), watermark);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace hvl::test
