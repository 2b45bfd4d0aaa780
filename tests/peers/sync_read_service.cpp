/*
 * Serves the read half of a sync API from an in-memory state and, on request, makes its answers
 * wrong, slow or stalled. The constructor hangs GET handlers on one host, and each runs with the
 * server's state mutex held. The setters take the same mutex, so a fault or hook changes between
 * handlers and not inside one. A handler passes admit, reads SyncServiceState, then bends the
 * answer by the fault set for it. Asset bodies are written by a callback after the handler has
 * returned, so they carry their own shared data and are held or let go through a Gate.
 */
#include "tests/peers/sync_read_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "app/base/text.h"
#include "edition_constants.h"

namespace hvl::peers {

namespace {

constexpr const char* kChanges = "/sync/v1/changes";
constexpr const char* kPhotos = "/sync/v1/photos";
constexpr const char* kPlantPrefix = "/sync/v1/plants/";
constexpr const char* kAssetPrefix = "/sync/v1/assets/";
constexpr size_t kBlock = 65536;
// A held body gives up after this long, so a forgotten stall cannot keep the
// server from stopping.
constexpr auto kLongestStall = std::chrono::seconds(30);

void answer(httplib::Response& res, const Json& value) { NasStandin::json(res, 200, jsonText(value)); }

void putKnown(Json& object, const char* key, const Json& value) {
  if (!value.is_null()) object[key] = value;
}

// Takes plain digits, with no sign or space: "042" gives 42, "-1" and "" give nothing. The cap of
// 18 digits keeps n below 10^18, so the multiplication cannot overflow int64_t.
std::optional<int64_t> parseCount(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

Json eventJson(const SyncServiceState::Event& e) {
  return Json{{"seq", e.seq},           {"kind", e.kind},           {"id", e.id},
              {"revision", e.revision}, {"operation", e.operation}, {"actor", e.actor}};
}

// Revision and deleted are not sent, and metadata is left out when unset instead of being sent as
// null.
Json photoJson(const SyncServiceState::Photo& p) {
  Json out{{"id", p.id}, {"plant_id", p.plantId}, {"category", p.category}, {"sha256", p.sha256}, {"bytes", p.bytes}};
  if (p.metadata) out["metadata"] = *p.metadata;
  return out;
}

}  // namespace

// Opens once and does not close again, so a new stall needs a new Gate. Each response shares
// ownership of the gate it began with and can go on waiting there after the service has moved to
// another.
struct SyncReadService::Gate {
  std::mutex mutex;
  std::condition_variable wake;
  bool open = false;
  int held = 0;

