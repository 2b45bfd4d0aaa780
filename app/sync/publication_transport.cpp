/*
 * Turns a publication request into an HTTP request only after every part of it has passed a check,
 * so a caller gets either a complete request or an error. prepareLending does the work in order:
 * the origin, the operation, the body, the operation headers, the session headers, and last the
 * joined URL. prepare runs the same path and then swaps the borrowed body for a copy. The helpers
 * above them hold the rules by operation, and nothing is kept between calls.
 */
#include "app/sync/publication_transport.h"

#include <charconv>
#include <regex>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/net/url.h"

namespace hvl {
namespace {

enum class Operation { plant, uploadStart, inspect, chunk, commit };

bool hasLineBreak(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

// The path is checked as written: the URL parser fills in a missing one and
// removes dot segments.
bool plainOriginPath(std::string_view origin) {
  // With nothing after the host, or with a single "/", the origin passes. Something like "/app",
  // "/?" or "#x" after the host fails, because the search stops at whichever of the three
  // characters comes first.
  size_t authority = origin.find("://");
  if (authority == std::string_view::npos) return false;
  size_t rest = origin.find_first_of("/?#", authority + 3);
  return rest == std::string_view::npos || origin.substr(rest) == "/";
}

// Method and path decide together: the same upload path is an inspect under GET and a chunk under
// PATCH. The match is case-sensitive and covers the whole path, so a query, a trailing slash or an
// upload id in capitals yields no operation.
std::optional<Operation> operationOf(const std::string& method, const std::string& path) {
  static const std::regex plant("^/sync/v1/plants/[A-Za-z0-9_.%-]+$");
  static const std::regex upload("^/sync/v1/photo-uploads/[a-f0-9]{32}$");
  static const std::regex commit("^/sync/v1/photo-uploads/[a-f0-9]{32}/commit$");
  if (method == "PUT" && std::regex_match(path, plant)) return Operation::plant;
  if (method == "POST" && path == "/sync/v1/photo-uploads") return Operation::uploadStart;
  if (method == "GET" && std::regex_match(path, upload)) return Operation::inspect;
  if (method == "PATCH" && std::regex_match(path, upload)) return Operation::chunk;
  if (method == "POST" && std::regex_match(path, commit)) return Operation::commit;
  return std::nullopt;
}

size_t bodyLimit(Operation operation) {
  switch (operation) {
    case Operation::plant:
      return PublicationTransport::maxPlantBody;
    case Operation::uploadStart:
      return PublicationTransport::maxUploadStartBody;
    case Operation::chunk:
      return PublicationTransport::maxChunkBody;
    // A limit of 0 means these two operations are accepted only with an empty body.
    case Operation::inspect:
    case Operation::commit:
      return 0;
  }
  return 0;
}

// An empty chunk is refused even when its offset is valid.
bool validOffset(const net::Headers& headers, const std::string& body) {
  return !body.empty() && PublicationTransport::uploadOffset(headers).has_value();
}

bool isSessionName(const std::string& lower) {
  return lower == "authorization" || lower == "cf-access-client-id" || lower == "cf-access-client-secret" ||
         lower == "cf-access-jwt-assertion";
}

}  // namespace

std::optional<int64_t> PublicationTransport::uploadOffset(const net::Headers& headers) {
  const std::string* offset = nullptr;
  for (const auto& header : headers)
    if (header.name == "X-Upload-Offset") offset = &header.value;
  if (!offset) return std::nullopt;
  int64_t value = -1;
  const char* end = offset->data() + offset->size();
  auto [at, error] = std::from_chars(offset->data(), end, value);
  // The whole value must be consumed: "12a" stops at the "a" and gives none. An empty value or one
  // beyond 64 bits sets the error, and "-5" parses but falls to the sign test.
  if (error != std::errc() || at != end || value < 0) return std::nullopt;
  return value;
}

GuardedRequest PublicationTransport::prepare(std::string_view origin, const PublicationRequest& request,
                                             const net::Headers& sessionHeaders) {
  GuardedRequest out = prepareLending(origin, request, sessionHeaders);
  // The copy frees the result from the lifetime of the request. Clearing the pointer as well
  // leaves just one body in the result.
  out.body = request.body();
  out.borrowedBody = nullptr;
  return out;
}

GuardedRequest PublicationTransport::prepareLending(std::string_view origin, const PublicationRequest& request,
                                                    const net::Headers& sessionHeaders) {
  auto base = net::parseUrl(origin);
  // The order matters: base is tested first, so the later terms never read an empty result.
  // Credentials, a query or a fragment in the origin are refused, since the final URL is rebuilt
  // from scheme, host and port alone.
  needFormat(base && base->scheme == "https" && !base->host.empty() && !base->user && !base->password && !base->query &&
                 !base->fragment && plainOriginPath(origin),
             "An approved HTTPS origin is required.");

  const std::string& path = request.path();
  auto operation = operationOf(request.method(), path);
  needFormat(operation.has_value(), "Unsupported publication request.");
  std::string lowerPath = text::asciiLower(path);
  // The plant pattern allows dots and percent signs, so it would accept ".." or an encoded slash
  // or backslash in an id. Those could change which path a server sees. The lowered copy catches
  // both "%2F" and "%2f".
  needFormat(path.find("..") == std::string::npos && lowerPath.find("%2f") == std::string::npos &&
                 lowerPath.find("%5c") == std::string::npos,
             "Unsupported publication request.");

  needFormat(request.body().size() <= bodyLimit(*operation), "Publication body exceeds limit.");
  if (*operation == Operation::chunk)
    needFormat(validOffset(request.headers(), request.body()), "Invalid upload offset or body.");

  net::Headers kept;
  for (const auto& header : request.headers()) {
    std::string lower = text::asciiLower(header.name);
    // Operation headers are a closed list, so a request cannot bring its own authorization header;
    // that can come only from the session headers below.
    needFormat(lower == "content-type" || lower == "x-upload-offset", "Unsupported operation header.");
    // A line break inside a value could start another header once the request is written out.
    needFormat(!hasLineBreak(header.value), "Invalid operation header.");
    kept.push_back(header);
  }
  for (const auto& header : sessionHeaders) {
    std::string lower = text::asciiLower(header.name);
    needFormat(isSessionName(lower), "Unsupported session header.");
    bool fresh = true;
    // Names are compared in lower case, so "Authorization" and "authorization" count as the same
    // header and the second one is refused.
    for (const auto& earlier : kept) fresh = fresh && text::asciiLower(earlier.name) != lower;
    needFormat(fresh && !text::trim(header.value).empty() &&
                   text::utf16Length(header.value) <= HttpsTransport::maxHeaderValueLength &&
                   !hasLineBreak(header.value),
               "Invalid session header.");
    kept.push_back(header);
  }
  bool bearer = false;
  for (const auto& header : kept) {
    if (text::asciiLower(header.name) != "authorization") continue;
    // "Bearer " is seven characters long, hence substr(7). A value with only blanks after it does
    // not count as a session.
    bearer = bearer || (text::startsWith(header.value, "Bearer ") &&
                        !text::trim(std::string_view(header.value).substr(7)).empty());
  }
  needFormat(bearer, "An authenticated session is required.");

  // The path begins with "/", so a trailing slash on the origin is left out here and cannot double
  // up.
  std::string url = base->scheme + "://" + base->host;
  if (base->port) url += ":" + *base->port;
  url += path;
  // The joined text is parsed again to prove that adding the path did not shift the host or port
  // away from the checked origin.
  auto resolved = net::parseUrl(url);
  needFormat(resolved && resolved->scheme == base->scheme &&
                 text::asciiLower(resolved->host) == text::asciiLower(base->host) &&
                 resolved->effectivePort() == base->effectivePort(),
             "Publication origin changed.");

  GuardedRequest out;
  out.method = request.method();
  out.url = url;
  out.headers = std::move(kept);
  out.borrowedBody = &request.body();
  // A redirect target would not have gone through the checks above, yet the request carries
  // session headers.
  out.followRedirects = false;
  return out;
}

}  // namespace hvl
