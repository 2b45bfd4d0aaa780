/*
 * Runs one HTTPS exchange per send call on the caller's own thread, driving a private libcurl easy
 * and multi handle in a poll loop. libcurl's callbacks feed header lines and body chunks into an
 * Exchange, which picks out the final answer's head and calls the caller's handlers. Other threads
 * reach a running exchange through its Running record, which is registered per client and
 * process-wide, or through a SendGate that holds the request after the connection is made. Both
 * leave a flag and wake the loop, and send turns what it finds after the loop into a result or an
 * exception.
 */
#include "app/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <sstream>

#include "app/base/text.h"
#include "app/net/development.h"
#include "app/net/trust.h"
#include "app/net/url.h"
#include "edition_constants.h"

namespace hvl::net {

HttpAborted::HttpAborted(std::string uri) : HttpException("The HTTP exchange was aborted.", std::move(uri)) {}

HttpWithheld::HttpWithheld(std::string uri) : HttpException("The HTTP request was withheld.", std::move(uri)) {}

// Wakes on whichever comes first: the exchange arriving in wait(), its end, or a decision. Running
// out of time counts as withholding, so a request arriving later is refused as well. For example,
// with a limit of 5000 microseconds and a handshake still going on, the decision becomes false and
// the loop is woken to end the exchange.
bool SendGate::letGo(std::optional<Micros> within) {
  std::unique_lock lock(_mutex);
  const auto settled = [this] { return _waiting || _ended || _decision; };
  if (!within) {
    _changed.wait(lock, settled);
  } else if (!_changed.wait_for(lock, std::chrono::microseconds(std::max<Micros>(0, *within)), settled)) {
    _decision = false;
    _changed.notify_all();
    if (_wake) _wake();
    return false;
  }
  // A decision already made, even one to let go, gives false here, so at most one call returns
  // true.
  if (_decision || !_waiting) return false;
  _decision = true;
  _changed.notify_all();
  return true;
}

void SendGate::withhold() {
  std::lock_guard lock(_mutex);
  // Tests whether a decision exists, not its value: the first decision stands.
  if (_decision) return;
  _decision = false;
  _changed.notify_all();
  if (_wake) _wake();
}

// HttpClient::send does not call this. Without it, a letGo with no limit would keep blocking after
// an exchange that failed before reaching the gate.
void SendGate::ended() {
  std::lock_guard lock(_mutex);
  _ended = true;
  _changed.notify_all();
}

// Runs inside curl_multi_perform by way of onPrerequest, so it blocks the whole exchange loop
// until letGo or withhold decides. A decision made earlier is returned at once.
bool SendGate::wait() {
  std::unique_lock lock(_mutex);
  _waiting = true;
  _changed.notify_all();
  _changed.wait(lock, [this] { return _decision.has_value(); });
  _waiting = false;
  return *_decision;
}

bool SendGate::withheld() const {
  std::lock_guard lock(_mutex);
  // An undecided gate compares unequal to false, so this holds only after an actual refusal.
  return _decision == false;
}

void SendGate::onWithhold(std::function<void()> wake) {
  // The hook is called with this same mutex held. Once a call that clears it has returned, no
  // thread can still be inside the old hook, and what it pointed to may be destroyed. The hook
  // itself must not call back into the gate.
  std::lock_guard lock(_mutex);
  _wake = std::move(wake);
}

std::optional<std::string> headerValue(const Headers& headers, std::string_view name) {
  std::string wanted = text::asciiLower(name);
  for (const auto& h : headers)
    if (text::asciiLower(h.name) == wanted) return h.value;
  return std::nullopt;
}

namespace {

void globalInit() {
  // Initialised once even when several threads arrive together. A failure is remembered, and each
  // later client construction throws too.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) throw HttpException("The HTTP library could not be initialised.");
}

// Accepts the characters HTTP allows in a method or header name. Spaces, colons and line breaks
// are refused, so a name cannot run into the rest of its line.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isHeaderValue(std::string_view s) {
  // A line break would start another header, and a zero byte would cut the C string handed to
  // libcurl.
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

std::optional<uint64_t> parseLength(const std::string& value) {
  std::string v = text::trim(value);
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot overflow. Anything longer or not purely digits counts as no declared length rather than
  // as a failure.
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  // On failure libcurl leaves the old list untouched, and `list` still owns and frees it.
  if (!next) throw std::bad_alloc();
  // For a non-empty list the returned head is the same pointer, so a reset without this release
  // would free the list just extended.
  list.release();
  list.reset(next);
}

// Which time limit ended the loop in send; `none` when it ended for another reason.
enum class Limit { none, deadline, headers, idle };

}  // namespace

// Lives on the stack of send. Other threads may use it only under the mutex of a set that holds
// it, since send removes it from both sets before it dies.
struct HttpClient::Running {
  CURLM* multi = nullptr;
  SendGate* gate = nullptr;
  std::atomic<bool> aborted{false};

