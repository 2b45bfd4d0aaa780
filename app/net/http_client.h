#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/time.h"

namespace hvl::net {

struct Header {
  std::string name;
  std::string value;
};
// Headers in the order written; names compare without regard to case.
using Headers = std::vector<Header>;

// The first value of a header, looked up without regard to case.
std::optional<std::string> headerValue(const Headers& headers, std::string_view name);

class SendGate;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute https address
  Headers headers;
  // Sent with a Content-Length when non-empty, or always for methods other
  // than GET and HEAD (an empty POST says Content-Length: 0).
  std::string body;
  // 0: a redirect is handed back as the answer. A positive number follows at
  // most that many redirects (over https only).
  int maxRedirects = 0;
  // When set, sent in place of `body` without copying it; it must outlive
  // the send.
  const std::string* borrowedBody = nullptr;
  // When set, the request waits at this gate once its connection is made and
  // checked, before any byte of it is sent; it must outlive the send.
  SendGate* gate = nullptr;
};

// Holds a request back between its connection and its first byte: the
// connection, its TLS handshake and every check of the peer are done, nothing
// of the request has left. The exchange's thread waits at the gate; another
// thread lets the request go or withholds it. Thread-safe.
class SendGate {
 public:
  SendGate() = default;
  SendGate(const SendGate&) = delete;
  SendGate& operator=(const SendGate&) = delete;

  // Lets the request go once its exchange waits here: true then; false when
  // the exchange ended first or the request was withheld. Blocks until one
  // of these holds, or withholds the request after `within` (when given).
  bool letGo(std::optional<Micros> within = std::nullopt);
  // Withholds the request: the exchange ends with nothing of it sent
  // (HttpWithheld), now if it waits here or is still connecting, else when
  // it arrives. No effect once let go.
  void withhold();
  // Said by whoever runs the exchange once it has ended, however it ended.
  void ended();

  // The client's side.
  bool wait();
  bool withheld() const;
  void onWithhold(std::function<void()> wake);

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::optional<bool> _decision;  // true: let go; false: withheld
  bool _waiting = false;
  bool _ended = false;
  std::function<void()> _wake;  // wakes the exchange's loop
};

struct HttpResponseHead {
  int status = 0;
  Headers headers;  // of the final answer
  // The declared Content-Length, when the answer gives one.
  std::optional<uint64_t> contentLength;
  std::string url;  // the address that gave this answer
};

struct HttpOptions {
  // The whole exchange: connecting, sending, waiting and reading every body
  // byte. Required.
  Micros deadline = 30 * kMicrosPerSecond;
  // Optional tighter limits: until the answer's headers are in, and between
  // two body chunks.
  std::optional<Micros> headersTimeout;
  std::optional<Micros> idleTimeout;
};

// Called once with the final answer's headers, before any body byte.
using HeadHandler = std::function<void(const HttpResponseHead&)>;
// Called with each body chunk. Returning false stops the exchange; the call
// then ends normally with `stopped` set. Throwing stops it too, and the
// exception leaves `send` unchanged.
using ChunkHandler = std::function<bool(std::string_view chunk)>;

struct HttpOutcome {
  HttpResponseHead head;
  uint64_t bodyBytes = 0;
  bool stopped = false;  // a chunk handler asked to stop
};

// The exchange was aborted from another thread (`abort` or `close`).
class HttpAborted : public HttpException {
 public:
  explicit HttpAborted(std::string uri);
};

// The request was withheld at its gate: nothing of it was sent.
class HttpWithheld : public HttpException {
 public:
  explicit HttpWithheld(std::string uri);
};

// The one HTTP client of the system, over libcurl. Every exchange gets a new
// easy handle and a new connection, closed when the exchange ends: nothing is
// reused between exchanges, so each deadline covers a whole exchange. No
// proxy, no automatic decompression (no Accept-Encoding is sent), TLS
// verification of peer and host always on, https only.
//
// Failures: TimeoutError when a deadline passes, HttpAborted after abort(),
// HttpException with libcurl's text for network, TLS and protocol failures,
// ArgumentError for a request that cannot be sent as given.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpOutcome send(const HttpRequest& request, const HttpOptions& options, const HeadHandler& onHead,
                   const ChunkHandler& onChunk);

  // Aborts every exchange now in flight, withholding what waits at a gate;
  // callable from any thread. Later
  // exchanges run normally.
  void abort();
  // Aborts what is in flight and refuses every later exchange.
  void close();
  bool closed() const { return _closed.load(); }

  // The process is ending: aborts the exchanges of every client now in flight
  // and refuses every later one, so no worker stays in a request. Callable
  // from any thread; there is no way back.
  static void abortAllForExit();
  static bool exiting();
  // HttpAborted when the process is ending: for work that must not record a
  // failure the exit caused.
  static void throwIfExiting();
  // Tests only: lifts the exit's refusal again.
  static void resetExitForTesting();

  // One exchange in flight (defined in the source file).
  struct Running;

 private:
  std::mutex _mutex;
  std::set<Running*> _running;
  std::atomic<bool> _closed{false};
};

// A whole answer held in memory: for small bodies only.
struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};
// Sends and collects the body; more than maxBytes fails with
// HttpException("Response body exceeded <maxBytes> bytes.").
HttpResponse fetch(HttpClient& client, const HttpRequest& request, const HttpOptions& options, uint64_t maxBytes);

}  // namespace hvl::net
