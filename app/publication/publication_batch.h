#pragma once

#include <string>

namespace hvl {

// One publication as a value: its canonical payload text and the SHA-256 of
// that text, which is the batch's identity in every outbox table, request id
// and binding. Readers never trust a stored batch; they rebuild it from the
// stored inputs and compare (see OutboxStore::_pendingBatch).
class PublicationBatch {
 public:
  // The digest is computed here, so the two can never disagree.
  explicit PublicationBatch(std::string payload);

  const std::string& payload() const { return _payload; }
  const std::string& batchSha256() const { return _batchSha256; }

 private:
  std::string _payload;
  std::string _batchSha256;
};

}  // namespace hvl
