#pragma once

#include <string_view>

#include "app/net/http_client.h"
#include "app/sync/r19_x21b4_https_transport.h"
#include "app/sync/x10d_request.h"

namespace hvl {

// The publication road's gate: only the five publication operations, with
// their body limits and headers, become requests the transport may send.
class X12PublicationTransport {
 public:
  static constexpr size_t maxPlantBody = 524288;
  static constexpr size_t maxUploadStartBody = 8192;
  static constexpr size_t maxChunkBody = 1048576;

  // The HTTP request for `request` on `origin` with the sending transport's
  // session headers after the operation headers; a FormatError naming the
  // first fault otherwise.
  static X21B4Request prepare(std::string_view origin, const X10DRequest& request, const net::Headers& sessionHeaders);
};

}  // namespace hvl
