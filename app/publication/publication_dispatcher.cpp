#include "app/publication/publication_dispatcher.h"

#include <time.h>

#include <array>
#include <filesystem>
#include <future>
#include <regex>
#include <utility>

#include "app/base/errors.h"
#include "app/base/serial_thread.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/platform/file_identity.h"
#include "app/publication/archived_publication.h"
#include "app/publication/staged_file.h"

namespace hvl {
namespace {

constexpr std::array<const char*, 14> kErrorWords = {"Invalid upload request",   "Upload storage unavailable",
                                                     "Unknown upload",           "Not found",
                                                     "request_id_conflict",      "upload_aborted",
                                                     "photo_id_already_exists",  "photo_id_already_pending",
                                                     "plant_missing_or_deleted", "too_many_pending_uploads",
                                                     "upload_not_open",          "offset_conflict",
                                                     "checksum_mismatch",        "already_committed"};

bool acceptedOperation(const PublicationRequest& request) {
  static const std::regex upload("^/sync/v1/photo-uploads/[a-f0-9]{32}$");
  static const std::regex commit("^/sync/v1/photo-uploads/[a-f0-9]{32}/commit$");
  const std::string& method = request.method();
  const std::string& path = request.path();
  return (method == "PUT" && text::startsWith(path, "/sync/v1/plants/")) ||
         (method == "POST" && path == "/sync/v1/photo-uploads") ||
         ((method == "GET" || method == "PATCH") && std::regex_match(path, upload)) ||
         (method == "POST" && std::regex_match(path, commit));
}

// The media type: before the first ";", trimmed and lower-cased.
std::string mediaType(const net::Headers& headers) {
  auto type = net::headerValue(headers, "content-type");
  if (!type) return "";
  return text::asciiLower(text::trim(std::string_view(*type).substr(0, type->find(';'))));
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A staged chunk and what its file was while it was read.
struct ReadChunk {
  std::string file;
  platform::FileIdentity identity;
  int64_t offset = 0;
  std::string sha256;
  std::shared_ptr<const std::string> bytes;
};

struct ReadOutcome {
  std::optional<ReadChunk> chunk;
  double cpuSeconds = 0;
};

// The whole chunk from a file that kept its identity across the read, or
// nothing.
ReadOutcome readChunk(const ArchivedPublication::ChunkPlace& place) noexcept {
  const double start = threadCpuSeconds();
  ReadOutcome outcome;
  try {
    const auto before = platform::regularFileIdentity(place.file);
    if (before && before->size >= place.offset + place.length) {
      StagedFile staged(place.file);
      std::string bytes = staged.readAt(place.offset, size_t(place.length));
      if (int64_t(bytes.size()) == place.length) {
        std::string sha256 = sha256Hex(bytes);
        if (platform::regularFileIdentity(place.file) == before)
          outcome.chunk = ReadChunk{place.file.string(), *before, place.offset, std::move(sha256),
                                    std::make_shared<const std::string>(std::move(bytes))};
      }
    }
  } catch (...) {
    // The ordinary read meets the same fault and reports it.
    outcome.chunk.reset();
  }
  outcome.cpuSeconds = threadCpuSeconds() - start;
  return outcome;
}

// Hands a chunk to the run as its last verified read. The next read of that
// place takes the bytes only while the file keeps this identity and the
// chunk's row records this digest; otherwise it reads the file.
void offer(OutboxRunCache& cache, const ReadChunk& chunk) {
  cache.chunkFile = chunk.file;
  cache.chunkIdentity = chunk.identity;
  cache.chunkOffset = chunk.offset;
  cache.chunkSha256 = chunk.sha256;
  cache.chunkBytes = chunk.bytes;
}

bool carries(const PublicationRequest& request, const ReadChunk& chunk) {
  auto offset = net::headerValue(request.headers(), "X-Upload-Offset");
  return request.method() == "PATCH" && offset && *offset == std::to_string(chunk.offset) &&
         request.body().size() == chunk.bytes->size();
}

}  // namespace

// One chunk read on a thread of its own while the dispatcher sends and
// records the one before; the dispatcher's thread alone starts and takes it.
class ChunkReadAhead {
 public:
  // The read is only a gain: when no thread can be had, nothing is read.
  void start(ArchivedPublication::ChunkPlace place) {
    _ready.reset();
    try {
      _pending = std::async(std::launch::async, [place = std::move(place)] { return readChunk(place); });
    } catch (const std::system_error&) {
    }
  }
  // Waits for the read started last, if any, and keeps its chunk for take().
  const ReadChunk* ready() {
    if (_pending.valid()) {
      ReadOutcome outcome = _pending.get();
      _cpuSeconds += outcome.cpuSeconds;
      _ready = std::move(outcome.chunk);
    }
    return _ready ? &*_ready : nullptr;
  }
  std::optional<ReadChunk> take() {
    ready();
    return std::exchange(_ready, std::nullopt);
  }
  double cpuSeconds() const { return _cpuSeconds; }

