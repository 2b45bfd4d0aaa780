/*
 * Sends one publication request and collects the bounded receipt. The request is prepared first,
 * so a refused one never reaches the exchange, and the handler then fills the result as the
 * response arrives.
 */
#include "app/base/errors.h"
#include "app/sync/r19_x21b4_https_transport.h"
#include "app/sync/x12_publication_transport.h"

namespace hvl {

X21B4PublicationResponse X21B4HttpsTransport::sendPublication(const X10DRequest& request) const {
  X21B4Request prepared = X12PublicationTransport::prepare(_origin, request, _sessionHeaders);
  X21B4PublicationResponse result;
  X21B4Handler<void> handler;
  handler.response = [&](const X21B4Response& response, const X21B4Check&) {
    // A declared length over the limit is refused before any body is collected.
    if (response.contentLength) needFormat(*response.contentLength <= maxReceiptBytes, "Receipt too large");
    result.status = response.status;
    if (auto type = response.header("content-type")) result.headers.push_back({"content-type", *type});
  };
  handler.chunk = [&](std::string_view chunk, const X21B4Check& check) {
    check();
    // The length may be missing, so the running total is tested too, before the chunk is appended.
    needFormat(result.body.size() + chunk.size() <= maxReceiptBytes, "Receipt too large");
    result.body.append(chunk);
  };
  _exchange(prepared, _limits.publicationDeadline, handler);
  return result;
}

}  // namespace hvl
