#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/publication/outbox_store.h"
#include "app/publication/publication_batch.h"

namespace hvl {

// The records of one list of a snapshot by id, in list order.
struct RecordIndex {
  std::vector<std::string> ids;
  std::map<std::string, Json> records;
  const Json* find(const std::string& id) const;
};
// "Invalid JSON object", "Invalid archived server record ID", "Duplicate reconciled record".
RecordIndex _recordIndexOf(const Json& snapshot, const std::string& key);

// Before a publication may be activated, every receipt must be found in the
// server's change feed since the outbox cursor, every published record must
// stand in the reconciled snapshot exactly as it was sent, and every other
// difference between the outbox baseline and that snapshot must be explained
// by a change event. Every refusal is a FormatError; nothing is written.
class ReceiptValidation {
 public:
  static constexpr const char* recordFormat = "tvn-x18b5-receipt-validation-v1";

  ReceiptValidation() = delete;

  static void _validateReconciledRecords(const std::string& approvedFeedFingerprint, const Json& baseline,
                                         int64_t cursor, const PublicationBatch& batch, const std::vector<Json>& pages,
                                         const Json& reconciled, const Json& receipts, int64_t watermark);

  // The digest of the receipt-validation record of the outbox's pending
  // publication against this feed and reconciled snapshot.
  static std::string validateFileBackedApplicationReceipts(const OutboxStore& outbox,
                                                           const std::string& approvedFeedFingerprint,
                                                           const std::string& approvedReconciledFingerprint,
                                                           const std::vector<Json>& pages, const Json& reconciled,
                                                           int64_t watermark);

  // The citation of a photograph's metadata: its distinct trimmed texts of
  // citation, credit and source, joined with " | ".
  static std::string _citation(const Json& metadata);
};

}  // namespace hvl
