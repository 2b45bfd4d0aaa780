/*
 * Runs HTTPS exchanges against one approved origin and streams assets named by their digest.
 * https() validates the session headers and the origin, then fills in the origin parts that
 * resolve and _run depend on. _run checks authorization and destination, creates a client and a
 * deadline timer, and passes the head, the chunks and the end to callbacks. Each callback receives
 * a check that throws once the deadline has passed or authorization is withdrawn. At the deadline
 * the timer's thread aborts the client, and the calling thread reports the failure as a
 * TimeoutError.
 */
#include "app/sync/https_transport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/net/url.h"

namespace hvl {
namespace {

constexpr const char* kTimeoutMessage = "Transport deadline expired";

// The exchange's one timer: fires once at the deadline on its own thread,
// unless cancelled first. On an injected clock it polls that clock, since
// nothing wakes it when a test moves the time. Firing runs under the timer's
// lock, so once cancel returns it never fires; the thread then touches only
// its own state, and destruction need not wait for it to end.
class DeadlineTimer {
 public:
  // The callback runs on the timer's thread, so whatever it captures must stay alive until cancel
  // has returned.
  DeadlineTimer(Micros duration, std::function<void()> onFire, const Clock* clock = nullptr)
      : _state(std::make_shared<State>()) {
    _state->at = std::chrono::steady_clock::now() + std::chrono::microseconds(duration);
    _state->clock = clock;
    _state->clockAt = clock ? clock->now() + duration : 0;
    _state->onFire = std::move(onFire);
    // Started last, when the state is complete. The thread holds its own reference, so the mutex
    // and condition variable outlive the timer object if the thread is still finishing.
    std::thread([state = _state] { state->run(); }).detach();
  }
  ~DeadlineTimer() { cancel(); }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Waits for a callback that is already running, since that holds the same lock. The callback
  // must therefore not call cancel itself, or it would deadlock. Repeated calls are harmless.
  void cancel() {
    std::lock_guard lock(_state->mutex);
    _state->cancelled = true;
    _state->wake.notify_all();
  }
  // True once the deadline has passed, whether or not the thread ran yet.
  bool expired() const {
    // Takes no lock: fired is atomic and the other fields read here do not change after
    // construction. Once fired, the answer stays true even if an injected clock is set back.
    if (_state->fired.load()) return true;
    return _state->clock ? _state->clock->now() >= _state->clockAt : std::chrono::steady_clock::now() >= _state->at;
  }

 private:
  struct State {
    std::chrono::steady_clock::time_point at;
    const Clock* clock = nullptr;
    Micros clockAt = 0;
    std::function<void()> onFire;
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    std::atomic<bool> fired{false};

