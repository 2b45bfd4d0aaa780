/*
 * Sends one prepared publication request through the guarded exchange and gathers status, content
 * type and body into the result. The status is passed on unjudged, so callers must read it
 * themselves.
 */
#include "app/base/errors.h"
#include "app/sync/https_transport.h"
#include "app/sync/publication_transport.h"

namespace hvl {

PublicationResponse HttpsTransport::sendPublication(const PublicationRequest& request) const {
  return sendPublication(request, nullptr);
}

PublicationResponse HttpsTransport::sendPublication(const PublicationRequest& request, net::SendGate* gate) const {
  GuardedRequest prepared = PublicationTransport::prepareLending(_origin, request, _sessionHeaders);
  prepared.gate = gate;
  PublicationResponse result;
  ExchangeHandler<void> handler;
  handler.response = [&](const GuardedResponse& response, const ExchangeCheck&) {
    // Refuses an oversized answer before its body is read.
    if (response.contentLength) needFormat(*response.contentLength <= maxReceiptBytes, "Receipt too large");
    result.status = response.status;
    if (auto type = response.header("content-type")) result.headers.push_back({"content-type", *type});
  };
  handler.chunk = [&](std::string_view chunk, const ExchangeCheck& check) {
    check();
    // Counts the bytes received, so the limit also holds when no length was stated.
    needFormat(result.body.size() + chunk.size() <= maxReceiptBytes, "Receipt too large");
    result.body.append(chunk);
  };
  _exchange(prepared, _limits.publicationDeadline, handler);
  return result;
}

}  // namespace hvl
