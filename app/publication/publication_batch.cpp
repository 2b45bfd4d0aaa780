/*
 * Stores the payload text and hashes the stored member, not the moved-from argument.
 */
#include "app/publication/publication_batch.h"

#include "app/base/sha256.h"

namespace hvl {

PublicationBatch::PublicationBatch(std::string payload)
    : _payload(std::move(payload)), _batchSha256(sha256Hex(_payload)) {}

}  // namespace hvl
