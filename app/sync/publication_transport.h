#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/net/http_client.h"
#include "app/sync/https_transport.h"
#include "app/sync/publication_request.h"

namespace hvl {

// The publication road's gate: only the five publication operations, with
// their body limits and headers, become requests the transport may send.
class PublicationTransport {
 public:
  static constexpr size_t maxPlantBody = 524288;
  static constexpr size_t maxUploadStartBody = 8192;
  static constexpr size_t maxChunkBody = 1048576;

  // The HTTP request for `request` on `origin` with the sending transport's
  // session headers after the operation headers; a FormatError naming the
  // first fault otherwise.
  static GuardedRequest prepare(std::string_view origin, const PublicationRequest& request,
                                const net::Headers& sessionHeaders);
  // The same, lending the request's body instead of copying it: `request`
  // must outlive the result.
  static GuardedRequest prepareLending(std::string_view origin, const PublicationRequest& request,
                                       const net::Headers& sessionHeaders);
  // A chunk's `X-Upload-Offset`: a non-negative decimal, or none.
  static std::optional<int64_t> uploadOffset(const net::Headers& headers);
};

}  // namespace hvl
