#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/base/json.h"
#include "app/publication/photo_mutation_queue.h"
#include "app/sync/https_transport.h"

namespace hvl {

// Sends queued photograph mutations to the NAS, one request id at a time,
// and stores each receipt in the queue. A replacement's upload session is
// remembered before its first chunk, so a later dispatch resumes it from the
// server's offset.
class PhotoMutationDispatcher {
 public:
  static constexpr int64_t chunkBytes = 262144;

  PhotoMutationDispatcher(const std::string& actor, PhotoMutationQueue& queue, std::function<bool()> authorized,
                          HttpsTransport transport);

  // The receipt, or none when the mutation was already acknowledged.
  std::optional<Json> dispatch(const std::string& requestId);
  Json _dispatchReplacement(const std::string& requestId, const Json& row, const Json& payload);

  void _requireAuthorized() const;
  static Json _payload(const Json& row);
  static int64_t _sessionOffset(const Json& receipt, const std::string& uploadId, int64_t bytes);

 private:
  PhotoMutationQueue& _queue;
  HttpsTransport _transport;
  std::string _actor;
  std::function<bool()> _authorized;

  // Keys "actor:request id" of the mutations being sent in this process.
  static std::set<std::string> _inFlight;
  static std::mutex _inFlightLock;
};

}  // namespace hvl