  // True when released, false when the wait gave up.
  bool pass() {
    std::unique_lock lock(mutex);
    ++held;
    // The wait drops the mutex, which lets others read held or open the gate meanwhile. The
    // condition guards against spurious wake-ups and lets a body through at once when the gate is
    // already open.
    bool released = wake.wait_for(lock, kLongestStall, [this] { return open; });
    --held;
    return released;
  }
  void release() {
    {
      // Setting open under the mutex keeps a waiter from missing it between its check and its
      // sleep.
      std::lock_guard lock(mutex);
      open = true;
    }
    wake.notify_all();
  }
};

SyncReadService::SyncReadService(NasStandin& server, AuthService& auth, SyncServiceState& state)
    : _server(server), _auth(auth), _state(state), _gate(std::make_shared<Gate>()) {
  using Member = void (SyncReadService::*)(const httplib::Request&, httplib::Response&);
  const std::string host(edition::syncHost);
  // Wraps a handler so that the state mutex is held for its whole run, hooks included. Handlers
  // and pageLimit therefore read the members without locking. The wrapper holds a plain this, so
  // requests need the service alive.
  auto bind = [this](Member member) {
    return [this, member](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(_server.stateMutex());
      (this->*member)(req, res);
    };
  };
  _server.routeForHost(host, "GET", "/health", bind(&SyncReadService::health));
  _server.routeForHost(host, "GET", "/sync/v1/status", bind(&SyncReadService::status));
  _server.routeForHost(host, "GET", kChanges, bind(&SyncReadService::changes));
  _server.routeForHost(host, "GET", kPhotos, bind(&SyncReadService::photos));
  // The pattern matches one path segment, so plant and asset can take everything behind the prefix
  // as the id or digest.
  _server.routePatternForHost(host, "GET", "/sync/v1/plants/[^/]+", bind(&SyncReadService::plant));
  _server.routePatternForHost(host, "GET", "/sync/v1/assets/[^/]+", bind(&SyncReadService::asset));
}

// Keeps a body held at the current gate from waiting out its full limit. Earlier gates were opened
// when they were replaced.
SyncReadService::~SyncReadService() { releaseStalls(); }

void SyncReadService::setIdentity(SyncIdentity identity) {
  std::lock_guard lock(_server.stateMutex());
  _identity = std::move(identity);
}

void SyncReadService::setPageSize(size_t size) {
  std::lock_guard lock(_server.stateMutex());
  // At zero, a listing with items left would answer an empty page with has_more true and an
  // unmoved cursor, and a client would ask for it forever.
  _pageSize = std::max<size_t>(1, size);
}

void SyncReadService::setChangesFault(PageFault fault) {
  std::lock_guard lock(_server.stateMutex());
  _changesFault = fault;
}

void SyncReadService::setPhotosFault(PageFault fault) {
  std::lock_guard lock(_server.stateMutex());
  _photosFault = fault;
}

// Takes effect for asset requests handled from now on, since asset copies the fault and the gate.
// Clearing the fault does not free bodies already held; releaseStalls does. After that the gate
// stays open, so the same stall must be set again to hold another body.
void SyncReadService::setAssetFault(std::optional<AssetFault> fault) {
  std::lock_guard lock(_server.stateMutex());
  _assetFault = std::move(fault);
  // A new stall gets a closed gate; bodies held by an earlier one go on.
  if (_assetFault && _assetFault->stallAfter) {
    _gate->release();
    _gate = std::make_shared<Gate>();
  }
}

void SyncReadService::setBeforeStatus(ReadHook hook) {
  std::lock_guard lock(_server.stateMutex());
  _beforeStatus = std::move(hook);
  // The count starts over with each hook and rises only while one is set.
  _statusReads = 0;
}

void SyncReadService::setBeforePhotosPage(ReadHook hook) {
  std::lock_guard lock(_server.stateMutex());
  _beforePhotosPage = std::move(hook);
  _photosPages = 0;
}

void SyncReadService::setBeforeAsset(ReadHook hook) {
  std::lock_guard lock(_server.stateMutex());
  _beforeAsset = std::move(hook);
  _assetReads = 0;
}

// Copies the pointer under the state mutex and opens the gate after letting that mutex go. The
// copy keeps the gate alive if setAssetFault replaces it in between.
void SyncReadService::releaseStalls() {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(_server.stateMutex());
    gate = _gate;
  }
  gate->release();
}

int SyncReadService::stalledBodies() const {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(_server.stateMutex());
    gate = _gate;
  }
  // Body threads change held under the gate's own mutex, without the state mutex, so reading it
  // needs this lock.
  std::lock_guard lock(gate->mutex);
  return gate->held;
}

// On false the refusal is already written, and the caller must return without touching the answer.
// Access is checked before the token, so a request lacking both gets 403, not 401.
bool SyncReadService::admit(const httplib::Request& req, httplib::Response& res, bool needsSession) {
  if (!_auth.accessAllowed(req)) {
    // What Cloudflare Access answers a request without its service token.
    res.status = 403;
    res.set_content("<html><body>Forbidden</body></html>", "text/html");
    return false;
  }
  if (needsSession) {
    std::string header = req.get_header_value("Authorization");
    // The prefix test must come first: substr(7) throws on a header shorter than seven characters.
    if (header.rfind("Bearer ", 0) != 0 || !_auth.userForToken(header.substr(7))) {
      NasStandin::error(res, 401, "Authentication required.");
      return false;
    }
  }
  return true;
}

// A limit outside 1 to 100 is refused, while the page size lowers a valid one silently: with a
// page size of 2, limit=50 gives 2 and limit=101 gives 400. When ok is false the error is already
// written.
size_t SyncReadService::pageLimit(const httplib::Request& req, httplib::Response& res, bool& ok) const {
  ok = false;
  auto limit = parseCount(req.has_param("limit") ? req.get_param_value("limit") : "100");
  if (!limit || *limit < 1 || *limit > 100) {
    NasStandin::error(res, 400, "Invalid page limit.");
    return 0;
  }
  ok = true;
  return std::min<size_t>(size_t(*limit), _pageSize);
}

