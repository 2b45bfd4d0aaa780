#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/base/json.h"

#include "app/base/time.h"
#include "app/net/http_client.h"
#include "app/sync/publication_request.h"

namespace hvl {

// One request of a guarded exchange. Header names compare without regard to
// case; a later header replaces an earlier one of the same name.
struct GuardedRequest {
  std::string method = "GET";
  std::string url;  // absolute, on the transport's origin
  net::Headers headers;
  std::string body;
  // When set, sent in place of `body`; it must outlive the exchange.
  const std::string* borrowedBody = nullptr;
  bool followRedirects = false;
  // When set, the request waits at this gate after its connection is made
  // and checked (net::SendGate); it must outlive the exchange.
  net::SendGate* gate = nullptr;

  const std::string& sentBody() const { return borrowedBody ? *borrowedBody : body; }
};

struct GuardedResponse {
  int status = 0;
  net::Headers headers;
  std::optional<uint64_t> contentLength;  // as stated by the server
  std::optional<std::string> header(std::string_view name) const { return net::headerValue(headers, name); }
};

// The check step: fails once the deadline has passed or the owner's
// authorization is gone. Handlers call it before and after each chunk.
using ExchangeCheck = std::function<void()>;

// What an exchange does with its answer. The response callback sees the
// status and headers before any body byte; the chunk callback each body
// chunk in order; the end callback runs once the body is complete and gives
// the exchange's result.
template <class Result>
struct ExchangeHandler {
  std::function<void(const GuardedResponse&, const ExchangeCheck&)> response;
  std::function<void(std::string_view, const ExchangeCheck&)> chunk;
  std::function<Result(const GuardedResponse&, const ExchangeCheck&)> end;
};

// Deadlines of the operations built into the transport; tests shorten them.
struct TransportLimits {
  Micros assetDeadline = 120 * kMicrosPerSecond;
  // One photograph mutation, replacement chunk or layout exchange.
  Micros mutationDeadline = 30 * kMicrosPerSecond;
  // One request of an archived publication, its receipt included.
  Micros publicationDeadline = 30 * kMicrosPerSecond;
  // Deadlines run on this clock when set (tests move it), else on the
  // monotonic clock.
  const Clock* deadlineClock = nullptr;
};

// The answer to one publication request: any status, the content type when
// the server sent one, and a body of at most maxReceiptBytes.
struct PublicationResponse {
  int status = 0;
  net::Headers headers;  // at most `content-type`
  std::string body;
};

// The one hardened HTTPS transport to the NAS: one approved origin, a fixed
// set of session headers and the owner's authorization, re-checked around
// every wait. Immutable; each exchange owns a fresh client and its timer.
class HttpsTransport {
 public:
  static constexpr uint64_t maxAssetBytes = 52428800;
  static constexpr size_t maxHeaderValueLength = 16384;

  // Header faults are reported ahead of origin faults.
  static HttpsTransport https(std::string_view origin, const net::Headers& sessionHeaders,
                              std::function<bool()> authorized, TransportLimits limits = {});

  // Lower-cased names in the given order, values as given.
  static net::Headers _validatedHeaders(const net::Headers& headers);

  void requireAuthorized() const;

  template <class Result>
  Result _exchange(const GuardedRequest& request, Micros deadline, const ExchangeHandler<Result>& handler) const;

  // Streams the asset of this digest, of exactly `bytes` bytes, into the sink.
  void downloadAsset(const std::function<void(std::string_view)>& onChunk, const std::string& sha256,
                     uint64_t bytes) const;

  // Photograph mutations and layouts. Each checks its arguments, sends one
  // request and checks that the receipt echoes what was approved.
  static constexpr uint64_t maxReceiptBytes = 65536;
  static constexpr size_t maxMutationMetadataBytes = 8192;
  static constexpr size_t maxReplacementChunk = 262144;
  static constexpr size_t maxLayoutIds = 10000;
  static constexpr size_t maxInventoryLayouts = 200000;

