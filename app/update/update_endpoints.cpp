/*
 * Fetches the release manifest with its signature, the application package and the Windows
 * transition files over one guarded transport. Each fetch gives _exchange() a request from
 * _request() and a handler: `response` checks the status and announced length, `chunk` the growing
 * size, `end` the completeness. Authorization is required before each exchange, and `check` is
 * called again as data arrives. Sizes are enforced on the bytes received, so a missing or wrong
 * content length cannot let a body grow past its limit.
 */
#include "app/update/update_endpoints.h"

#include <regex>

#include "app/base/errors.h"

namespace hvl {

namespace {

constexpr uint64_t kTransitionInventoryLimit = 2097152;

// Upper bound in bytes for one transition file: 64 for a signature, otherwise 2 * 1024 * 1024 =
// 2097152.
uint64_t transitionLimit(std::string_view name) { return name.ends_with(".sig") ? 64 : kTransitionInventoryLimit; }

std::string statusText(int status) { return std::to_string(status); }

}  // namespace

// Adds the session headers to each request. Callers pass "no-cache" for metadata and packages, so
// a stored copy must be revalidated, and "no-store" for transition evidence, so none is kept.
GuardedRequest UpdateEndpoints::_request(const std::string& path, std::string_view cacheControl) const {
  GuardedRequest request;
  request.url = _transport.resolve(path);
  request.headers = _transport.sessionHeaders();
  request.headers.push_back({"cache-control", std::string(cacheControl)});
  return request;
}

// Returns a release only after verify() has accepted the manifest with its signature.
// Authorization is required again after each step, so a session that ends between the two
// downloads or during verification yields an exception and no release.
VerifiedApplicationRelease UpdateEndpoints::fetchApplicationRelease(const ApplicationReleaseVerifier& verifier) const {
  _transport.requireAuthorized();
  std::string manifest = _readUpdateMetadata(verifier.channel(), false);
  _transport.requireAuthorized();
  std::string signature = _readUpdateMetadata(verifier.channel(), true);
  _transport.requireAuthorized();
  VerifiedApplicationRelease release = verifier.verify(manifest, signature);
  _transport.requireAuthorized();
  return release;
}

std::string UpdateEndpoints::_readUpdateMetadata(UpdateChannel channel, bool signature) const {
  const uint64_t limit = signature ? 64 : ApplicationUpdateManifest::maxBytes;
  _transport.requireAuthorized();
  const std::string path =
      "/updates/v1/" + std::string(channelName(channel)) + (signature ? "/manifest.sig" : "/manifest.json");
  std::string body;
  ExchangeHandler<std::string> handler;
  handler.response = [&](const GuardedResponse& response, const ExchangeCheck&) {
    need(response.status == 200, "Application update metadata unavailable (" + statusText(response.status) + ").");
    // An announced length above the limit is refused before any of the body is taken; without one,
    // the check in `chunk` does the work.
    if (response.contentLength)
      needFormat(*response.contentLength <= limit, "Update metadata exceeded its size limit.");
  };
  handler.chunk = [&](std::string_view chunk, const ExchangeCheck& check) {
    check();
    // Comparing with the room left avoids an overflowing sum, and the subtraction cannot wrap
    // because accepted chunks keep the body within the limit. With a limit of 64 and 60 bytes
    // held, a chunk of 5 is refused, as only 4 fit.
    needFormat(chunk.size() <= limit - body.size(), "Update metadata exceeded its size limit.");
    body.append(chunk);
  };
  handler.end = [&](const GuardedResponse& response, const ExchangeCheck& check) {
    check();
    needFormat(!body.empty(), "Empty update metadata.");
    needFormat(!response.contentLength || *response.contentLength == body.size(), "Incomplete update metadata.");
    if (signature) needFormat(body.size() == 64, "Incorrect update signature length.");
    // The body is captured by reference, so a plain return would copy it.
    return std::move(body);
  };
  return _transport._exchange(_request(path, "no-cache"), _deadlines.metadata, handler);
}

// Hands the package to `sink` piece by piece and does not hold it whole. Only the length is
// checked here, not the content, and what the sink has received is complete only if this returns
// without throwing.
void UpdateEndpoints::streamApplicationPackage(const std::function<bool()>& cancelled,
                                               const std::function<void(std::string_view)>& sink,
                                               const ApplicationVersion& installed,
                                               const VerifiedApplicationRelease& release) const {
  _transport.requireAuthorized();
  std::optional<ApplicationUpdatePackage> package = release.manifest.candidateFor(installed);
  need(package.has_value(), "No eligible application update.");
  const auto stopIfCancelled = [&] { need(!cancelled(), "Application download cancelled."); };
  stopIfCancelled();
  const uint64_t size = uint64_t(package->sizeBytes);
  uint64_t received = 0;
  ExchangeHandler<void> handler;
  handler.response = [&](const GuardedResponse& response, const ExchangeCheck&) {
    need(response.status == 200, "Application package unavailable (" + statusText(response.status) + ").");
    // The manifest states the exact size, so an announced length must equal it; for metadata it
    // only has to stay within a limit.
    if (response.contentLength) needFormat(*response.contentLength == size, "Application package length differs.");
  };
  handler.chunk = [&](std::string_view chunk, const ExchangeCheck& check) {
    check();
    stopIfCancelled();
    needFormat(chunk.size() <= size - received, "Application package exceeded expected length.");
    // Authorization and cancellation are checked on both sides of the sink, since it may take a
    // while and either can change meanwhile. The chunk is counted only after the sink has
    // returned.
    sink(chunk);
    check();
    received += chunk.size();
    stopIfCancelled();
  };
  handler.end = [&](const GuardedResponse&, const ExchangeCheck& check) {
    // Excess bytes were already refused in `chunk`, so this catches a short body: 990 bytes
    // received of 1000 expected throws.
    needFormat(received == size, "Incomplete application package.");
    check();
    stopIfCancelled();
  };
  const std::string path = "/updates/v1/" + std::string(channelName(release.manifest.channel)) + "/" + package->path;
  _transport._exchange(_request(path, "no-cache"), _deadlines.package, handler);
}

TransitionEvidence UpdateEndpoints::fetchWindowsTransitionEvidence(UpdateChannel channel,
                                                                   const ApplicationVersion& incoming,
                                                                   const ApplicationVersion& installed) const {
  _transport.requireAuthorized();
  // The same or an older version is refused here, before any request is sent.
  need(channel == UpdateChannel::production && incoming.isNewerThan(installed),
       "Ineligible production Windows transition.");
  // The installed version comes first, as in 0.1.0+5-to-0.2.0+7. The text becomes part of the
  // request path, so the pattern admits only digits and fixed separators; 1.0.0+1 on either side
  // fails, as the first number must be 0.
  const std::string identity = installed.text() + "-to-" + incoming.text();
  static const std::regex pattern(
      R"(^0\.[0-9]{1,9}\.[0-9]{1,9}\+[0-9]{1,9}-to-0\.[0-9]{1,9}\.[0-9]{1,9}\+[0-9]{1,9}$)");
  needFormat(std::regex_match(identity, pattern), "Invalid Windows transition identity.");

  TransitionEvidence files;
  for (std::string_view name : transitionFiles) {
    _transport.requireAuthorized();
    const uint64_t limit = transitionLimit(name);
    std::string body;
    ExchangeHandler<void> handler;
    handler.response = [&](const GuardedResponse& response, const ExchangeCheck&) {
      need(response.status == 200, "Windows transition evidence unavailable (" + statusText(response.status) + ").");
      if (response.contentLength)
        needFormat(*response.contentLength <= limit, "Windows transition evidence too large.");
    };
    handler.chunk = [&](std::string_view chunk, const ExchangeCheck& check) {
      check();
      needFormat(chunk.size() <= limit - body.size(), "Windows transition evidence too large.");
      body.append(chunk);
    };
    handler.end = [&](const GuardedResponse& response, const ExchangeCheck& check) {
      check();
      // The limit alone would let a signature of 40 bytes pass, so a .sig file must also be
      // exactly 64 bytes long.
      bool complete = !body.empty() && (!response.contentLength || *response.contentLength == body.size()) &&
                      (!name.ends_with(".sig") || body.size() == 64);
      needFormat(complete, "Incomplete Windows transition evidence.");
    };
    const std::string path = "/updates/v1/production/transitions/windows/" + identity + "/" + std::string(name);
    _transport._exchange(_request(path, "no-store"), _deadlines.transitionFile, handler);
    // Files are added in the order of transitionFiles, and any failure throws out of the loop, so
    // the caller gets the full set or none.
    files.emplace_back(std::string(name), std::move(body));
  }
  _transport.requireAuthorized();
  return files;
}

}  // namespace hvl