  void abort() {
    // Set before the gate is withheld, so that send reports HttpAborted and not HttpWithheld.
    aborted = true;
    // A request held at its gate must not wait there for the abort.
    if (gate) gate->withhold();
    curl_multi_wakeup(multi);
  }
};

namespace {

// Every exchange in flight in the process, for the exit's abort.
std::atomic<bool> processExiting{false};
std::mutex everyExchangeMutex;
std::set<HttpClient::Running*>& everyExchange() {
  static auto* running = new std::set<HttpClient::Running*>;  // outlives every worker
  return *running;
}

}  // namespace

namespace {

// Per-exchange state shared with libcurl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  const HeadHandler* onHead = nullptr;
  const ChunkHandler* onChunk = nullptr;
  bool following = false;

  HttpResponseHead block;  // header block being read
  bool inBlock = false;
  bool headDelivered = false;
  HttpOutcome outcome;
  // Handler exceptions are parked here, because they must not unwind through libcurl's C frames;
  // send rethrows them after the loop.
  std::exception_ptr error;
  // Start of the idle limit's clock: the time of the head or of the latest chunk.
  Micros lastData = 0;

  void deliverHead() {
    // Set before the handler runs, so a handler that throws is not called a second time.
    headDelivered = true;
    outcome.head = block;
    if (auto length = headerValue(block.headers, "content-length")) outcome.head.contentLength = parseLength(*length);
    char* url = nullptr;
    // After followed redirects this is the last address, not the requested one.
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) outcome.head.url = url;
    lastData = steadyMicros();
    if (*onHead) (*onHead)(outcome.head);
  }