 private:
  std::future<ReadOutcome> _pending;  // its destruction waits for the read
  std::optional<ReadChunk> _ready;
  double _cpuSeconds = 0;
};

// A thread a dispatcher starts its requests ahead on, kept for the
// dispatcher's life: a thread made per request would pay again for what its
// HTTP and TLS libraries keep per thread. One task at a time.
class AheadThread : public SerialThread {};

// The next request, started on the ahead thread while the response before
// it commits: its fresh connection, TLS handshake and peer checks run in that
// time, and the request then waits at its gate with nothing of it sent. Only
// the dispatcher's next call lets it go, after that commit, and only when
// the request rebuilt from the committed record is this one; otherwise it
// is withheld and the rebuilt request goes as usual.
class SpeculativeExchange {
 public:
  SpeculativeExchange(AheadThread& thread, const HttpsTransport& transport, PublicationRequest request,
                      std::shared_ptr<std::atomic<int64_t>> cpuNanos)
      : _request(std::move(request)), _startedAt(now(transport)), _thread(&thread) {
    auto promise = std::make_shared<std::promise<PublicationResponse>>();
    _response = promise->get_future();
    thread.post([this, transport, promise, cpuNanos = std::move(cpuNanos)] {
      const double start = threadCpuSeconds();
      std::optional<PublicationResponse> response;
      std::exception_ptr failure;
      try {
        response = transport.sendPublication(_request, &_gate);
      } catch (...) {
        failure = std::current_exception();
      }
      *cpuNanos += int64_t((threadCpuSeconds() - start) * 1e9);
      _gate.ended();
      // Last: once the answer is set, this object may be gone.
      if (failure)
        promise->set_exception(failure);
      else
        promise->set_value(std::move(*response));
    });
  }
  // Nothing is sent from here on; waits until the exchange has ended.
  ~SpeculativeExchange() {
    _gate.withhold();
    if (_response.valid()) _response.wait();
  }
  SpeculativeExchange(const SpeculativeExchange&) = delete;
  SpeculativeExchange& operator=(const SpeculativeExchange&) = delete;

  const PublicationRequest& request() const { return _request; }
  const AheadThread* thread() const { return _thread; }
  // Lets the request go once its connection is ready: false when the
  // exchange ended first or its connection is not ready within a tenth of
  // the request's deadline from its start (a connection kept waiting longer
  // would leave its request less of its deadline). The request is then sent
  // afresh, meeting any fault anew and reporting it as usual.
  bool letGo(const HttpsTransport& transport) {
    const Micros left = transport.limits().publicationDeadline / 10 - (now(transport) - _startedAt);
    return left > 0 && _gate.letGo(left);
  }
  // The answer of a request let go; its failures are the request's own.
  PublicationResponse response() { return _response.get(); }

 private:
  static Micros now(const HttpsTransport& transport) {
    const Clock* clock = transport.limits().deadlineClock;
    return clock ? clock->now() : steadyMicros();
  }

