#include "tests/peers/nas_standin.h"

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace hvl::peers {

namespace {

// The table is filled on the first call, one entry per byte value. The start value and the final
// inversion cancel out for empty input, which gives 0.
uint32_t crc32(const std::string& bytes) {
  static uint32_t table[256] = {0};
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Lowest byte first: 0x1234 with n = 2 appends 0x34, then 0x12.
void putLe(std::string& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out += char((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Wraps the bytes in a gzip stream without compressing them. 70000 bytes become two blocks of
// 65535 and 4465, so the result has 10 + 2 * 5 + 70000 + 8 = 70028 bytes.
std::string gzipStored(const std::string& bytes) {
  // The explicit length is needed because the header contains zero bytes, which would end a C
  // string.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t at = 0;
  // The body runs once even for empty input, since a deflate stream needs a final block.
  do {
    size_t n = std::min<size_t>(bytes.size() - at, 65535);
    bool last = at + n == bytes.size();
    out += char(last ? 1 : 0);
    putLe(out, uint32_t(n), 2);
    // A stored block repeats its length as a one's complement: 5 is followed by 0xFFFA.
    putLe(out, uint32_t(~n & 0xFFFF), 2);
    out.append(bytes, at, n);
    at += n;
  } while (at < bytes.size());
  putLe(out, crc32(bytes), 4);
  putLe(out, uint32_t(bytes.size()), 4);
  return out;
}

NasStandin::NasStandin(const std::string& certFile, const std::string& keyFile)
    : _server(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
  if (!_server->is_valid()) throw std::runtime_error("stand-in: certificate or key not usable");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  _server->Get(".*", handler);
  _server->Post(".*", handler);
  _server->Put(".*", handler);
  _server->Patch(".*", handler);
  _server->Delete(".*", handler);
  _server->Options(".*", handler);
  _server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    error(res, 500, "Internal stand-in failure.");
  });
  // Every exchange of the client is on its own connection anyway.
  _server->set_keep_alive_max_count(1);
  _server->set_read_timeout(30, 0);
  _server->set_write_timeout(30, 0);
}

NasStandin::~NasStandin() { stop(); }

void NasStandin::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(_mutex);
  _routes.push_back({method, path, std::nullopt, std::move(handler), {}});
}

// The pattern has to match the whole path, not a part of it.
void NasStandin::routePattern(const std::string& method, const std::string& pattern, Handler handler) {
  std::lock_guard lock(_mutex);
  _routes.push_back({method, {}, std::regex(pattern), std::move(handler), {}});
}

// Give the host in lower case and without a port, because dispatch() reduces the Host header to
// that form before comparing.
void NasStandin::routeForHost(const std::string& host, const std::string& method, const std::string& path,
                              Handler handler) {
  std::lock_guard lock(_mutex);
  _routes.push_back({method, path, std::nullopt, std::move(handler), host});
}

void NasStandin::routePatternForHost(const std::string& host, const std::string& method, const std::string& pattern,
                                     Handler handler) {
  std::lock_guard lock(_mutex);
  _routes.push_back({method, {}, std::regex(pattern), std::move(handler), host});
}

int NasStandin::start(int port) {
  if (port == 0) {
    _port = _server->bind_to_any_port("127.0.0.1");
  } else {
    _port = _server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (_port <= 0) throw std::runtime_error("stand-in: could not bind");
  // Binding is done by now, so a port in use throws in the caller and not in this thread.
  _thread = std::thread([this] { _server->listen_after_bind(); });
  // Gives the listener up to about two seconds to run, so that a stop() soon after start() meets a
  // running server.
  for (int i = 0; i < 2000 && !_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return _port;
}

// May be called repeatedly and from several threads: _stopMutex lets one caller at a time through,
// and after the join the thread is no longer joinable. _stopping is set and announced first, as a
// request held in pause() would otherwise block the join. _mutex is not held while joining because
// dispatch() needs it to finish.
void NasStandin::stop() {
  std::lock_guard once(_stopMutex);
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  if (_thread.joinable()) {
    _server->stop();
    _thread.join();
  }
  {
    std::lock_guard lock(_mutex);
    _stopped = true;
  }
  _wake.notify_all();
}

void NasStandin::wait() {
  std::unique_lock lock(_mutex);
  _wake.wait(lock, [this] { return _stopped; });
}

void NasStandin::addFault(Fault fault) {
  std::lock_guard lock(_mutex);
  _faults.push_back(std::move(fault));
}

void NasStandin::clearFaults() {
  {
    std::lock_guard lock(_mutex);
    _faults.clear();
    // Paused requests compare this counter with the value they saw on entry, so those waiting now
    // go on while later ones wait afresh.
    ++_release;
  }
  _wake.notify_all();
}

std::vector<SeenRequest> NasStandin::requests() const {
  std::lock_guard lock(_mutex);
  return _requests;
}

size_t NasStandin::requestCount(const std::string& path) const {
  std::lock_guard lock(_mutex);
  size_t n = 0;
  for (const auto& r : _requests) n += r.path == path;
  return n;
}

void NasStandin::clearRequests() {
  std::lock_guard lock(_mutex);
  _requests.clear();
}

void NasStandin::json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

void NasStandin::error(httplib::Response& res, int status, const std::string& message) {
  // Messages of the stand-in are plain ASCII without quotes or backslashes.
  json(res, status, "{\"error\":\"" + message + "\"}");
}

// An empty method or path matches any request. A fault with times = 2 serves two requests and is
// then erased; with 0 or less it stays until clearFaults().
std::optional<Fault> NasStandin::takeFault(const httplib::Request& req) {
  std::lock_guard lock(_mutex);
  for (auto it = _faults.begin(); it != _faults.end(); ++it) {
    if (!it->method.empty() && it->method != req.method) continue;
    if (!it->path.empty() && it->path != req.path) continue;
    Fault fault = *it;
    if (it->times > 0 && --it->times == 0) _faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

// A negative time waits without limit; stop() and clearFaults() end either kind of wait early.
void NasStandin::pause(int64_t micros) {
  std::unique_lock lock(_mutex);
  uint64_t release = _release;
  auto done = [&] { return _stopping || _release != release; };
  if (micros < 0) {
    _wake.wait(lock, done);
  } else {
    _wake.wait_for(lock, std::chrono::microseconds(micros), done);
  }
}

void NasStandin::dispatch(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(_mutex);
    const int64_t arrivedAt =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // Recorded before any fault applies, so delayed, silent and redirected requests are counted
    // too.
    _requests.push_back({req.method, req.path, req.target, req.headers, req.body, req.remote_port, arrivedAt});
  }
  std::optional<Fault> fault = takeFault(req);
  if (fault && fault->delayMicros > 0) pause(fault->delayMicros);
  if (fault && fault->silent) {
    pause(-1);
    res.status = 503;
    return;
  }
  if (fault && fault->redirectTo) {
    res.set_redirect(*fault->redirectTo, 302);
    res.set_content("{}", "application/json");
    return;
  }
  if (fault && fault->oversize) {
    size_t total = *fault->oversize;
    res.status = 200;
    // Sends spaces in blocks of at most 16384 bytes, so the body is never held whole: a total of
    // 20000 goes out as 16384 and 3616.
    auto writer = [total](size_t offset, httplib::DataSink& sink) {
      if (offset >= total) return true;
      std::string block(std::min<size_t>(total - offset, 16384), ' ');
      return sink.write(block.data(), block.size());
    };
    if (fault->oversizeDeclared) {
      res.set_content_provider(total, "application/json", [writer](size_t offset, size_t, httplib::DataSink& sink) {
        return writer(offset, sink);
      });
    } else {
      res.set_chunked_content_provider("application/json", [writer, total](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        return writer(offset, sink);
      });
    }
    return;
  }

  // The handler is copied under the lock and called after its release, so it can use methods of
  // this class that lock _mutex.
  Handler handler;
  bool pathKnown = false;
  {
    std::lock_guard lock(_mutex);
    std::string host = req.get_header_value("Host");
    // Cuts the port but keeps a bare IPv6 address whole: "[::1]:443" becomes "[::1]", while
    // "[::1]" has a bracket after its last colon and stays.
    if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos)
      host.resize(colon);
    for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Routes for this host first, then routes for any host.
    for (int pass = 0; pass < 2 && !handler; ++pass) {
      for (const auto& r : _routes) {
        if (pass == 0 ? r.host.empty() || r.host != host : !r.host.empty()) continue;
        bool match = r.pattern ? std::regex_match(req.path, *r.pattern) : r.path == req.path;
        if (!match) continue;
        pathKnown = true;
        // A path match with another method only sets pathKnown and the search goes on, so a later
        // route can still answer; failing that, the result is 405 and not 404.
        if (r.method == req.method) {
          handler = r.handler;
          break;
        }
      }
    }
  }
  if (handler) {
    handler(req, res);
  } else if (pathKnown) {
    error(res, 405, "Method not allowed.");
  } else {
    error(res, 404, "Not found.");
  }

  // From here the fault alters a finished answer: the route has run, and its effects stand even if
  // status or body are replaced.
  if (!fault) return;
  if (fault->status) res.status = *fault->status;
  std::string contentType = res.get_header_value("Content-Type");
  if (fault->contentType) contentType = *fault->contentType;
  if (fault->body) res.body = *fault->body;
  if (fault->contentEncoding) {
    // The body is gzip data whatever name the fault puts in the header.
    res.body = gzipStored(res.body);
    res.set_header("Content-Encoding", *fault->contentEncoding);
  }
  if (fault->body || fault->contentType || fault->contentEncoding) {
    // set_content() overwrites res.body, so it gets a copy, and the old Content-Type is erased to
    // leave just one.
    std::string body = res.body;
    res.headers.erase("Content-Type");
    res.set_content(body, contentType);
  }
}

}  // namespace hvl::peers