  // One header line; false stops the transfer.
  bool headerLine(std::string_view line) {
    if (headDelivered) return true;  // trailers after the body
    if (text::startsWith(line, "HTTP/")) {
      // Each status line starts afresh, so headers of an interim answer or a followed redirect do
      // not leak into the final head.
      block = HttpResponseHead();
      inBlock = true;
      size_t sp = line.find(' ');
      // In "HTTP/1.1 200 OK" the space is at index 8, so the code is read from indexes 9 to 11 and
      // gives 2 * 100 + 0 * 10 + 0 = 200. A line too short for three characters leaves the status
      // at 0.
      if (sp != std::string_view::npos && sp + 3 < line.size()) {
        std::string_view code = line.substr(sp + 1, 3);
        bool digits = std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
        block.status = digits ? (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0') : 0;
      }
      return true;
    }
    std::string_view stripped = line;
    while (!stripped.empty() && (stripped.back() == '\n' || stripped.back() == '\r')) stripped.remove_suffix(1);
    if (stripped.empty()) {
      if (!inBlock) return true;
      inBlock = false;
      if (block.status >= 100 && block.status < 200) return true;  // interim answer
      // A redirect status without a Location cannot be followed, so it goes on to be delivered as
      // the final answer.
      if (following && block.status >= 300 && block.status < 400 && headerValue(block.headers, "location"))
        return true;  // libcurl follows it
      try {
        deliverHead();
      } catch (...) {
        error = std::current_exception();
        return false;
      }
      return true;
    }
    // A line starting with a blank continues the previous header: "a" followed by the line " b"
    // becomes "a b".
    if ((stripped.front() == ' ' || stripped.front() == '\t') && !block.headers.empty()) {
      block.headers.back().value += " " + text::trim(stripped);
      return true;
    }
    size_t colon = stripped.find(':');
    if (colon == std::string_view::npos) return true;
    block.headers.push_back({std::string(stripped.substr(0, colon)), text::trim(stripped.substr(colon + 1))});
    return true;
  }

  bool body(std::string_view chunk) {
    try {
      // Keeps the promise that the head handler runs before any chunk, even if no header block was
      // delivered.
      if (!headDelivered) deliverHead();
      lastData = steadyMicros();
      // Counted before the handler decides, so the chunk on which it stops is included.
      outcome.bodyBytes += chunk.size();
      if (*onChunk && !(*onChunk)(chunk)) {
        outcome.stopped = true;
        return false;
      }
      return true;
    } catch (...) {
      error = std::current_exception();
      return false;
    }
  }
};

size_t onHeaderData(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  // Returning a count other than n makes libcurl end the transfer; this is how a handler's stop or
  // exception reaches it.
  return x->headerLine(std::string_view(data, n)) ? n : 0;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (n == 0) return 0;
  return x->body(std::string_view(data, n)) ? n : 0;
}

// Called once the connection and its TLS checks are done, before the request.
int onPrerequest(void* user, char*, char*, int, int) {
  auto* gate = static_cast<SendGate*>(user);
  return gate->wait() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

HttpClient::HttpClient() { globalInit(); }

// Only signals the exchanges and does not wait for them. A send still uses the client's mutex and
// set on its way out, so all sends must have returned before the client is destroyed.
HttpClient::~HttpClient() { abort(); }

void HttpClient::abort() {
  std::lock_guard lock(_mutex);
  for (Running* r : _running) r->abort();
}

void HttpClient::abortAllForExit() {
  // Raised before the sweep: an exchange registered too late for the sweep sees the flag in send,
  // and one registered earlier is in the set.
  processExiting = true;
  std::lock_guard lock(everyExchangeMutex);
  for (Running* r : everyExchange()) r->abort();
}

bool HttpClient::exiting() { return processExiting.load(); }

void HttpClient::resetExitForTesting() { processExiting = false; }

void HttpClient::throwIfExiting() {
  if (processExiting) throw HttpAborted("");
}

void HttpClient::close() {
  _closed = true;
  abort();
}

HttpOutcome HttpClient::send(const HttpRequest& request, const HttpOptions& options, const HeadHandler& onHead,
                             const ChunkHandler& onChunk) {
  if (_closed) throw HttpException("The HTTP client is closed.", request.url);
  if (options.deadline <= 0) throw ArgumentError("deadline must be positive.");
  auto url = parseUrl(request.url);
  if (!url || url->scheme != "https") throw ArgumentError("Only absolute https addresses can be requested.");
  if (!isToken(request.method)) throw ArgumentError("Invalid request method.");
  if (request.maxRedirects < 0) throw ArgumentError("maxRedirects must not be negative.");

  Slist headers;
  bool hasAccept = false, hasContentType = false;
  for (const auto& h : request.headers) {
    if (!isToken(h.name) || !isHeaderValue(h.value)) throw ArgumentError("Invalid request header.");
    std::string lower = text::asciiLower(h.name);
    hasAccept |= lower == "accept";
    hasContentType |= lower == "content-type";
    // "Name;" is libcurl's way of sending a header with an empty value.
    append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // libcurl's own defaults would add headers the caller did not write.
  if (!hasAccept) append(headers, "Accept:");
  // A name with a colon and no value removes libcurl's own header. Otherwise a request with a body
  // would be labelled as form data.
  if (!hasContentType) append(headers, "Content-Type:");
  append(headers, "Expect:");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw HttpException("The HTTP client could not be created.", request.url);
  CURL* e = easy.get();

  Exchange x;
  x.easy = e;
  x.request = &request;
  x.onHead = &onHead;
  x.onChunk = &onChunk;
  // Lets headerLine tell a redirect that libcurl will follow from one that is itself the answer.
  x.following = request.maxRedirects > 0;

  char errorText[CURL_ERROR_SIZE] = {0};
  Slist connectTo;
  for (const auto& entry : developmentConnectTo()) append(connectTo, entry);
  // Holds a reference to the certificate store that libcurl's TLS callback installs, so it must
  // live until the transfer is over.
  ExchangeTrust trust(request.url.c_str());
  trust.apply(e);

  // Converts microseconds to milliseconds. A deadline of 500 would give 0, which libcurl takes as
  // its default limit, hence the minimum of 1.
  Micros connectMs = std::max<Micros>(1, options.deadline / 1000);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, long(x.following ? 1 : 0));
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(request.maxRedirects));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // Each exchange negotiates its own TLS session; none is kept for a later one.
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Chunks and bodyBytes are therefore the bytes as transferred, encoded or not.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // The loop below enforces the deadline exactly; libcurl's is a backstop.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(connectMs + 1000));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(connectMs));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderData);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
  if (request.gate) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrerequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, request.gate);
  }

  const std::string& method = request.method;
  const std::string& body = request.borrowedBody ? *request.borrowedBody : request.body;
  // An empty POST or PUT still takes the body path and announces length 0, while an empty DELETE
  // sends only its method.
  bool sendsBody = !body.empty() || (method != "GET" && method != "HEAD" && method != "DELETE");
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!sendsBody && method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (sendsBody) {
      // The explicit size allows zero bytes in the body. libcurl keeps only the pointer, so the
      // body must stay unchanged until the exchange ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
    // Setting post fields makes the request a POST; this replaces just the method word.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Running running;
  running.multi = multi.get();
  running.gate = request.gate;
  curl_multi_add_handle(multi.get(), e);
  {
    std::lock_guard lock(_mutex);
    _running.insert(&running);
  }
  {
    std::lock_guard lock(everyExchangeMutex);
    everyExchange().insert(&running);
  }
  // Undoes the registrations on every way out, exceptions included. Declared after the handles, it
  // runs before they are destroyed: first the gate's hook goes, then both set entries, so no
  // thread can wake a multi handle that is gone.
  struct Leave {
    HttpClient* client;
    Running* running;
    CURLM* multi;
    CURL* easy;
    ~Leave() {
      if (running->gate) running->gate->onWithhold(nullptr);
      {
        std::lock_guard lock(client->_mutex);
        client->_running.erase(running);
      }
      {
        std::lock_guard lock(everyExchangeMutex);
        everyExchange().erase(running);
      }
      curl_multi_remove_handle(multi, easy);
    }
  } leave{this, &running, multi.get(), e};
  // A request withheld while still connecting has nobody in wait() to notice, so the poll has to
  // be woken.
  if (request.gate) request.gate->onWithhold([m = multi.get()] { curl_multi_wakeup(m); });
  // Set after the registration above, so an exit's abort cannot fall between.
  if (_closed || processExiting) running.aborted = true;

  const Micros start = steadyMicros();
  Limit passed = Limit::none;
  int stillRunning = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi.get(), &stillRunning);
    if (mc != CURLM_OK) throw HttpException(curl_multi_strerror(mc), request.url);
    // Checked before the limits, so an exchange that has just finished is not reported as timed
    // out.
    if (x.error || x.outcome.stopped || !stillRunning) break;
    if (running.aborted || (request.gate && request.gate->withheld())) break;
    Micros now = steadyMicros();
    Micros wait = options.deadline - (now - start);
    if (wait <= 0) {
      passed = Limit::deadline;
      break;
    }
    if (options.headersTimeout && !x.headDelivered) {
      // Counted from the start of the exchange, so connecting and any wait at the gate use up this
      // limit too.
      Micros left = *options.headersTimeout - (now - start);
      if (left <= 0) {
        passed = Limit::headers;
        break;
      }
      wait = std::min(wait, left);
    }
    if (options.idleTimeout && x.headDelivered) {
      Micros left = *options.idleTimeout - (now - x.lastData);
      if (left <= 0) {
        passed = Limit::idle;
        break;
      }
      wait = std::min(wait, left);
    }
    long curlWait = -1;
    curl_multi_timeout(multi.get(), &curlWait);
    // Rounds up so that a short remainder does not become a busy loop of zero waits: 2500
    // microseconds give 3 ms. One sleep lasts at most a second.
    int waitMs = int(std::min<Micros>((wait + 999) / 1000, 1000));
    // A negative value means libcurl has no timer pending.
    if (curlWait >= 0) waitMs = std::min<int>(waitMs, int(curlWait));
    // Returns early on socket activity or on curl_multi_wakeup, which also takes effect when it
    // came just before this call.
    curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
  }

  // Comes first because libcurl itself would report a callback's stop as a write error, hiding the
  // real cause.
  if (x.error) std::rethrow_exception(x.error);
  if (x.outcome.stopped) return x.outcome;
  switch (passed) {
    case Limit::deadline:
      throw TimeoutError("The HTTP exchange did not complete within its deadline.", options.deadline);
    case Limit::headers:
      throw TimeoutError("No response headers arrived within the time limit.", *options.headersTimeout);
    case Limit::idle:
      throw TimeoutError("The response body stalled.", *options.idleTimeout);
    case Limit::none:
      break;
  }
  // Asked before the gate, since an abort also withholds the gate.
  if (running.aborted) throw HttpAborted(request.url);
  if (request.gate && request.gate->withheld()) throw HttpWithheld(request.url);

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  // Reached when libcurl's connect limit or backstop fires before the loop's own check; callers
  // see the same error either way.
  if (result == CURLE_OPERATION_TIMEDOUT)
    throw TimeoutError("The HTTP exchange did not complete within its deadline.", options.deadline);
  if (result != CURLE_OK) {
    std::string message = curl_easy_strerror(result);
    if (errorText[0]) message += ": " + std::string(errorText);
    throw HttpException(message, request.url);
  }
  if (!x.headDelivered) {
    // A block without its closing blank line, or without a readable status, is no answer. A
    // complete block that headerLine held back is delivered below instead.
    if (x.inBlock || x.block.status == 0) throw HttpException("The answer ended before its headers.", request.url);
    x.deliverHead();
  }
  return x.outcome;
}

HttpResponse fetch(HttpClient& client, const HttpRequest& request, const HttpOptions& options, uint64_t maxBytes) {
  HttpResponse response;
  auto outcome = client.send(
      request, options, [&](const HttpResponseHead& head) { response.head = head; },
      [&](std::string_view chunk) {
        // The body never grows past maxBytes, so the subtraction cannot wrap. With a limit of 10
        // and 8 bytes held, a chunk of 2 fits and one of 3 throws, before anything of it is
        // stored.
        if (chunk.size() > maxBytes - response.body.size())
          throw HttpException("Response body exceeded its size limit.", request.url);
        response.body.append(chunk);
        return true;
      });
  response.head = outcome.head;
  return response;
}

}  // namespace hvl::net