  const PublicationRequest _request;
  const Micros _startedAt;
  const AheadThread* _thread;
  net::SendGate _gate;
  std::future<PublicationResponse> _response;
};

PublicationDispatcher::PublicationDispatcher(OutboxStore outbox, HttpsTransport transport)
    : _outbox(std::move(outbox)), _transport(std::move(transport)) {}

PublicationDispatcher::~PublicationDispatcher() { _speculation.reset(); }

double PublicationDispatcher::readAheadCpuSeconds() const { return _ahead ? _ahead->cpuSeconds() : 0; }

double PublicationDispatcher::speculationCpuSeconds() const { return double(_speculationCpu->load()) / 1e9; }

PublicationDispatcher::PublicationDispatcher(PublicationDispatcher&& other) noexcept
    : _outbox(other._outbox),
      _transport(std::move(other._transport)),
      _cache(std::move(other._cache)),
      _keep(std::move(other._keep)),
      _ahead(std::move(other._ahead)),
      _aheadThreads(std::move(other._aheadThreads)),
      _speculation(std::move(other._speculation)),
      _speculationsSent(other._speculationsSent),
      _speculationCpu(other._speculationCpu),
      _running(other._running.load()),
      _recoveryDone(other._recoveryDone.load()),
      _failed(other._failed.load()) {}

AheadThread& PublicationDispatcher::_freeThread(const AheadThread* busy) {
  for (auto& thread : _aheadThreads) {
    if (!thread) thread = std::make_unique<AheadThread>();
    if (thread.get() != busy) return *thread;
  }
  throw std::logic_error("no free thread");  // two threads, at most one busy
}

PublicationDispatcher PublicationDispatcher::authenticatedTest(OutboxStore outbox, HttpsTransport transport) {
  need(HvlNasConfiguration::acceptsSyncOrigin(transport.origin()),
       "Authenticated publication requires the approved edition NAS");
  return PublicationDispatcher(std::move(outbox), std::move(transport));
}

std::string PublicationDispatcher::_errorWord(const std::string& body) {
  try {
    Json answer = parseJson(body);
    if (answer.is_object()) {
      auto error = answer.find("error");
      if (error != answer.end() && error->is_string())
        for (const char* word : kErrorWords)
          if (error->get<std::string>() == word) return word;
    }
  } catch (const std::exception&) {
  }
  return "unclassified server response";
}

std::string PublicationDispatcher::_phaseWord(const PublicationRequest& request) {
  const std::string& path = request.path();
  if (path.size() >= 7 && path.compare(path.size() - 7, 7, "/commit") == 0) return "commit";
  if (path == "/sync/v1/photo-uploads") return "start";
  if (request.method() == "PATCH") return "chunk";
  if (request.method() == "GET") return "inspect";
  return "plant";
}

bool PublicationDispatcher::runOne() {
  need(!_failed.load(), "Failed dispatcher must be replaced");
  bool idle = false;
  need(_running.compare_exchange_strong(idle, true), "Publication operation already running");
  try {
    // A run that holds its own cache shares it, so what the run verified
    // before its first request is not rebuilt here.
    OutboxRunCache* run = OutboxRunCache::active();
    if (!run && !_cache) _cache = std::make_unique<OutboxRunCache>();
    OutboxRunCache& cache = run ? *run : *_cache;
    if (!run && !_keep) _keep = std::make_unique<OutboxRunCache::KeepConnections>(*_cache);
    OutboxRunCache::Scope scope(cache);
    // The request is built and its response recorded on one connection
    // while nothing else touches the store; unless kept longer, it is closed
    // when the call ends.
    OutboxRunCache::KeepConnections keep(cache);
    bool sent = _send();
    _running = false;
    return sent;
  } catch (...) {
    _speculation.reset();
    _failed = true;
    _running = false;
    throw;
  }
}

bool PublicationDispatcher::_send() {
  if (!_recoveryDone.load()) {
    need(_outbox.hasPending(), "No pending publication");
    ArchivedPublication::recoverArchivedRequest(_outbox);
    _recoveryDone = true;
  }
  OutboxRunCache& cache = *OutboxRunCache::active();
  // Started by the last call, after its response was written and before it
  // committed; that commit has returned by now.
  std::unique_ptr<SpeculativeExchange> speculated = std::move(_speculation);
  std::optional<ReadChunk> ahead = _ahead ? _ahead->take() : std::nullopt;
  if (ahead) offer(cache, *ahead);
  std::optional<ArchivedPublication::ChunkPlace> following;
  auto request = ArchivedPublication::nextPendingRequest(_outbox, following);
  if (!request) return false;
  need(acceptedOperation(*request), "Unexpected TEST publication operation");
  const bool released = speculated && ArchivedPublication::_sameRequest(speculated->request(), *request) &&
                        _transport.authorized() && speculated->letGo(_transport);
  if (!released) speculated.reset();
  // Where the chunk after this one lies, when that is a chunk of the same
  // upload.
  const std::optional<ArchivedPublication::ChunkPlace> nextChunk = following;
  // Only reads: the next request still waits for this response's commit.
  if (following) {
    if (!_ahead) _ahead = std::make_unique<ChunkReadAhead>();
    _ahead->start(std::move(*following));
  }

  // Binding the response rebuilds the request, from the same bytes.
  const auto beginRecording = [&](std::optional<ArchivedPublication::Recording>& recording) {
    if (ahead && carries(*request, *ahead)) offer(cache, *ahead);
    recording.emplace(_outbox, *request);
  };
  std::optional<ArchivedPublication::Recording> recording;
  std::optional<PublicationResponse> sent;
  if (released) {
    // While the request is on its way, its recording opens the store, begins
    // its transaction and binds the request to the record; what fails there
    // is raised only where recording the response would have met it.
    beginRecording(recording);
    // The chunk after a chunk is as good as known: it is connected now, while
    // this one is on its way, on the other thread. It still waits at its gate
    // until this response is committed and the record asks for it.
    if (nextChunk && request->method() == "PATCH") {
      try {
        const ReadChunk* next = _ahead ? _ahead->ready() : nullptr;
        if (next && next->file == nextChunk->file.string() && next->offset == nextChunk->offset &&
            int64_t(next->bytes->size()) == nextChunk->length) {
          auto predicted = ArchivedPublication::predictedNextChunk(*request, next->offset, next->bytes);
          if (predicted && acceptedOperation(*predicted))
            _speculation = std::make_unique<SpeculativeExchange>(_freeThread(speculated->thread()), _transport,
                                                                 std::move(*predicted), _speculationCpu);
        }
      } catch (const std::exception&) {
        _speculation.reset();
      }
    }
    sent = speculated->response();
    ++_speculationsSent;
  } else {
    sent = _transport.sendPublication(*request);
  }
  const AheadThread* busy = speculated ? speculated->thread() : nullptr;
  speculated.reset();
  const PublicationResponse& response = *sent;
  if (response.status == 200 || response.status == 201) {
    needFormat(mediaType(response.headers) == "application/json", "Expected JSON publication response");
    Json answer = parseJson(response.body);
    needFormat(answer.is_object(), "Expected JSON object");
    if (!recording) beginRecording(recording);
    // The next request is guessed from the record as written, its
    // connection started before the commit; a chunk takes the bytes read
    // ahead. A guess that cannot be made is no request ahead.
    auto speculate = [this, busy](const std::vector<Json>& plan, const Json& progress) {
      try {
        auto predicted = ArchivedPublication::predictedRequest(
            plan, progress, [this](const Json& item, int64_t offset, int64_t length) {
              const ReadChunk* next = _ahead ? _ahead->ready() : nullptr;
              const auto digest = item.find("sha256");
              bool fits = next && next->offset == offset && int64_t(next->bytes->size()) == length &&
                          digest != item.end() && digest->is_string() &&
                          std::filesystem::path(next->file).filename() == digest->get<std::string>();
              return fits ? next->bytes : nullptr;
            });
        const bool guessed = predicted && acceptedOperation(*predicted);
        // One connected while this request was on its way stays when it is
        // the same request.
        if (guessed && _speculation && ArchivedPublication::_sameRequest(_speculation->request(), *predicted)) return;
        _speculation.reset();
        if (guessed)
          _speculation = std::make_unique<SpeculativeExchange>(_freeThread(busy), _transport, std::move(*predicted),
                                                               _speculationCpu);
      } catch (const std::exception&) {
        _speculation.reset();
      }
    };
    recording->record(answer, response.status, speculate);
    return true;
  }
  throw StateError("Publication request not accepted: phase=" + _phaseWord(*request) + ", method=" + request->method() +
                   ", HTTP " + std::to_string(response.status) + ", " + _errorWord(response.body));
}

}  // namespace hvl