void SyncReadService::health(const httplib::Request& req, httplib::Response& res) {
  if (!admit(req, res, false)) return;
  Json out = Json::object();
  putKnown(out, "status", _identity.status);
  // A null service falls back to the edition's identity, so here null does not drop the key.
  putKnown(out, "service",
           _identity.service.is_null() ? Json(std::string(edition::syncServiceIdentity)) : _identity.service);
  putKnown(out, "production_data", _identity.productionData);
  putKnown(out, "authenticated_data", _identity.authenticatedData);
  answer(res, out);
}

void SyncReadService::status(const httplib::Request& req, httplib::Response& res) {
  if (!admit(req, res, true)) return;
  // Runs before the counts are read, so a write made by the hook shows in this very answer.
  if (_beforeStatus) _beforeStatus(++_statusReads);
  Json out = Json::object();
  putKnown(out, "service",
           _identity.service.is_null() ? Json(std::string(edition::syncServiceIdentity)) : _identity.service);
  putKnown(out, "schema", _identity.schema);
  putKnown(out, "source_sha256",
           _identity.sourceSha256.is_null() ? Json(std::string(edition::sourceSha256)) : _identity.sourceSha256);
  putKnown(out, "production_data", _identity.productionData);
  // Tombstones are records too: `plants` counts them, `deleted` says how many.
  out["plants"] = _state.entryCount();
  out["deleted"] = _state.tombstoneCount();
  out["photos"] = _state.photoCount();
  out["latest_event_id"] = _state.latestSeq();
  answer(res, out);
}

void SyncReadService::changes(const httplib::Request& req, httplib::Response& res) {
  if (!admit(req, res, true)) return;
  bool ok = false;
  size_t limit = pageLimit(req, res, ok);
  if (!ok) return;
  auto after = parseCount(req.has_param("after") ? req.get_param_value("after") : "0");
  if (!after) return NasStandin::error(res, 400, "Invalid change cursor.");
  // One event more than the page holds tells whether others follow. With limit 2 and events 1, 2
  // and 3, a request after 0 fetches three, sends 1 and 2, sets has_more and gives 2 as the next
  // cursor.
  auto events = _state.eventsAfter(*after, limit + 1);
  bool hasMore = events.size() > limit;
  if (hasMore) events.resize(limit);
  // An empty page hands back the request's cursor, so a client that is up to date can ask again
  // from the same place.
  Json next = events.empty() ? *after : events.back().seq;
  Json items = Json::array();
  for (const auto& e : events) items.push_back(eventJson(e));
  switch (_changesFault) {
    case PageFault::none:
      break;
    case PageFault::repeatPrevious:
      if (*after > 0) {
        // Seqs run without gaps, so the first event above after - 1 is the one at the cursor:
        // after=5 brings back event 5.
        auto previous = _state.eventsAfter(*after - 1, 1);
        if (!previous.empty()) items.insert(items.begin(), eventJson(previous.front()));
      }
      break;
    case PageFault::outOfOrder:
      // The cursor was taken before the reversal and still names the highest seq of the page.
      std::reverse(items.begin(), items.end());
      break;
    case PageFault::cursorStuck:
      next = *after;
      hasMore = true;
      break;
    case PageFault::emptyWithMore:
      items = Json::array();
      next = *after;
      hasMore = true;
      break;
    case PageFault::cursorInvalid:
      next = "next";
      break;
    case PageFault::endless:
      hasMore = true;
      break;
  }
  answer(res, Json{{"changes", items}, {"has_more", hasMore}, {"next_after", next}});
}

void SyncReadService::photos(const httplib::Request& req, httplib::Response& res) {
  if (!admit(req, res, true)) return;
  bool ok = false;
  size_t limit = pageLimit(req, res, ok);
  if (!ok) return;
  std::string after = req.has_param("after") ? req.get_param_value("after") : "";
  // Placed after the parameter checks, so refused requests are not counted. A photograph the hook
  // adds appears in this page if its id sorts after the cursor and fits the limit.
  if (_beforePhotosPage) _beforePhotosPage(++_photosPages);
  auto photos = _state.photosAfter(after, limit + 1);
  bool hasMore = photos.size() > limit;
  if (hasMore) photos.resize(limit);
  Json next = photos.empty() ? after : photos.back().id;
  Json items = Json::array();
  for (const auto& p : photos) items.push_back(photoJson(p));
  switch (_photosFault) {
    case PageFault::none:
      break;
    case PageFault::repeatPrevious:
      if (!after.empty())
        if (auto previous = _state.photo(after)) items.insert(items.begin(), photoJson(*previous));
      break;
    case PageFault::outOfOrder:
      std::reverse(items.begin(), items.end());
      break;
    case PageFault::cursorStuck:
      next = after;
      hasMore = true;
      break;
    case PageFault::emptyWithMore:
      items = Json::array();
      next = after;
      hasMore = true;
      break;
    case PageFault::cursorInvalid:
      next = 5;
      break;
    case PageFault::endless:
      hasMore = true;
      break;
  }
  answer(res, Json{{"photos", items}, {"has_more", hasMore}, {"next_after", next}});
}

