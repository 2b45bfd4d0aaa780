#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace hvl::peers {

// A fault applied to the requests it matches, in place of or around the
// service's own answer.
struct Fault {
  std::string method;  // empty: any method
  std::string path;    // empty: any path; else the exact path (no query)
  int times = -1;      // matching requests it applies to; -1 until cleared

  int64_t delayMicros = 0;                // wait before answering
  bool silent = false;                    // accept the request and never answer
  std::optional<std::string> redirectTo;  // 302 to this location, service not asked
  // A body of this many bytes instead of the service's; with a declared
  // Content-Length, or streamed in chunks without one.
  std::optional<size_t> oversize;
  bool oversizeDeclared = true;
  // After the service answered:
  std::optional<int> status;                   // replaces the status
  std::optional<std::string> body;             // replaces the body
  std::optional<std::string> contentType;      // replaces the content type
  std::optional<std::string> contentEncoding;  // gzip-wraps the body and says so
};

// One request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;
  int remotePort = 0;     // tells connections apart
  int64_t arrivedAt = 0;  // steady microseconds once the request was read
};

// The NAS stand-in's frame: one HTTPS server on an ephemeral loopback port
// with a route table, fault switches and a record of requests. Services (the
// authentication service, later the sync service) add their routes to it and
// keep their state under stateMutex().
class NasStandin {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Serves with this certificate and key (PEM files), e.g. the shared test
  // certificate of tests/support/tls.h.
  NasStandin(const std::string& certFile, const std::string& keyFile);
  ~NasStandin();
  NasStandin(const NasStandin&) = delete;
  NasStandin& operator=(const NasStandin&) = delete;

  // Routes: an exact path, or a regular expression over the whole path.
  void route(const std::string& method, const std::string& path, Handler handler);
  void routePattern(const std::string& method, const std::string& pattern, Handler handler);
  // Routes that answer only requests for one host name (the Host header
  // without its port), tried before the routes for any host: the auth and
  // sync services share one server and both answer `/health`.
  void routeForHost(const std::string& host, const std::string& method, const std::string& path, Handler handler);
  void routePatternForHost(const std::string& host, const std::string& method, const std::string& pattern,
                           Handler handler);

  // Binds 127.0.0.1 (port 0: any free port) and serves on its own thread.
  int start(int port = 0);
  // Releases silent and delayed requests, then stops the server.
  void stop();
  int port() const { return _port; }
  // Blocks until stop() (for the standalone program).
  void wait();

  void addFault(Fault fault);
  // Removes every fault and lets go of requests held silent or delayed.
  void clearFaults();

  std::vector<SeenRequest> requests() const;
  size_t requestCount(const std::string& path) const;
  void clearRequests();

  // One lock for every service's state on this server.
  std::recursive_mutex& stateMutex() { return _stateMutex; }

  // JSON answer helpers.
  static void json(httplib::Response& res, int status, const std::string& body);
  static void error(httplib::Response& res, int status, const std::string& message);

 private:
  struct Route {
    std::string method;
    std::string path;
    std::optional<std::regex> pattern;
    Handler handler;
    std::string host;  // empty: any host
  };
  void dispatch(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> takeFault(const httplib::Request& req);
  // Waits up to `micros` (forever when negative), until stop() or until
  // clearFaults().
  void pause(int64_t micros);

  std::unique_ptr<httplib::SSLServer> _server;
  std::thread _thread;
  int _port = 0;
  mutable std::mutex _mutex;  // routes, faults, requests, stopping
  std::condition_variable _wake;
  std::mutex _stopMutex;  // one stop at a time
  bool _stopping = false;
  bool _stopped = false;
  uint64_t _release = 0;  // bumped by clearFaults
  std::vector<Route> _routes;
  std::vector<Fault> _faults;
  std::vector<SeenRequest> _requests;
  std::recursive_mutex _stateMutex;
};

// A gzip member holding `bytes` in stored (uncompressed) deflate blocks.
std::string gzipStored(const std::string& bytes);

}  // namespace hvl::peers