  void _requirePhotoMutationTransport() const;
  // `media` needs `offset`; both go with PATCH only.
  Json _photoMutationExchange(const std::vector<int>& acceptedStatuses, const std::string& method,
                              const std::string& path, const std::optional<Json>& jsonBody = std::nullopt,
                              const std::optional<std::string>& media = std::nullopt,
                              std::optional<int64_t> offset = std::nullopt) const;
  static void _validatePhotoMutationIdentity(int64_t expectedRevision, const std::string& photoId,
                                             const std::string& plantId, const std::string& requestId);
  static std::string _photoReplacementPath(const std::string& uploadId);

  Json sendPhotoDeletion(int64_t expectedRevision, const std::string& photoId, const std::string& plantId,
                         const std::string& requestId) const;
  Json startPhotoReplacement(const std::string& photoId, const std::string& plantId, const std::string& requestId,
                             int64_t expectedRevision, const std::string& fileName, const std::string& sha256,
                             int64_t bytes, const std::string& citation, const std::optional<std::string>& credit,
                             const std::optional<std::string>& source, const std::string& device) const;
  Json sendPhotoReplacementChunk(const std::string& chunk, int64_t offset, const std::string& uploadId) const;
  Json inspectPhotoReplacement(const std::string& uploadId) const;
  Json commitPhotoReplacement(int64_t bytes, const std::string& sha256, int64_t expectedRevision,
                              const std::string& photoId, const std::string& plantId,
                              const std::string& uploadId) const;

  // The layout in its normalized form: plant_id, category, revision,
  // fingerprint, ordered_ids, primary_id (null for an empty list).
  static Json _validatePresentationLayout(const Json& layout);
  Json publishPhotoPresentation(const std::string& plantId, const std::string& category, const std::string& requestId,
                                int64_t expectedRevision, const std::string& expectedFingerprint,
                                const std::vector<std::string>& orderedIds,
                                const std::optional<std::string>& primaryId) const;
  std::vector<Json> fetchPhotoPresentation() const;

  // Sends one prepared outbox request; a receipt of more than
  // maxReceiptBytes, declared or received, is "Receipt too large".
  PublicationResponse sendPublication(const PublicationRequest& request) const;
  // The same, the request held at `gate` once its connection is made and
  // checked; a gate that withholds it ends the exchange with nothing of it
  // sent (net::HttpWithheld).
  PublicationResponse sendPublication(const PublicationRequest& request, net::SendGate* gate) const;

  // The owner's authorization holds now.
  bool authorized() const { return _authorized && _authorized(); }
  const TransportLimits& limits() const { return _limits; }

  const std::string& origin() const { return _origin; }
  const net::Headers& sessionHeaders() const { return _sessionHeaders; }
  // "<scheme>://<host>[:<port>]" followed by the path (which begins with "/").
  std::string resolve(std::string_view path) const;

 private:
  HttpsTransport(std::string origin, net::Headers headers, std::function<bool()> authorized, TransportLimits limits);

  using RawEnd = std::function<void(const GuardedResponse&, const ExchangeCheck&)>;
  void _run(const GuardedRequest& request, Micros deadline,
            const std::function<void(const GuardedResponse&, const ExchangeCheck&)>& onResponse,
            const std::function<void(std::string_view, const ExchangeCheck&)>& onChunk, const RawEnd& onEnd) const;

  std::string _origin;  // as given
  std::string _originScheme;
  std::string _originHost;
  int _originPort = 0;
  net::Headers _sessionHeaders;
  std::function<bool()> _authorized;
  TransportLimits _limits;
};

template <class Result>
Result HttpsTransport::_exchange(const GuardedRequest& request, Micros deadline,
                                 const ExchangeHandler<Result>& handler) const {
  if constexpr (std::is_void_v<Result>) {
    _run(request, deadline, handler.response, handler.chunk, [&](const GuardedResponse& r, const ExchangeCheck& c) {
      if (handler.end) handler.end(r, c);
    });
  } else {
    std::optional<Result> result;
    _run(request, deadline, handler.response, handler.chunk,
         [&](const GuardedResponse& r, const ExchangeCheck& c) { result.emplace(handler.end(r, c)); });
    return std::move(*result);
  }
}

}  // namespace hvl