void SyncReadService::plant(const httplib::Request& req, httplib::Response& res) {
  if (!admit(req, res, true)) return;
  // Tombstones are found too and answer 200 with deleted true; 404 is for ids that have no entry.
  auto entry = _state.entry(req.path.substr(std::string(kPlantPrefix).size()));
  if (!entry) return NasStandin::error(res, 404, "Unknown plant.");
  answer(res,
         Json{{"id", entry->id}, {"revision", entry->revision}, {"deleted", entry->deleted}, {"plant", entry->plant}});
}

void SyncReadService::asset(const httplib::Request& req, httplib::Response& res) {
  if (!admit(req, res, true)) return;
  std::string digest = req.path.substr(std::string(kAssetPrefix).size());
  if (_beforeAsset) _beforeAsset(++_assetReads);
  AssetFault fault = _assetFault.value_or(AssetFault{});
  // Comes before the lookup, so known and unknown digests are refused alike.
  if (fault.status) return NasStandin::error(res, *fault.status, "Asset refused.");
  auto stored = _state.asset(digest);
  if (!stored) return NasStandin::error(res, 404, "Unknown asset.");

  // The state gives out a copy, so the faults below leave the stored bytes as they were for later
  // requests. Shared ownership keeps the body alive until the last callback is gone.
  auto body = std::make_shared<std::string>(std::move(*stored));
  if (fault.flipFirstByte) (*body)[0] = char((*body)[0] ^ 0x01);
  // The inner minimum keeps the size from wrapping below zero: 10 bytes cut by 25 leave an empty
  // body.
  if (fault.truncate > 0) body->resize(body->size() - std::min<size_t>(body->size(), size_t(fault.truncate)));
  if (fault.extend > 0) body->append(size_t(fault.extend), 'x');
  bool chunked = fault.chunked || fault.truncate > 0 || fault.extend > 0;

  res.status = 200;
  if (!fault.omitDigest) res.set_header("x-content-sha256", fault.digestHeader.value_or(digest));
  if (fault.contentEncoding) res.set_header("Content-Encoding", *fault.contentEncoding);

  std::optional<size_t> stallAfter = fault.stallAfter;
  std::shared_ptr<Gate> gate = _gate;
  // Shared because the callback is copied and called once per piece; every copy must know that the
  // gate was passed.
  auto passed = std::make_shared<bool>(false);
  // Captures only shared state: the server may call it after the service is gone.
  const size_t piece = fault.dripBytes > 0 ? fault.dripBytes : kBlock;
  const auto pause = std::chrono::microseconds(fault.dripBytes > 0 ? fault.dripPauseMicros : 0);
  // Sends one piece per call, without the state mutex, so a held body does not block other
  // requests. With 100 bytes and a stall after 40, the first call sends 0 to 40, the next waits at
  // the gate and then sends the rest. If the wait gives up, false ends the response early.
  auto write = [body, stallAfter, gate, passed, piece, pause](size_t offset, httplib::DataSink& sink) {
    size_t end = body->size();
    if (stallAfter && !*passed) {
      if (offset >= *stallAfter) {
        if (!gate->pass()) return false;
        *passed = true;
      } else {
        end = std::min(end, *stallAfter);
      }
    }
    size_t n = std::min(end - offset, piece);
    if (n > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    return n == 0 || sink.write(body->data() + offset, n);
  };
  const char* type = "application/octet-stream";
  if (chunked) {
    // Without a declared length the library keeps calling until done is reported, so the end of
    // the body is checked here.
    res.set_chunked_content_provider(type, [write, body](size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      return write(offset, sink);
    });
  } else {
    res.set_content_provider(body->size(), type,
                             [write](size_t offset, size_t, httplib::DataSink& sink) { return write(offset, sink); });
  }
}

}  // namespace hvl::peers
