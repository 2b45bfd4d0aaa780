#include "app/publication/publication_dispatcher.h"

#include <time.h>

#include <array>
#include <future>
#include <regex>

#include "app/base/errors.h"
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
    try {
      _pending = std::async(std::launch::async, [place = std::move(place)] { return readChunk(place); });
    } catch (const std::system_error&) {
    }
  }
  // Waits for the read started last, if any.
  std::optional<ReadChunk> take() {
    if (!_pending.valid()) return std::nullopt;
    ReadOutcome outcome = _pending.get();
    _cpuSeconds += outcome.cpuSeconds;
    return std::move(outcome.chunk);
  }
  double cpuSeconds() const { return _cpuSeconds; }

 private:
  std::future<ReadOutcome> _pending;  // its destruction waits for the read
  double _cpuSeconds = 0;
};

PublicationDispatcher::PublicationDispatcher(OutboxStore outbox, HttpsTransport transport)
    : _outbox(std::move(outbox)), _transport(std::move(transport)) {}

PublicationDispatcher::~PublicationDispatcher() = default;

double PublicationDispatcher::readAheadCpuSeconds() const { return _ahead ? _ahead->cpuSeconds() : 0; }

PublicationDispatcher::PublicationDispatcher(PublicationDispatcher&& other) noexcept
    : _outbox(other._outbox),
      _transport(std::move(other._transport)),
      _cache(std::move(other._cache)),
      _keep(std::move(other._keep)),
      _ahead(std::move(other._ahead)),
      _running(other._running.load()),
      _recoveryDone(other._recoveryDone.load()),
      _failed(other._failed.load()) {}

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
  std::optional<ReadChunk> ahead = _ahead ? _ahead->take() : std::nullopt;
  if (ahead) offer(cache, *ahead);
  std::optional<ArchivedPublication::ChunkPlace> following;
  auto request = ArchivedPublication::nextPendingRequest(_outbox, following);
  if (!request) return false;
  need(acceptedOperation(*request), "Unexpected TEST publication operation");
  // Only reads: the next request still waits for this response's commit.
  if (following) {
    if (!_ahead) _ahead = std::make_unique<ChunkReadAhead>();
    _ahead->start(std::move(*following));
  }

  PublicationResponse response = _transport.sendPublication(*request);
  if (response.status == 200 || response.status == 201) {
    needFormat(mediaType(response.headers) == "application/json", "Expected JSON publication response");
    Json answer = parseJson(response.body);
    needFormat(answer.is_object(), "Expected JSON object");
    // Binding the response rebuilds the request, from the same bytes.
    if (ahead && carries(*request, *ahead)) offer(cache, *ahead);
    ArchivedPublication::recordArchivedResponse(_outbox, *request, answer, response.status);
    return true;
  }
  throw StateError("Publication request not accepted: phase=" + _phaseWord(*request) + ", method=" + request->method() +
                   ", HTTP " + std::to_string(response.status) + ", " + _errorWord(response.body));
}

}  // namespace hvl
