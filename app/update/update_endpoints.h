#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/time.h"
#include "app/sync/https_transport.h"
#include "app/update/application_release_verifier.h"

namespace hvl {

// The update service's operations on the NAS transport, under /updates/v1/.
// Every request is a GET with the session headers and one cache-control
// header; redirects are refused by the exchange.
struct UpdateEndpointDeadlines {
  Micros metadata = 30 * kMicrosPerSecond;
  Micros package = 1800 * kMicrosPerSecond;
  Micros transitionFile = 45 * kMicrosPerSecond;
};

using TransitionEvidence = std::vector<std::pair<std::string, std::string>>;  // file name, bytes

class UpdateEndpoints {
 public:
  explicit UpdateEndpoints(const HttpsTransport& transport, UpdateEndpointDeadlines deadlines = {})
      : _transport(transport), _deadlines(deadlines) {}

  VerifiedApplicationRelease fetchApplicationRelease(const ApplicationReleaseVerifier& verifier) const;
  // The exact body of the manifest (signature false) or its signature.
  std::string _readUpdateMetadata(UpdateChannel channel, bool signature) const;
  // Passes the windows package of an eligible release through `sink`, chunk by
  // chunk; the sink's return paces the download.
  void streamApplicationPackage(const std::function<bool()>& cancelled,
                                const std::function<void(std::string_view)>& sink, const ApplicationVersion& installed,
                                const VerifiedApplicationRelease& release) const;
  // The five transition files of installed -> incoming, in their fixed order.
  TransitionEvidence fetchWindowsTransitionEvidence(UpdateChannel channel, const ApplicationVersion& incoming,
                                                    const ApplicationVersion& installed) const;

  const HttpsTransport& transport() const { return _transport; }

  static constexpr std::string_view transitionFiles[] = {"previous.inventory.json", "previous.inventory.sig",
                                                         "incoming.inventory.json", "incoming.inventory.sig",
                                                         "installation.binding.sig"};

 private:
  GuardedRequest _request(const std::string& path, std::string_view cacheControl) const;

  const HttpsTransport& _transport;
  UpdateEndpointDeadlines _deadlines;
};

}  // namespace hvl
