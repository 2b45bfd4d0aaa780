/*
 * Builds a batch from its payload and the SHA-256 of that payload.
 */
#include "app/publication/x10_publication_batch.h"

#include "app/base/sha256.h"

namespace hvl {

X10PublicationBatch::X10PublicationBatch(std::string payload)
    : _payload(std::move(payload)), _batchSha256(sha256Hex(_payload)) {}

}  // namespace hvl