    void run() {
      std::unique_lock lock(mutex);
      // Each wait releases the lock, which lets cancel in. The flag is tested before the clock, so
      // this thread does not read the clock again after a cancel.
      if (clock) {
        while (!cancelled && clock->now() < clockAt) wake.wait_for(lock, std::chrono::milliseconds(5));
      } else {
        // The predicate absorbs spurious wakeups and returns at once if cancel came before the
        // thread got here.
        wake.wait_until(lock, at, [this] { return cancelled; });
      }
      if (cancelled) return;
      // Set before the callback, so a send that fails because of the abort already finds the
      // deadline marked as passed.
      fired = true;
      onFire();
    }
  };
  std::shared_ptr<State> _state;
};

// Expects a lower-case name; the comparison is exact.
bool isSessionHeaderName(const std::string& name) {
  return name == "authorization" || name == "cf-access-client-id" || name == "cf-access-client-secret" ||
         name == "cf-access-jwt-assertion";
}

// Replaces the value of the first header of that name in any letter case, otherwise appends. A
// request's own Accept-Encoding thus replaces the default instead of being sent beside it.
void setHeader(net::Headers& headers, const net::Header& header) {
  std::string lower = text::asciiLower(header.name);
  for (auto& existing : headers) {
    if (text::asciiLower(existing.name) == lower) {
      existing.value = header.value;
      return;
    }
  }
  headers.push_back(header);
}

}  // namespace

HttpsTransport::HttpsTransport(std::string origin, net::Headers headers, std::function<bool()> authorized,
                               TransportLimits limits)
    : _origin(std::move(origin)),
      _sessionHeaders(std::move(headers)),
      _authorized(std::move(authorized)),
      _limits(limits) {}

net::Headers HttpsTransport::_validatedHeaders(const net::Headers& headers) {
  net::Headers result;
  for (const auto& entry : headers) {
    std::string name = text::asciiLower(entry.name);
    bool fresh = true;
    for (const auto& kept : result) fresh = fresh && kept.name != name;
    const std::string& value = entry.value;
    // Kept names are lower case, so "Authorization" and "authorization" count as duplicates. A CR
    // or LF would end the header line early. Trimming only detects a blank value; the value is
    // kept as given.
    bool valid = isSessionHeaderName(name) && fresh && !text::trim(value).empty() &&
                 text::utf16Length(value) <= maxHeaderValueLength && value.find('\r') == std::string::npos &&
                 value.find('\n') == std::string::npos;
    needFormat(valid, "Invalid session header");
    result.push_back({name, value});
  }
  auto authorization = net::headerValue(result, "authorization");
  // Skips the seven characters of "Bearer " and demands a token that is not blank. An empty header
  // list fails here as well.
  bool bearer = authorization && text::startsWith(*authorization, "Bearer ") &&
                !text::trim(std::string_view(*authorization).substr(7)).empty();
  needFormat(bearer, "Authenticated session required");
  return result;
}

HttpsTransport HttpsTransport::https(std::string_view origin, const net::Headers& sessionHeaders,
                                     std::function<bool()> authorized, TransportLimits limits) {
  net::Headers validated = _validatedHeaders(sessionHeaders);
  auto url = net::parseUrl(origin);
  // Only a bare origin passes: credentials, a query, a fragment or a path beyond "/" are refused.
  bool valid = url && url->scheme == "https" && !url->host.empty() && !url->user && !url->password && !url->query &&
               !url->fragment && url->path == "/";
  needFormat(valid, "Invalid approved HTTPS origin");
  HttpsTransport transport(std::string(origin), std::move(validated), std::move(authorized), limits);
  transport._originScheme = url->scheme;
  transport._originHost = text::asciiLower(url->host);
  transport._originPort = url->effectivePort();
  return transport;
}

// An empty function counts as a refusal. It is asked anew on each call, so a withdrawal takes
// effect during a running exchange.
void HttpsTransport::requireAuthorized() const {
  need(_authorized && _authorized(), "Synchronization transport not authorized");
}

// The path is appended unchanged and must begin with "/", or it would run into the host or port.
std::string HttpsTransport::resolve(std::string_view path) const {
  std::string out = _originScheme + "://" + _originHost;
  if (_originPort != 443) out += ":" + std::to_string(_originPort);
  return out + std::string(path);
}

void HttpsTransport::_run(const GuardedRequest& request, Micros deadline,
                          const std::function<void(const GuardedResponse&, const ExchangeCheck&)>& onResponse,
                          const std::function<void(std::string_view, const ExchangeCheck&)>& onChunk,
                          const RawEnd& onEnd) const {
  requireAuthorized();
  auto url = net::parseUrl(request.url);
  // Keeps the session headers from going to another scheme, host or port. Comparing effective
  // ports lets a URL without a port match one that states 443.
  bool sameOrigin = !request.followRedirects && url && url->scheme == _originScheme &&
                    text::asciiLower(url->host) == _originHost && url->effectivePort() == _originPort && !url->user &&
                    !url->password && !url->fragment && !url->query;
  needFormat(sameOrigin, "Request destination rejected");

  // A client of its own: nothing of this exchange outlives it.
  net::HttpClient client;
  // Declared after the client, so it is cancelled before the client goes.
  DeadlineTimer timer(
      deadline, [&client] { client.abort(); }, _limits.deadlineClock);
  // The deadline is tested first, so a caller sees the timeout when authorization has gone as
  // well.
  const ExchangeCheck check = [&] {
    if (timer.expired()) throw TimeoutError(kTimeoutMessage, deadline);
    requireAuthorized();
  };

  try {
    check();
    net::HttpRequest send;
    send.method = request.method;
    send.url = request.url;
    send.maxRedirects = 0;
    // Added before the request's headers so that setHeader can override it. Without content
    // encoding, the byte counts taken from chunks match the asset's length.
    send.headers.push_back({"accept-encoding", "identity"});
    for (const auto& header : request.headers) setHeader(send.headers, header);
    // The request outlives the send: its body (up to a 1 MiB chunk) is lent,
    // not copied.
    send.borrowedBody = &request.sentBody();
    send.gate = request.gate;
    // The client states a length whenever it sends a body; a bodiless GET
    // states its zero here.
    bool clientStatesLength =
        !request.sentBody().empty() || (send.method != "GET" && send.method != "HEAD" && send.method != "DELETE");
    // A HEAD or DELETE without a body gets the zero too, unless the request already states a
    // length.
    if (!clientStatesLength && !net::headerValue(send.headers, "content-length"))
      send.headers.push_back({"content-length", "0"});
    net::HttpOptions options;
    options.deadline = deadline;

    GuardedResponse response;
    client.send(
        send, options,
        [&](const net::HttpResponseHead& head) {
          response.status = head.status;
          response.headers = head.headers;
          response.contentLength = head.contentLength;
          check();
          // Refuses the whole range from 300 to 399, including 304. Other statuses are left to
          // onResponse.
          need(response.status < 300 || response.status > 399, "Unexpected redirect");
          auto encoding = response.header("content-encoding");
          needFormat(!encoding || text::asciiLower(*encoding) == "identity", "Unexpected response encoding");
          if (onResponse) onResponse(response, check);
        },
        [&](std::string_view chunk) {
          // No check runs here by itself; the handler receives it and decides when to call it.
          // Since true is always returned, a handler stops the transfer by throwing.
          if (onChunk) onChunk(chunk, check);
          return true;
        });
    // Called without a test for empty, unlike the two callbacks above. The check after it refuses
    // an exchange whose end handler ran past the deadline.
    onEnd(response, check);
    check();
    timer.cancel();
  } catch (...) {
    // Whatever failed, a passed deadline is the reason the caller sees.
    bool expired = timer.expired();
    // The deadline was read before this cleanup, so time spent here cannot turn another failure
    // into a timeout.
    timer.cancel();
    client.abort();
    if (expired) throw TimeoutError(kTimeoutMessage, deadline);
    throw;
  }
}

// Counts the bytes but does not hash them: the digest compared is the one the response header
// states. Chunks are passed on before the total is known, so the receiver holds a complete asset
// only once this returns.
void HttpsTransport::downloadAsset(const std::function<void(std::string_view)>& onChunk, const std::string& sha256,
                                   uint64_t bytes) const {
  needFormat(isDigest(sha256) && bytes >= 1 && bytes <= maxAssetBytes, "Invalid asset identity or length");
  GuardedRequest request;
  request.url = resolve("/sync/v1/assets/" + sha256);
  request.headers = _sessionHeaders;
  uint64_t count = 0;
  ExchangeHandler<void> handler;
  handler.response = [&](const GuardedResponse& response, const ExchangeCheck&) {
    need(response.status == 200, "Asset request not accepted");
    // A missing header fails as well, since an empty optional does not equal the digest.
    needFormat(response.header("x-content-sha256") == sha256, "Asset response digest differs");
    // The length may be absent; the byte count then decides alone.
    if (response.contentLength) needFormat(*response.contentLength == bytes, "Asset content length differs");
  };
  handler.chunk = [&](std::string_view chunk, const ExchangeCheck& check) {
    check();
    count += chunk.size();
    // Tested before the chunk is passed on. With 10 bytes expected and two chunks of 6, the count
    // reaches 12 and the second chunk is not delivered.
    needFormat(count <= bytes, "Asset exceeded expected length");
    onChunk(chunk);
    // Catches a deadline or a withdrawal that came while the receiver was busy.
    check();
  };
  handler.end = [&](const GuardedResponse&, const ExchangeCheck&) {
    // Excess was refused chunk by chunk, so this catches a short body, such as 6 of 10 bytes.
    needFormat(count == bytes, "Incomplete asset transfer");
  };
  _exchange(request, _limits.assetDeadline, handler);
}

}  // namespace hvl
